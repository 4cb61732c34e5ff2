// The capture ops of the router: "extract", the daemon's end of the road of
// a turn (the transcript hook sends it after every turn and does not wait for
// the answer), "ingest_events" (tool calls into the event ledger only) and
// "upsert" (one entry record, appended as it is). All three work on the
// channel memory directory of the request's project root and workspace.
#include "engine/base/log.h"
#include "engine/base/value.h"
#include "engine/hooks/_event_journal/ingest.h"
#include "engine/hooks/recall_daemon/daemon/ops.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"

#include <stdexcept>
#include <string>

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

}  // namespace

Json op_extract(MemoryEngine& engine, const OpRequest& r) {
  const Json& req = r.req;
  const std::string ws = text_key(req, "ws");
  const std::string root = text_key(req, "root");
  ExtractOptions opts;
  opts.transcript = text_key(req, "transcript");
  opts.candidates = request_candidates(req);
  opts.goal = base::get_or(req, "goal", nullptr);
  opts.source_ref = base::get_or(req, "source_ref", nullptr);
  ExtractOutcome outcome = engine.extract(ws, root, std::move(opts));

  // This request's own count when it ran an extraction; otherwise what the
  // latest extraction left, as the backfill reads it.
  const int failed = outcome.extract_failed.value_or(engine.state._last_extract_failed.load());
  const std::string transcript_path = text_key(req, "transcript_path");
  if (!transcript_path.empty() && failed != 0) {
    base::log_line("live turn NOT marked covered \u2014 extractor unavailable; it remains backfillable");
  }
  return {{"ok", true}, {"stats", std::move(outcome.stats)}};
}

Json op_ingest_events(MemoryEngine&, const OpRequest& r) {
  const Json& req = r.req;
  const std::string dir = entry_vault::scope_dir(text_key(req, "root"), text_key(req, "ws"), "channel");
  const int n = event_journal::ingest_raw(dir, text_key(req, "transcript"));
  return {{"ok", true}, {"events", n}};
}

Json op_upsert(MemoryEngine&, const OpRequest& r) {
  const Json& req = r.req;
  const std::string dir = entry_vault::scope_dir(text_key(req, "root"), text_key(req, "ws"), "channel");
  const Json entry = base::get_or(req, "entry", Json::object());
  return {{"ok", entry_vault::append_entry(entry_vault::jsonl_path(dir), entry)}};
}

}  // namespace tamberlow::recall_daemon
