// The ask operation: the reader model answers a question from the deep
// context of the project's memory.
#include "engine/base/log.h"
#include "engine/base/text.h"
#include "engine/hooks/_model_runtime/prompt_fit.h"
#include "engine/hooks/_reader_setup/reader_setup.h"
#include "engine/hooks/recall_daemon/models/pool_constants.h"
#include "engine/hooks/recall_daemon/models/role_problems.h"
#include "engine/hooks/recall_daemon/retrieval/retrieval.h"

namespace tamberlow::recall_daemon {

namespace {

constexpr std::string_view NO_CONTEXT_HINT = "memory is empty for this project";

bool cancelled(const AskOptions& opts) { return opts.cancel && opts.cancel->is_set(); }

Json error_reply(std::string_view error) { return {{"error", error}}; }

Json error_reply(std::string_view error, const std::string& hint) { return {{"error", error}, {"hint", hint}}; }

// The hint of a missing reader, naming the model file that is (or would be)
// used, also when it exists and the gate or the start refused it; with none
// anywhere, the place in the models folder where one is looked for first.
std::string missing_reader_hint() {
  std::string path = reader_setup::reader_gguf();
  if (path.empty()) path = reader_setup::first_reader_place();
  if (path.empty()) path = READER_PLACEHOLDER_PATH;
  // Names only what a user can do: there is no set-up command to run.
  return "no reader model at " + path +
         " \u2014 set TAMBERLOW_READER_GGUF to a GGUF model file (or put one there) and TAMBERLOW_LLM_BIN to a "
         "model server program; see \"Real models\" in README.md";
}

// The reader's prompt as parts: the question may be cut keeping its
// beginning, its end and the lines typed between them (a pasted log may
// stand on either side of it, or on both), the context keeping its
// beginning (the best memories first); the framing and the rules never.
model_runtime::PromptParts reader_prompt(const std::string& context, const std::string& question,
                                         const std::string& framing) {
  namespace mr = model_runtime;
  mr::PromptParts parts;
  const auto pieces = reader_setup::prompt_pieces(context, question, framing);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    std::string text(pieces[i]);
    if (i == reader_setup::kContextPiece) {
      parts.push_back(mr::cut_part(std::move(text), mr::CutKeep::kHead));
    } else if (i == reader_setup::kQuestionPiece) {
      parts.push_back(mr::cut_part(std::move(text), mr::CutKeep::kHeadAndTail));
    } else {
      parts.push_back(mr::fixed_part(std::move(text)));
    }
  }
  return parts;
}

// An ask the reader gave no answer to: an error with its cause and what to
// do, said once in the log as well.
Json no_answer(const std::string& hint) {
  base::log_line("ask got no answer: " + hint);
  return error_reply("no-answer", hint);
}

}  // namespace

Json Retrieval::ask(const Json& ws, const std::string& root, const std::string& question, const AskOptions& opts) {
  RetrieveIterOptions deep;
  deep.budget = opts.budget;
  deep.agent = "reader";
  deep.force_deep = true;
  const std::string context = retrieve_iter(ws, root, question, deep);
  if (cancelled(opts)) return error_reply("cancelled");
  if (context.empty()) return error_reply("no-context", std::string(NO_CONTEXT_HINT));

  const std::string framing =
      opts.framing && !opts.framing->empty() ? *opts.framing : reader_setup::default_framing();
  std::optional<std::string> output;
  if (opts.complete) {
    output = opts.complete(reader_setup::build_prompt(context, question, framing));
    if (!output || base::strip(*output).empty()) {
      return no_answer(std::string("the completion function gave ") + (output ? "an empty text" : "no answer") +
                       " \u2014 check the function the caller passed");
    }
  } else {
    const std::optional<std::string> url = models_._reader_url();
    if (!url) return error_reply("reader-model-missing", missing_reader_hint());
    // The asker may have gone while the reader started; the reader stays up.
    if (cancelled(opts)) return error_reply("cancelled");
    ReaderCompletion busy(models_);
    check_engine_locks("a reader completion");
    model_runtime::FitCall call;
    call.max_tokens = opts.max_tokens;
    call.started_context = pool::kReaderCtxTokens;
    call.timeout = READER_TIMEOUT_SEC;
    call.cancel = opts.cancel.get();
    const model_runtime::FittedCompletion got =
        model_runtime::complete_fitted(*url, reader_prompt(context, question, framing), call);
    if (cancelled(opts)) return error_reply("cancelled");
    if (!got.answer || base::strip(*got.answer).empty()) {
      return no_answer(pool::completion_problem(ModelRole::kReader, *url, "the question", got));
    }
    output = got.answer;
  }

  Json reply = {{"answer", base::strip(output.value_or(""))},
                {"ctx_chars", static_cast<long long>(base::cp_len(context))}};
  if (opts.include_context) reply["context"] = context;
  return reply;
}

}  // namespace tamberlow::recall_daemon
