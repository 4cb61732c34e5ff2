#include "engine/hooks/recall_daemon/daemon/router.h"

#include "engine/base/files.h"
#include "engine/base/held_folder.h"
#include "engine/base/log.h"
#include "engine/base/path_identity.h"
#include "engine/base/path_norm.h"
#include "engine/base/state_folder.h"
#include "engine/base/value.h"
#include "engine/hooks/_event_journal/ledger_access.h"
#include "engine/hooks/recall_daemon/common/config.h"
#include "engine/hooks/recall_daemon/common/pending_traces.h"
#include "engine/hooks/recall_daemon/common/switches.h"
#include "engine/hooks/recall_daemon/daemon/ops.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <exception>
#include <stdexcept>
#include <sys/stat.h>
#include <string>
#include <system_error>
#include <type_traits>

namespace tamberlow::recall_daemon {

namespace {

// The ops in the order route tests them; the first equal name (case
// included) wins.
constexpr std::array<OpEntry, kOpCount> kOps{{
    {"ping", op_ping, false},
    {"shutdown", op_shutdown, false},
    {"retrieve", op_retrieve, true},
    {"ask", op_ask, true},
    {"upsert", op_upsert, false},
    {"extract", op_extract, true, nullptr, op_extract_arrival},
    {"sessions", op_sessions, false},
    {"backfill", op_backfill, true},
    {"backfill_pause", op_backfill_pause, false},
    {"consolidate", op_consolidate, false},
    {"rebuild", op_rebuild, false},
    {"all", op_all, false, op_all_line},
    {"stats", op_stats, false},
    {"deep_recall", op_deep_recall, true},
    {"list", op_list, false, op_list_line},
    {"search", op_search, true},
    {"briefing", op_briefing, true},
    {"get", op_get, false},
    {"revise", op_revise, false},
    {"recap", op_recap, true},
    {"ingest_events", op_ingest_events, false},
    {"events", op_events, true},
    {"timeline", op_timeline, true},
    {"file_brief", op_file_brief, true},
    {"history", op_history, true},
    {"file_at", op_file_at, true},
    {"related", op_related, true},
    {"feedback", op_feedback, false},
    {"remember", op_remember, false},
    {"pin", op_pin, false},
    {"forget", op_forget, false},
    {"erase", op_erase, false},
    {"edit_core", op_edit_core, false},
}};

// The gated column and kPausedOps must name the same ops.
constexpr bool gated_column_matches_paused_ops() {
  std::size_t gated = 0;
  for (const OpEntry& e : kOps) {
    bool paused = false;
    for (std::string_view p : kPausedOps) paused = paused || p == e.name;
    if (paused != e.gated) return false;
    gated += e.gated ? 1 : 0;
  }
  return gated == kPausedOps.size();
}
static_assert(gated_column_matches_paused_ops(), "the gated ops of the table must be kPausedOps");

// Ops that never read a root: the root they are sent is not checked, so a
// project folder that has gone cannot keep a client from probing, stopping
// or pausing the daemon.
constexpr std::string_view kRootFreeOps[] = {"ping", "shutdown", "backfill_pause"};

bool root_free(std::string_view op) {
  return std::find(std::begin(kRootFreeOps), std::end(kRootFreeOps), op) != std::end(kRootFreeOps);
}

// Ops that answer from what they read and write only what their answer
// does not depend on (the uses of what they showed, caches, a sessions
// ledger of no entries emptied): a state folder replaced after such a
// request read it leaves its answer as read, and only those writes fail.
constexpr std::string_view kReadOnlyOps[] = {"retrieve", "ask",      "deep_recall", "sessions", "rebuild", "all",
                                             "stats",    "list",     "search",      "briefing", "get",     "recap",
                                             "events",   "timeline", "file_brief",  "history",  "file_at", "related"};

constexpr bool read_only_ops_are_ops() {
  for (std::string_view r : kReadOnlyOps) {
    bool found = false;
    for (const OpEntry& e : kOps) found = found || e.name == r;
    if (!found) return false;
  }
  return true;
}
static_assert(read_only_ops_are_ops(), "every read-only op must be a row of the table");

bool only_reads(const OpEntry* entry) {
  return entry != nullptr &&
         std::find(std::begin(kReadOnlyOps), std::end(kReadOnlyOps), entry->name) != std::end(kReadOnlyOps);
}

const OpEntry* find_op(const Json* op) {
  if (op == nullptr || !op->is_string()) return nullptr;
  const std::string& name = op->get_ref<const std::string&>();
  for (const OpEntry& e : kOps) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

Json disabled_reply() {
  return {{"error", "memory-disabled"}, {"paused", true}, {"block", ""}, {"entries", Json::array()}};
}

// Says a refusal of a project's memory folder in the daemon's log, once:
// the hooks stay silent towards the host, so a user who works through them
// alone finds there why the project's memory stopped. A root-owned entry,
// or one whose mode denies its owner, denies only the uses that need it,
// and is said without refusing the project.
void log_refusal(std::string_view root, const base::StateFolderProblem& refusal) {
  base::log_once("project " + std::string(root) + (refusal.use_only() ? ": " : " is refused: ") + refusal.what);
}

// A root refused for its memory folder (a link, a named pipe, another
// user's entry there, or a link on the way to the project).
struct FolderRefused : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// Writes whose replies say "ok" whether or not they wrote: one refused for
// its memory folder says false beside the refusal, as when the folder's
// mode or a full file system stops it.
constexpr std::string_view kOkReplyOps[] = {"erase", "edit_core"};

bool replies_ok(std::string_view op) {
  return std::find(std::begin(kOkReplyOps), std::end(kOkReplyOps), op) != std::end(kOkReplyOps);
}

std::string_view root_of(const Json& req) {
  const Json* root = base::find(req, "root");
  return root != nullptr && root->is_string() ? std::string_view(root->get_ref<const std::string&>()) : "";
}

// Says in `reply` that the user's own memory was left out of what it
// shows, and why (the daemon's log has said it already): under
// USER_MEMORY_ERROR_KEY, and in a line at the end of its block, where a
// block shows the memories.
void say_user_memory_left_out(Json& reply, const std::string& why) {
  reply[std::string(USER_MEMORY_ERROR_KEY)] = why;
  auto block = reply.find("block");
  if (block == reply.end() || !block->is_string()) return;
  std::string& text = block->get_ref<std::string&>();
  if (!text.empty()) text += "\n";
  text += "(" + std::string(entry_vault::USER_MEMORY_LEFT_OUT) + why + ")";
}

// Runs one part of an op. What a rule of the project's memory folder made
// fail there (an entry swapped or given away after the check at the door,
// a root-owned file this user may not use) is answered in the words the
// check uses, and logged once: a failure it threw, and a reply of "ok":
// false that says no error of its own. An event ledger the op could not
// read or write is answered and logged once the same way. A reply that
// shows memories without the user's own, which could not be read, says so.
template <typename Run>
auto in_folder_words(const Json& req, Run&& run) -> decltype(run()) {
  base::clear_last_refusal();
  entry_vault::clear_user_memory_left_out();
  try {
    auto reply = run();
    if constexpr (std::is_same_v<decltype(reply), Json>) {
      const std::optional<base::StateFolderProblem>& refusal = base::last_refusal();
      if (refusal && reply.is_object() && reply.value("ok", true) == false && !reply.contains("error")) {
        log_refusal(root_of(req), *refusal);
        reply["error"] = refusal->what;
      }
      const std::optional<std::string>& left_out = entry_vault::user_memory_left_out();
      if (left_out && reply.is_object() && !reply.contains("error")) say_user_memory_left_out(reply, *left_out);
    }
    return reply;
  } catch (const std::system_error& e) {
    if (!refused_by_folder(e)) throw;
    const base::StateFolderProblem& refusal = *base::last_refusal();
    log_refusal(root_of(req), refusal);
    throw std::runtime_error(refusal.what);
  } catch (const event_journal::LedgerAccessError& e) {
    event_journal::log_ledger_failure(root_of(req), e);
    throw;
  }
}

}  // namespace

const std::array<OpEntry, kOpCount>& op_table() { return kOps; }

void check_project_root(const Json& root) {
  if (!root.is_string()) return;
  const std::string& r = root.get_ref<const std::string&>();
  if (r.empty()) return;
  if (r.find('\0') != std::string::npos) throw std::invalid_argument("project root holds NUL");
  // Said by its length: such a text names no folder, and echoing it would
  // flood the reply and the log.
  if (r.size() >= PATH_MAX) {
    throw std::invalid_argument("project root is longer than a path can be (PATH_MAX, " + std::to_string(PATH_MAX) +
                                " bytes): " + std::to_string(r.size()) + " bytes");
  }
  if (r.front() != '/') throw std::invalid_argument("project root is not absolute: " + r);
  if (r.find_first_not_of('/') == std::string::npos || base::normpath(r) == "/") {
    throw std::invalid_argument("project root cannot be the file system root: " + r);
  }
  // Reached through no link another user could have planted on the way:
  // such a link is named, with its owner, and followed nowhere.
  // Any other failure is said below; what an op met before stays its to say.
  std::optional<base::StateFolderProblem> met = base::last_refusal();
  if (!base::HeldFolder::project_root(r).held()) {
    const std::optional<base::StateFolderProblem>& refusal = base::last_refusal();
    if (refusal && refusal->err == ELOOP) {
      log_refusal(r, *refusal);
      throw FolderRefused(refusal->what);
    }
    base::set_last_refusal(std::move(met));
  }
  if (!base::is_dir(r)) throw std::invalid_argument("project root is not a directory: " + r);
  // Nothing of another user's making is read or written as this user's
  // memory: the project's state folder must be ours alone.
  const std::string dir = entry_vault::project_memory_dir(r);
  if (std::optional<base::StateFolderProblem> problem =
          base::check_state_folder(std::string_view(dir).substr(0, base::state_folder_prefix(dir)))) {
    log_refusal(r, *problem);
    throw FolderRefused(problem->what);
  }
}

namespace {

// The root as its request's folders pin it: an absolute, normal path of a
// folder below "/"; nullopt for any other root.
std::optional<std::string> pinnable_root(const Json& root) {
  if (!root.is_string()) return std::nullopt;
  const std::string& r = root.get_ref<const std::string&>();
  if (r.empty() || r.front() != '/' || r.size() >= PATH_MAX || r.find('\0') != std::string::npos) return std::nullopt;
  std::string norm = base::normal_form(r);
  if (norm == "/") return std::nullopt;
  return norm;
}

}  // namespace

RequestFolders::RequestFolders(const Json& root, bool only_reads) {
  const std::optional<std::string> r = pinnable_root(root);
  if (!r) return;
  root_ = base::FolderPin(*r, {.by_real_path = true, .only_reads = only_reads, .own_links_only = true});
  if (!root_.held()) {
    const std::optional<base::StateFolderProblem>& refusal = base::last_refusal();
    if (refusal && refusal->err == ELOOP) refused_ = refusal;
    return;
  }
  state_ = base::FolderPin(base::join_path(*r, base::STATE_FOLDER_NAME), {.only_reads = only_reads});
  // What opening them met is the check's to say, in its words.
  base::clear_last_refusal();
}

bool refused_by_folder(const std::system_error& e) {
  const std::optional<base::StateFolderProblem>& refusal = base::last_refusal();
  return refusal && refusal->err == e.code().value();
}

void throw_refusal_met() {
  if (const std::optional<base::StateFolderProblem>& refusal = base::last_refusal()) {
    throw std::system_error(refusal->err, std::generic_category(), refusal->what);
  }
}

namespace {

// Waits for the traces kept before the request in the memory folders it
// may read: its project's and the user's, as the request's pins reach them
// (for every folder when they cannot be named). Another project's traces,
// and the work that follows any trace, never hold it.
void wait_for_traces_read(const Json& req) {
  FolderKeys folders;
  try {
    for (const entry_vault::Source& src : entry_vault::resolve_sources(text_key(req, "root"), "project")) {
      folders.push_back(base::folder_key(src.dir));
    }
  } catch (const std::exception&) {
    return wait_for_traces(nullptr);
  }
  wait_for_traces(&folders);
}

// The request as the handlers read it: null or a non-object counts as {}.
const Json& request_map(const Json& req) {
  static const Json kEmptyMap = Json::object();
  return req.is_object() ? req : kEmptyMap;
}

// The shared values of the ops from "all" on; reading them for every op
// changes nothing, since reads never fail or insert.
OpRequest op_request(const OpEntry& entry, const Json& req, const std::shared_ptr<CancelEvent>& cancel) {
  static const Json kEmptyText = "";
  const Json* root = base::find(req, "root");
  return OpRequest{entry.name, req, ws_as_sent(req), root != nullptr ? *root : kEmptyText, cancel};
}

}  // namespace

Json route(MemoryEngine& engine, const Json& req_in, const std::shared_ptr<CancelEvent>& cancel, std::string* line,
           bool* queued) {
  const Json& req = request_map(req_in);

  const Json* op = base::find(req, "op");
  // Registered before the gate and before the op is known, so refused,
  // failing and unknown requests still name their project. Only text roots
  // count: a root is a folder path, and one that names no project folder is
  // never registered, and refused before any op uses it.
  const Json* root = base::find(req, "root");
  const OpEntry* entry = find_op(op);
  const RequestFolders folders(root != nullptr ? *root : Json(), only_reads(entry));
  std::exception_ptr bad_root;
  std::optional<std::string> folder_refused;
  try {
    if (const std::optional<base::StateFolderProblem>& refused = folders.refused()) {
      log_refusal(root_of(req), *refused);
      throw FolderRefused(refused->what);
    }
    if (root != nullptr) check_project_root(*root);
  } catch (const FolderRefused& e) {
    folder_refused = e.what();
    bad_root = std::current_exception();
  } catch (const std::invalid_argument&) {
    bad_root = std::current_exception();
  }
  if (!bad_root && root != nullptr && root->is_string() && !root->get_ref<const std::string&>().empty()) {
    engine.add_seen_root(root->get<std::string>());
  }

  if (entry == nullptr) {
    return {{"error", "unknown op: " + (op == nullptr ? std::string("None") : base::value_text(*op))}};
  }
  if (bad_root && !root_free(entry->name)) {
    if (folder_refused && replies_ok(entry->name)) return {{"ok", false}, {"error", *folder_refused}};
    std::rethrow_exception(bad_root);
  }
  if (entry->gated && _memory_disabled()) return disabled_reply();
  if (!root_free(entry->name)) wait_for_traces_read(req);

  const OpRequest r = op_request(*entry, req, cancel);
  if (line != nullptr && entry->line_writer != nullptr) {
    *line = in_folder_words(req, [&] { return entry->line_writer(engine, r); });
    return nullptr;
  }
  if (entry->arrival != nullptr) {
    in_folder_words(req, [&] {
      entry->arrival(engine, r);
      return true;
    });
    if (queued != nullptr) {
      *queued = true;
      return nullptr;
    }
  }
  return in_folder_words(req, [&] { return entry->handler(engine, r); });
}

Json route_queued(MemoryEngine& engine, const Json& req_in) {
  const Json& req = request_map(req_in);
  const OpEntry* entry = find_op(base::find(req, "op"));
  if (entry == nullptr || entry->arrival == nullptr) throw std::logic_error("not a queued op");
  if (entry->gated && _memory_disabled()) return disabled_reply();
  const Json* root = base::find(req, "root");
  const RequestFolders folders(root != nullptr ? *root : Json(), only_reads(entry));
  return in_folder_words(req, [&] { return entry->handler(engine, op_request(*entry, req, nullptr)); });
}

}  // namespace tamberlow::recall_daemon
