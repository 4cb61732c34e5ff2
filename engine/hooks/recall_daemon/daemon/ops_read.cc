// The read-tool ops of the router. "list" (every current entry the reader
// sees) and "search" (ranked and filtered) wrap the engine's list under
// "entries" without copying it; the runtime keys of the entries stay. The
// daemon writes the "list" reply line from the listing's text instead. The
// read tools ("briefing", "get", "revise", "recap", "timeline",
// "file_brief", "history", "related") answer with the engine's reply record.
// Every entry a reply lists shows a text too long for a reader cut, with
// "text_chars" (entry_vault/shown_text.h); only the entry "get" names is
// shown whole.
#include "engine/base/value.h"
#include "engine/hooks/recall_daemon/daemon/connection.h"
#include "engine/hooks/_scoring/scoring.h"
#include "engine/hooks/recall_daemon/daemon/ops.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"
#include "engine/inhouse/_entry_vault/shown_text.h"

#include <initializer_list>
#include <stdexcept>
#include <string>

namespace tamberlow::recall_daemon {

namespace {

// The scope a listing or search keeps: one of entry_vault::SCOPES, or null
// for every scope.
Json list_scope(const Json& req) { return choice_or_null(req, "scope", entry_vault::SCOPES); }

// The listing's "limit", checked as search checks its own: every entry is
// listed, and a client shows the first `limit` of them (the tool server
// says how many more there are), so a limit that is no whole number must
// be refused here rather than taken for the client's default.
void check_list_limit(const Json& req) { (void)request_whole(req, "limit", 0); }

Json entries_reply(Json list) {
  entry_vault::cut_entries(list);
  Json reply = Json::object();
  reply["entries"] = std::move(list);
  return reply;
}

// `reply` with the entries it lists under `keys` shown as a reader is.
Json cut_listed(Json reply, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    if (base::find(reply, key) != nullptr) entry_vault::cut_entries(reply[std::string(key)]);
  }
  return reply;
}

}  // namespace

Json op_list(MemoryEngine& engine, const OpRequest& r) {
  check_list_limit(r.req);
  return entries_reply(engine.list_entries(r.ws, text_key(r.req, "root"), list_scope(r.req),
                                           given_or_null(r.req, "agent")));
}

std::string reply_line_with_entries(const Json& reply, std::string_view entries) {
  constexpr std::string_view kHead = "{\"entries\": []";
  const std::string line = reply_line(reply);
  if (line.compare(0, kHead.size(), kHead) != 0) throw std::logic_error("the reply does not begin with its entries");
  std::string out;
  out.reserve(line.size() + entries.size());
  out.append(kHead.substr(0, kHead.size() - 2));
  out.append(entries);
  out.append(line, kHead.size());
  return out;
}

std::string op_list_line(MemoryEngine& engine, const OpRequest& r) {
  check_list_limit(r.req);
  const std::string entries =
      engine.list_entries_text(r.ws, text_key(r.req, "root"), list_scope(r.req), given_or_null(r.req, "agent"));
  // Written as its line here, past the router's say: a listing without the
  // user's own memory says why as every other read's reply does.
  Json reply = entries_reply(Json::array());
  if (const std::optional<std::string>& left_out = entry_vault::user_memory_left_out()) {
    reply[std::string(USER_MEMORY_ERROR_KEY)] = *left_out;
  }
  return reply_line_with_entries(reply, entries);
}

Json op_search(MemoryEngine& engine, const OpRequest& r) {
  const auto began = std::chrono::steady_clock::now();
  // Checked before any key is read: without an embedding model search
  // answers at once, whatever was asked.
  if (!engine.has_embedder()) {
    Json reply = {{"error", "models-offline"}, {"unavailable", true}};
    reply["entries"] = Json::array();
    reply["hint"] = engine.offline_hint();
    return reply;
  }
  const Json& req = r.req;
  const std::string query = text_key(req, "query");
  SearchOptions opts;
  opts.limit = request_whole(req, "limit", SEARCH_LIMIT);
  opts.agent = given_or_null(req, "agent");
  opts.filters.kind = choice_or_null(req, "type", scoring::ENTRY_TYPES);
  opts.filters.tags = given_or_null(req, "tags");
  opts.filters.polarity = choice_or_null(req, "polarity", scoring::POLARITIES);
  opts.filters.scope = list_scope(req);
  opts.filters.file = given_or_null(req, "file");
  return tool_reply(began, [&] { return entries_reply(engine.search(r.ws, text_key(req, "root"), query, opts)); });
}

Json op_briefing(MemoryEngine& engine, const OpRequest& r) {
  // A request never sets the budget: the briefing keeps its own default.
  recall_ops::BriefingOptions opts;
  opts.agent = given_or_null(r.req, "agent");
  return engine.briefing(ws_keep_null(r.req), text_key(r.req, "root"), opts);
}

Json op_get(MemoryEngine& engine, const OpRequest& r) {
  // The entry asked for is the one way to its whole text; the versions and
  // partners beside it have ids of their own.
  return cut_listed(engine.get_entry(ws_keep_null(r.req), text_key(r.req, "root"), r.req.value("id", Json(""))),
                    {"supersedes_history", "related"});
}

Json op_revise(MemoryEngine& engine, const OpRequest& r) {
  const Json& req = r.req;
  // As sent: a present but empty detail or command drops the old one, where
  // an absent one keeps it.
  recall_ops::ReviseOptions opts;
  opts.detail = key_or(req, "detail");
  opts.command = key_or(req, "command");
  opts.why = text_or_null(req, "why");
  return engine.revise(ws_keep_null(req), text_key(req, "root"), req.value("id", Json("")), req.value("text", Json("")),
                       opts);
}

Json op_recap(MemoryEngine& engine, const OpRequest& r) {
  check_time_key(r.req, "since", TimeForms::kTimeOrSpan);
  recall_ops::RecapOptions opts;
  opts.since = r.req.value("since", Json("7d"));
  opts.agent = given_or_null(r.req, "agent");
  return engine.recap(ws_keep_null(r.req), text_key(r.req, "root"), opts);
}

Json op_timeline(MemoryEngine& engine, const OpRequest& r) {
  const Json& req = r.req;
  check_time_key(req, "since", TimeForms::kTime);
  recall_ops::TimelineOptions opts;
  opts.query = given_or_null(req, "query");
  opts.file = given_or_null(req, "file");
  opts.since = given_or_null(req, "since");
  opts.limit = request_whole(req, "limit", recall_ops::TIMELINE_LIMIT);
  opts.agent = given_or_null(req, "agent");
  return engine.timeline(ws_keep_null(req), text_key(req, "root"), opts);
}

Json op_file_brief(MemoryEngine& engine, const OpRequest& r) {
  return engine.file_brief(ws_keep_null(r.req), text_key(r.req, "root"), r.req.value("file", Json("")),
                           given_or_null(r.req, "agent"));
}

Json op_history(MemoryEngine& engine, const OpRequest& r) {
  return cut_listed(engine.subject_history(ws_keep_null(r.req), text_key(r.req, "root"),
                                           r.req.value("subject", Json("")), given_or_null(r.req, "agent")),
                    {"entries"});
}

Json op_related(MemoryEngine& engine, const OpRequest& r) {
  const Json& req = r.req;
  const std::string query = text_key(req, "query");
  recall_ops::RelatedOptions opts;
  opts.limit = request_whole(req, "limit", recall_ops::RELATED_LIMIT);
  opts.agent = given_or_null(req, "agent");
  return cut_listed(engine.related(ws_keep_null(req), text_key(req, "root"), query, opts), {"entries"});
}

}  // namespace tamberlow::recall_daemon
