// Why a model role does not serve, in words a user can act on: which
// variable is not set, which server program or model file is missing and at
// which path, a server that did not start or a URL that does not answer
// (or whose last call got none), an embed server whose vectors are no use,
// each followed by what to do. The daemon logs a set-up problem once per
// role, the ping status carries the sentence of each role (through
// ModelPool::why_not_serving, defined beside these), and a models-offline
// reply gives the embed role's as its hint, so all three say the same.
//
// Only looks: environment reads and file tests, no process, no request.
#pragma once

#include "engine/hooks/_model_runtime/embed_faults.h"
#include "engine/hooks/_model_runtime/prompt_fit.h"
#include "engine/hooks/recall_daemon/models/model_pool.h"

#include <optional>
#include <string>
#include <string_view>

namespace tamberlow::recall_daemon::pool {

// Why the model server program at `bin` cannot be run by the daemon's user
// ("it is not a regular file", "it has no execute permission for this
// user"); nullopt when it can, or when nothing is there (which the caller
// tells as missing).
std::optional<std::string> program_problem(const std::string& bin);

// nullopt when nothing in the set-up stands in the role's way: a server URL
// is named for it (TAMBERLOW_EMBED_URL, TAMBERLOW_RERANK_URL or, for the
// extractor, TAMBERLOW_LLM_URL), or the server program (TAMBERLOW_LLM_BIN)
// and the role's model file both exist and the program can be run.
// Otherwise one sentence: "the embed model cannot start: <what is missing>
// — <what to do>".
std::optional<std::string> setup_problem(ModelRole role);

// The sentence for a role whose server did not start (`error` says how it
// failed): what to check, and that the daemon tries again by itself.
std::string start_failed_problem(ModelRole role, const std::string& error);

// The sentence for an extractor that would start the program
// TAMBERLOW_LLM_BIN names, which just failed to start for `failed_role`
// (`error` saying how).
std::string program_failed_problem(ModelRole failed_role, const std::string& error);

// The sentence for a server named by URL that did not answer its last
// health check, or (`loading`) answered that it is loading its model, or
// answered it with the HTTP error `status` (not 0): a server is there,
// and its answer is named with the URL asked.
std::string url_problem(ModelRole role, const std::string& url, bool loading = false, int status = 0);

// The sentence for the embed server at `url` that answers, but gave no
// usable vector for the last texts it was asked (`unusable`).
std::string unusable_problem(const std::string& url, const model_runtime::UnusableEmbedder& unusable);

// The sentence for a server named by URL (the extractor's) whose last call
// got no answer, `failure` saying why.
std::string call_problem(ModelRole role, const std::string& url, const std::string& failure);

// The sentence for a completion of `task` ("the question", "extraction")
// at the extractor's or the reader's server at `url` that gave no usable
// answer: a prompt too long for the server's context (got.too_long, with
// the context a slot needs when known), no answer (got.failure says why),
// or an empty one; each with what to do.
std::string completion_problem(ModelRole role, const std::string& url, std::string_view task,
                               const model_runtime::FittedCompletion& got);

}  // namespace tamberlow::recall_daemon::pool
