// One chat completion call with all it found out, for the runtime's own
// callers (_llm_complete, and the completion of a fitted prompt).
#pragma once

#include "engine/hooks/_model_runtime/model_runtime.h"
#include "engine/hooks/_model_runtime/server_sizes.h"

#include <optional>
#include <string>

namespace tamberlow::model_runtime {

struct ChatReply {
  // The first choice's message content ("" is an answer); nullopt when
  // none came.
  std::optional<std::string> answer;
  // Why none came, in words for a user: the transport's error (no server
  // at the URL, no data in time, the call was cancelled), the prompt
  // refused as longer than the server's context (in its words), the HTTP
  // status it answered, or a reply without a completion. "" with an answer.
  std::string failure;
  // The refusal, when the server refused the prompt for its size; what it
  // says is learnt (server_sizes.h) before this returns. A refusal of a
  // prompt no longer than one the server took, in words that name no
  // limit, is none: it was about something else.
  std::optional<SizeRefusal> refusal;
  // The refusal's words name no limit and, as asked, nothing was learnt
  // from it yet: the prompt is worth sending again as it was.
  bool send_again = false;
};

// Sends `prompt` as the one user message of a chat completion (the body of
// _llm_complete) and reads the reply by its status, with or without
// `cancel`. `counted`: this process's count of the prompt's tokens, when it
// has one, so that a refusal also teaches the tokens the server's chat
// template adds. `first`: a refusal whose words name no limit is not learnt
// from but said (send_again), for the caller to send the prompt again once.
// Never throws but for a TAMBERLOW_EXTRACT_SEED that is not an integer
// (std::invalid_argument, before anything is sent).
ChatReply chat_call(const std::string& url, const std::string& prompt, double timeout, long long max_tokens,
                    const CancelEvent* cancel, std::optional<long long> counted, bool first = false);

}  // namespace tamberlow::model_runtime
