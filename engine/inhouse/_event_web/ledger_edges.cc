#include "engine/base/value.h"
#include "engine/hooks/_event_journal/run_signature.h"
#include "engine/inhouse/_event_web/event_web.h"

#include <algorithm>
#include <unordered_map>

namespace tamberlow::event_web {

namespace {

// The text at `key`, or the empty text when absent or not a text.
std::string_view text_at(const Json& ev, std::string_view key) {
  const Json* v = base::find(ev, key);
  return v && v->is_string() ? std::string_view(v->get_ref<const std::string&>()) : std::string_view();
}

Json ledger_edge(std::string_view src, std::string_view rel, std::string_view dst) {
  Json e = Json::object();
  e["src"] = std::string(src);
  e["rel"] = std::string(rel);
  e["dst"] = std::string(dst);
  return e;
}

void mark_ledger(Json& e) { e["provenance"] = Json{{"source", LEDGER_SOURCE}}; }

bool is_cause(const Json& ev) {
  const std::string_view kind = text_at(ev, "ev");
  if (kind != "file_edit" && kind != "file_create") return false;
  if (text_at(ev, "tid").empty()) return false;
  const Json* scaffold = base::find(ev, "scaffold");
  return !(scaffold && base::truthy(*scaffold));
}

// A run whose outcome can be compared: its command and its "ok".
struct Run {
  std::string_view cmd;
  bool ok = false;
};

std::optional<Run> run_of(const Json& ev) {
  const std::string_view kind = text_at(ev, "ev");
  if (kind != "test_run" && kind != "command") return std::nullopt;
  const Json* ok = base::find(ev, "ok");
  if (!ok || !ok->is_boolean()) return std::nullopt;
  const std::string_view cmd = text_at(ev, "cmd");
  if (cmd.empty() || event_journal::_oneoff_stdin(cmd)) return std::nullopt;
  return Run{cmd, ok->get<bool>()};
}

}  // namespace

std::vector<Json> derive_causal_edges(const EventRecords& events) {
  std::vector<Json> edges;
  // Positions of the cause candidates, ascending, to find the latest ones
  // before a run without walking back over the whole gap.
  std::vector<std::size_t> causes;
  // Run signature -> (position, ok) of its last run.
  std::unordered_map<std::string, std::pair<std::size_t, bool>> last_run;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const Json* ev = events[i];
    if (!ev || !ev->is_object()) continue;
    if (is_cause(*ev)) {
      causes.push_back(i);
      continue;
    }
    const std::optional<Run> run = run_of(*ev);
    if (!run) continue;
    std::string sig = event_journal::norm_run_sig(run->cmd);
    auto [it, fresh] = last_run.try_emplace(sig, i, run->ok);
    if (fresh) continue;
    const auto [prev_pos, prev_ok] = it->second;
    it->second = {i, run->ok};
    if (prev_ok == run->ok) continue;

    const std::string_view rel = run->ok ? CAUSED_FIX_REL : CAUSED_BREAK_REL;
    // Every candidate recorded so far lies before this run.
    const auto first_after_prev = std::upper_bound(causes.begin(), causes.end(), prev_pos);
    const auto from = causes.end() - std::min(static_cast<std::ptrdiff_t>(MAX_CAUSES_PER_FLIP), causes.end() - first_after_prev);
    for (auto c = from; c != causes.end(); ++c) {
      const Json& edit = *events[*c];
      Json e = ledger_edge(text_at(edit, "tid"), rel, sig);
      std::string_view node = text_at(edit, "symbol");
      if (node.empty()) node = text_at(edit, "path");
      if (!node.empty()) e["node"] = std::string(node);
      mark_ledger(e);
      edges.push_back(std::move(e));
    }
  }
  return edges;
}

std::vector<Json> derive_precedes_edges(const EventRecords& events) {
  std::vector<Json> edges;
  edges.reserve(events.size());
  std::string_view prev;
  for (const Json* ev : events) {
    if (!ev || !ev->is_object()) continue;
    const std::string_view tid = text_at(*ev, "tid");
    if (tid.empty()) continue;
    if (!prev.empty() && prev != tid) {
      Json e = ledger_edge(prev, PRECEDES_REL, tid);
      mark_ledger(e);
      edges.push_back(std::move(e));
    }
    prev = tid;
  }
  return edges;
}

}  // namespace tamberlow::event_web
