// Cutting a text to a number of a model server's tokens. The server counts
// them (its /tokenize, with the piece of text each token stands for), never
// a guess of characters per token: a token is made of at least one byte, so
// only a text of no more bytes than the tokens allowed goes through without
// asking. Long texts are asked about a window at a time (the head, or the
// tail), never whole, so cutting a prompt of megabytes costs a few small
// calls.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tamberlow::model_runtime {

// Which part of a text a cut keeps: its beginning (a memory, whose first
// words say what it is about), or a prompt's beginning and its end and,
// between them, the lines its writer typed (typed_lines.h), the likeliest
// part of a question first, within half of the tokens it keeps: a question
// stands first, last, or between two pasted logs or traces, and is kept
// wherever it stands.
enum class CutKeep { kHead, kHeadAndTail };

// What stands where a kHeadAndTail cut left something out.
inline constexpr std::string_view kCutMarker = "\n[...]\n";

struct CutText {
  std::string text;
  bool cut = false;  // the text was made shorter
  // The server's count of tokens of the result, when it was asked; the
  // bytes of `text` bound it otherwise.
  std::optional<long long> tokens;
};

// `text` within `tokens` tokens of the server at `url` (at least 1): the
// text itself when its bytes already are no more, or when the server counts
// no more; else cut on the server's token boundaries, never inside a UTF-8
// character. nullopt when the server cannot tell (no /tokenize with
// pieces, no answer): cut_by_share is then the way.
std::optional<CutText> cut_to_tokens(const std::string& url, std::string_view text, long long tokens, CutKeep keep);

// The server's count of tokens of `text` (without the marks it adds to a
// whole input); nullopt when it cannot tell.
std::optional<long long> count_tokens(const std::string& url, std::string_view text);

// The same when `text` holds no more than `limit` tokens, else limit + 1:
// a long text is asked about a window at a time, from its beginning, and
// no further than past the limit.
std::optional<long long> count_up_to(const std::string& url, std::string_view text, long long limit);

// For a server that cannot cut on its tokens but counted `counted` tokens
// of `text` (the words of its refusal): the share of the text's bytes that
// `tokens` is of that count, nine tenths of it, kept as `keep` says, never
// inside a UTF-8 character. Called again with the server's next count
// until the text is taken.
std::string cut_by_share(std::string_view text, long long tokens, long long counted, CutKeep keep);

}  // namespace tamberlow::model_runtime
