// Why the daemon kept a prompt waiting, when a model server holds it.
//
// A daemon that did not answer a prompt in time is asked, within
// MODEL_HOLD_PING_SEC, for its status; when the status lists a model call
// unanswered for a second or more (its "model_waits": role, url, seconds,
// bulk), the words name that server, how long it has not answered, and what
// makes it answer in time; when none has waited that long but the status
// lists vectors of stored memories an embed server is making (its
// "vectors_under_way": url, made, total, seconds), they name that server
// and that work. Otherwise (no answer to the status either, no such call
// or work, a reply that cannot be read) there are no words: the caller
// keeps its own.
#pragma once

#include "engine/base/value.h"

#include <optional>
#include <string>

namespace tamberlow::prompt_hook {

inline constexpr double MODEL_HOLD_PING_SEC = 0.5;

// The words for a "ping" reply `status` (its "status" object) after the
// daemon at `sock` left a prompt unanswered for `timeout` seconds.
std::optional<std::string> model_hold_words(const std::string& sock, double timeout, const base::Json& status);

// Asks the daemon at `sock` and words what it says (model_hold_words).
std::optional<std::string> model_hold_reason(const std::string& sock, double timeout);

}  // namespace tamberlow::prompt_hook
