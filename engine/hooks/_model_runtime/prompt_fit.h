// A completion's prompt within the context of the model server that answers
// it, with room left for the answer. A prompt is built of parts: fixed ones
// (instructions, labels, the output format), which always go whole, and
// cuttable ones (a question, a transcript window, each memory text of a
// list), which are cut only when the whole would not fit: on the server's
// tokens (token_cut.h), each to a fair share of the room the fixed parts
// leave, so parts within the share stay whole and the longer ones share the
// rest equally. A prompt of no more bytes than the room goes whole without
// asking the server anything (a token is at least a byte); else the server
// counts its fixed parts and each cuttable part of more bytes than an even
// share of the room. A server that cannot count is cut on bytes, which no
// count passes.
//
// The room is a slot's context (server_sizes.h: the server's /props or its
// refusal, else the context the daemon starts the server with) less the
// answer's tokens, the tokens the server's chat template adds, and a token
// for each seam between parts (a word may tokenize otherwise across one).
// A prompt the server still refuses for size teaches those sizes, and is
// fit and sent again.
#pragma once

#include "engine/hooks/_model_runtime/model_runtime.h"
#include "engine/hooks/_model_runtime/token_cut.h"

#include <optional>
#include <string>
#include <vector>

namespace tamberlow::model_runtime {

struct PromptPart {
  std::string text;
  std::optional<CutKeep> cut;  // nullopt: never cut
};
using PromptParts = std::vector<PromptPart>;

inline PromptPart fixed_part(std::string text) { return {std::move(text), std::nullopt}; }
inline PromptPart cut_part(std::string text, CutKeep keep = CutKeep::kHead) { return {std::move(text), keep}; }

// The parts' texts one after another: the prompt as it stands uncut.
std::string joined(const PromptParts& parts);

// How a completion is asked for.
struct FitCall {
  long long max_tokens = 800;
  // A slot's context as the daemon starts the server, for when the server
  // does not say it; nullopt for a server somebody else runs.
  std::optional<long long> started_context;
  double timeout = 30.0;
  const CancelEvent* cancel = nullptr;
};

struct FittedPrompt {
  std::string text;  // the prompt to send
  bool cut = false;  // a part was made shorter
  // This process's count of `text`'s tokens (the bytes of a part it did
  // not ask about bound its count); nullopt when nothing was counted.
  std::optional<long long> tokens;
  // Not empty when nothing can be cut to make the prompt fit: why, in words
  // for a user ("its context of 1024 tokens a slot cannot hold the
  // prompt's 1300 tokens that cannot be cut and an answer of 800"); `text`
  // is then the whole prompt.
  std::string cannot_fit;
  // The least context a slot needs for the prompt to be sent, when known:
  // its fixed parts whole, each cuttable part at its least, and the answer
  // (the same for every prompt of the same fixed parts, whatever its
  // cuttable texts): for the step that names a larger context.
  std::optional<long long> needed;
};

// `parts` fit to the server at `url`. A server whose context nothing tells
// gets the prompt whole (its refusal will tell).
FittedPrompt fit_prompt(const std::string& url, const PromptParts& parts, const FitCall& call);

// `text` in consecutive pieces, each of which fits the server at `url` as
// the one cuttable part after `head` (a transcript cut into windows the
// server takes, none of it left out), each but the last ending at a line
// feed when one lies in its last sixth. The text itself, alone, when it
// fits or the server cannot say how much does.
std::vector<std::string> split_to_fit(const std::string& url, const std::string& head, const std::string& text,
                                      const FitCall& call);

struct FittedCompletion {
  std::optional<std::string> answer;  // "" is an answer
  // Why none came, in words for a user (chat_call.h); "" with an answer.
  std::string failure;
  // The failure is the prompt's size: nothing could be cut to make it fit,
  // or the server refused it as too long after every cut.
  bool too_long = false;
  bool cut = false;                  // the prompt went cut
  std::optional<long long> needed;   // as FittedPrompt's, with too_long
};

// The completion of `parts` at `url`: fit, sent, and after a refusal for
// size fit to what the refusal said and sent again (a few times at most);
// a refusal whose words name no limit first sends it again as it was, once.
// A prompt that what was learnt of the server says cannot fit, or that it
// refused in vain, is given up only once the server's /props shows it is
// the same server (recheck_server_sizes). Throws only as _llm_complete does.
FittedCompletion complete_fitted(const std::string& url, const PromptParts& parts, const FitCall& call);

}  // namespace tamberlow::model_runtime
