// The ask operation: the reader model answers a question from the deep
// context of the project's memory.
#include "engine/base/text.h"
#include "engine/hooks/_reader_setup/reader_setup.h"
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
  const std::string prompt = reader_setup::build_prompt(context, question, framing);

  std::optional<std::string> output;
  if (opts.complete) {
    output = opts.complete(prompt);
  } else {
    const std::optional<std::string> url = models_._reader_url();
    if (!url) return error_reply("reader-model-missing", missing_reader_hint());
    // The asker may have gone while the reader started; the reader stays up.
    if (cancelled(opts)) return error_reply("cancelled");
    ReaderCompletion busy(models_);
    check_engine_locks("a reader completion");
    output = model_runtime::_llm_complete(*url, prompt, READER_TIMEOUT_SEC, opts.max_tokens, opts.cancel.get());
  }

  Json reply = {{"answer", base::strip(output.value_or(""))},
                {"ctx_chars", static_cast<long long>(base::cp_len(context))}};
  if (opts.include_context) reply["context"] = context;
  return reply;
}

}  // namespace tamberlow::recall_daemon
