// Why the daemon kept a prompt waiting, when it was reading the prompt's
// project into its caches: the first prompt after a start over a project of
// many memories (the daemon makes ready the projects it served before its
// stop as it starts, and reads any other at its first request). The words
// say the project is being loaded and that nothing needs doing, rather than
// calling the daemon busy or stuck and advising a restart, which would only
// bring the wait back.
#pragma once

#include "engine/base/value.h"
#include "engine/hooks/prompt_hook/model_hold.h"

#include <optional>
#include <string>

namespace tamberlow::prompt_hook {

// The words for a "ping" reply's `status` (its "loading": root, seconds)
// after the daemon at `sock` left a prompt of the project at `root`
// unanswered for `timeout` seconds; nullopt when the status lists no load
// of that project (by its real path).
std::optional<std::string> load_hold_words(const std::string& sock, double timeout, const base::Json& status,
                                           const std::string& root);

// Why the daemon held the prompt of `root` unanswered for `timeout`
// seconds, from the status `probe` got beside it: the project being
// loaded, else a model server it waits on (model_hold_words); nullopt
// otherwise.
std::optional<std::string> hold_reason(ModelHoldProbe& probe, double timeout, const std::string& root);

}  // namespace tamberlow::prompt_hook
