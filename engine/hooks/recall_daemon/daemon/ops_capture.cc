// The capture ops of the router: "extract", the daemon's end of the road of
// a turn (the transcript hook sends it after every turn and does not wait for
// the answer), "ingest_events" (tool calls into the event ledger only) and
// "upsert" (one entry record, appended as it is). All three work on the
// channel memory directory of the request's project root and workspace.
#include "engine/base/log.h"
#include "engine/base/value.h"
#include "engine/hooks/_event_journal/ledger_access.h"
#include "engine/hooks/recall_daemon/common/config.h"
#include "engine/hooks/recall_daemon/daemon/ledger_follow.h"
#include "engine/hooks/recall_daemon/daemon/ops.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"

#include <atomic>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <system_error>

namespace tamberlow::recall_daemon {

namespace {

// The request's ready candidates: absent when the key is missing or null.
std::optional<std::vector<Record>> request_candidates(const Json& req) {
  const Json* v = base::find(req, "candidates");
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_array()) throw std::invalid_argument("candidates must be a list, not " + base::value_text(*v));
  std::vector<Record> out;
  out.reserve(v->size());
  for (const Json& c : *v) out.push_back(std::make_shared<Json>(c));
  return out;
}

// The hint of an extraction some of whose windows got no answer: the
// cause, and that the turn is not lost.
std::string extraction_failed_hint(const ExtractOutcome& outcome, const std::string& ws, const std::string& root,
                                   const std::string& transcript_path) {
  std::string cause = outcome.extract_why;
  if (cause.empty()) {
    cause = fmt::format("the extractor gave no answer for {} window(s) of the turn", outcome.extract_failed.value_or(0));
  }
  const Json backfill = {{"op", "backfill"},
                         {"ws", ws},
                         {"root", root},
                         {"path", transcript_path.empty() ? "<the transcript's .jsonl file>" : transcript_path}};
  return fmt::format("{}; nothing of the turn was lost: it is not marked captured and stays backfillable, and {} "
                     "on the daemon socket extracts it once the extractor answers",
                     cause, base::dump_compact(backfill));
}

// The note of a turn no extractor is configured to read.
constexpr std::string_view kNoExtractorNote =
    "no extractor is configured, so nothing was extracted from the turn: its tool calls are in the event ledger, "
    "and it stays backfillable; set TAMBERLOW_LLM_URL to an extractor server that runs (or TAMBERLOW_LLM_BIN and "
    "TAMBERLOW_EXTRACTOR_GGUF) and start the daemon again to extract turns";

ExtractOptions extract_options(const Json& req) {
  ExtractOptions opts;
  opts.transcript = text_key(req, "transcript");
  opts.candidates = request_candidates(req);
  opts.goal = base::get_or(req, "goal", nullptr);
  opts.source_ref = base::get_or(req, "source_ref", nullptr);
  return opts;
}

}  // namespace

void op_extract_arrival(MemoryEngine& engine, const OpRequest& r) {
  const std::string ws = ws_text(r.req);
  const std::string root = text_key(r.req, "root");
  ExtractOptions opts = extract_options(r.req);
  // The ledger takes the tool calls of the whole transcript file when the
  // daemon may read it, not only those of the text sent for extraction.
  const std::string transcript_path = text_key(r.req, "transcript_path");
  if (!transcript_path.empty()) {
    opts.events_recorded = follow_captured(entry_vault::scope_dir(root, ws, "channel"), transcript_path,
                                           text_key(r.req, "transcript_folder"));
  }
  engine.capture_events(ws, root, opts);
}

Json op_extract(MemoryEngine& engine, const OpRequest& r) {
  const Json& req = r.req;
  const std::string ws = ws_text(req);
  const std::string root = text_key(req, "root");
  // Each window's calls to the extractor end within its own bound, however
  // slowly the extractor answers (extract_window_sec()).
  ExtractOutcome outcome = engine.extract_captured(ws, root, extract_options(req));

  const std::string transcript_path = text_key(req, "transcript_path");
  // This request's own count when it ran an extraction; otherwise what the
  // latest extraction left, as the backfill reads it.
  const int failed = outcome.extract_failed.value_or(engine.last_extract_failed());
  if (!transcript_path.empty() && failed != 0) {
    base::log_line("live turn NOT marked covered \u2014 extractor unavailable; it remains backfillable");
  }
  struct stat st {};
  if (!transcript_path.empty() && failed == 0 && ::stat(transcript_path.c_str(), &st) == 0) {
    try {
      engine.record_live_coverage(entry_vault::scope_dir(root, ws, "channel"), transcript_path,
                                  static_cast<std::int64_t>(text_key(req, "transcript").size()));
    } catch (const std::system_error&) {
      // The turn is extracted; without its record the bytes stay backfillable.
    }
  }
  // A turn the extractor did not read is told as such, with why and what
  // to do; without an extractor none was meant to read it.
  if (outcome.extract_failed.value_or(0) != 0) {
    if (outcome.no_extractor) {
      return {{"ok", true}, {"extracted", false}, {"note", kNoExtractorNote}, {"stats", std::move(outcome.stats)}};
    }
    // An extractor too small for the extraction prompt extracts nothing,
    // now or later.
    if (std::optional<std::string> unfit = engine.extractor_unfit()) {
      return {{"ok", false}, {"error", "extractor-too-small"}, {"hint", std::move(*unfit)},
              {"stats", std::move(outcome.stats)}};
    }
    return {{"ok", false},
            {"error", "extraction-failed"},
            {"hint", extraction_failed_hint(outcome, ws, root, transcript_path)},
            {"stats", std::move(outcome.stats)}};
  }
  return {{"ok", true}, {"stats", std::move(outcome.stats)}};
}

Json op_ingest_events(MemoryEngine& engine, const OpRequest& r) {
  const Json& req = r.req;
  const std::string dir = entry_vault::scope_dir(text_key(req, "root"), ws_text(req), "channel");
  int n = 0;
  try {
    n = engine.ingest_events(dir, text_key(req, "transcript"));
  } catch (const event_journal::LedgerAccessError&) {
    // The project may have gone while this request ran: then that is what
    // the client hears.
    check_project_root(r.root);
    throw;
  }
  // Nothing appended may mean the project went while this request ran, or
  // that its ledger is root's and this user may not write it: its calls
  // are not in any ledger, which the client must hear.
  if (n == 0) {
    check_project_root(r.root);
    throw_refusal_met();
  }
  return {{"ok", true}, {"events", n}};
}

Json op_upsert(MemoryEngine& engine, const OpRequest& r) {
  const Json& req = r.req;
  const std::string dir = entry_vault::scope_dir(text_key(req, "root"), ws_text(req), "channel");
  const Json entry = base::get_or(req, "entry", Json::object());
  // Without one no reader could name the entry: the store appends nothing.
  if (base::get_str(entry, "id").empty()) {
    return {{"ok", false}, {"error", "id is required: the entry must be a map holding its id as text"}};
  }
  return {{"ok", engine.upsert(dir, entry)}};
}

}  // namespace tamberlow::recall_daemon
