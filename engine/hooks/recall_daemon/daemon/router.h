// The request router: one decoded request in, one reply map out. Every op
// is a row of one table (name, handler, gated) tested in a fixed order; the
// frame around the handlers checks and registers the request's project
// root, refuses the gated ops while the memory is switched off, and answers
// any other name "unknown op: %s".
//
// Failures are not caught here: whatever an op handler throws reaches the
// connection handler, which answers {"error": <message>}.
#pragma once

#include "engine/base/folder_pin.h"
#include "engine/hooks/_model_runtime/model_runtime.h"
#include "engine/hooks/recall_daemon/memory_engine.h"

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tamberlow::recall_daemon {

using model_runtime::CancelEvent;

// The key of a reply that shows memories without the user's own, which a
// mode keeps this user from reading (a folder a run under sudo left to
// root): why, naming the folder or file, its owner and the step. A block
// in the reply says it in its last line too, and the daemon's log once.
inline constexpr std::string_view USER_MEMORY_ERROR_KEY = "user_memory_error";

// What an op handler is given.
struct OpRequest {
  std::string_view op;  // the matched op name
  const Json& req;      // the decoded request object
  // The request's "ws" (ws_as_sent) and "root" as sent ("" when absent; a
  // null stays null), read once by the router for every op.
  const Json& ws;
  const Json& root;
  // For "ask": set when the client hangs up. Carried beside the request, so
  // a "__cancel__" key sent on the wire is never taken for it.
  const std::shared_ptr<CancelEvent>& cancel;
};

using OpHandler = Json (*)(MemoryEngine& engine, const OpRequest& r);
// Writes the op's reply line itself: what reply_line makes of the
// handler's reply, for replies too large to build as values first.
using OpLineWriter = std::string (*)(MemoryEngine& engine, const OpRequest& r);

// The part of an op that runs as soon as its request arrives, when its
// handler's model work may wait for a worker (see route).
using OpArrival = void (*)(MemoryEngine& engine, const OpRequest& r);

struct OpEntry {
  std::string_view name;
  OpHandler handler;
  bool gated;                       // refused while the memory is switched off (kPausedOps)
  OpLineWriter line_writer = nullptr;  // null: the reply line is written from the handler's reply
  OpArrival arrival = nullptr;      // non-null: the handler does model work that may wait its turn
};

inline constexpr std::size_t kOpCount = 33;

// The op table in the order route tests the names.
const std::array<OpEntry, kOpCount>& op_table();

// Refuses a project root that names no project folder: one holding NUL, a
// relative one, "/" itself (its memory would lie in /.tamberlow), and one
// that is not a directory, each with std::invalid_argument naming the root;
// one reached through a symbolic link another user could have put or moved
// there (base::open_by_own_links), naming the link, its owner and why; and
// one whose state folder base::check_state_folder refuses (a link, a folder
// or file of another user), with its text naming the path.
// The link's refusal and the state folder's are said once in the daemon's
// log too.
// A root that is not text, or empty (the global memory), passes. Every
// request's root is checked by route this one way, before it is registered
// and before any op uses it; "ping", "shutdown" and "backfill_pause", which
// never use one, are not refused for it.
void check_project_root(const Json& root);

// The project folders of one request, held while it runs (base::FolderPin):
// its root, resolved once as the user reaches it (following no link another
// user could have put or moved on the way) and known by its real path too, and
// the state folder in it as it was when the request began. Every path of
// the request's project memory (and canonical_dir of it) is then reached
// beneath them, on the request's thread and the helpers it lends its locks
// to: a project folder or state folder exchanged meanwhile changes nothing
// the request does, and a folder below found replaced fails the request
// naming it; for a request that `only_reads`, it is read as the request
// first found it, and only the writes there fail
// (base::FolderPin::Options::only_reads). A root that is not text, empty,
// relative, "/" or no folder holds nothing.
class RequestFolders {
 public:
  explicit RequestFolders(const Json& root, bool only_reads = false);

  // The refusal of a link of another user's that resolving the root met
  // (nullopt when none). It is the request's answer whatever a later look
  // at the root finds: the project exchanged for such a link and back
  // meanwhile must not leave the request going on with its root unheld,
  // each later step reaching by its path whatever is there then.
  const std::optional<base::StateFolderProblem>& refused() const { return refused_; }

 private:
  base::FolderPin root_;
  base::FolderPin state_;
  std::optional<base::StateFolderProblem> refused_;
};

// Throws, as std::system_error, the refusal this thread's op last met in a
// project's memory folder (base::last_refusal: a root-owned file this user
// may not read or write, say), for an op whose reader or writer passes its
// failures over and would answer as if nothing were there; route says it
// in the refusal's words. Returns when none was met.
void throw_refusal_met();

// Whether `e` is the failure of a rule of a project's memory folder that
// this thread's op last met (base::last_refusal, with e's error): route
// answers such a failure in the rule's words, and so does a reply of
// "ok": false without an error of its own.
bool refused_by_folder(const std::system_error& e);

// Answers one request. `req` is the decoded object (null or a non-object
// counts as {}); `cancel` is the cancel event of an "ask" connection.
// Every op but "ping", "shutdown" and "backfill_pause" runs once the traces
// that earlier requests kept in the memory folders it reads (its project's
// and the user's) are written or dropped (wait_for_traces). Given `line`,
// an op that writes its own reply line puts it there and the returned
// reply is null; every other answer is returned as a reply map.
// Given `queued`, an op with an arrival part runs only that part, sets
// *queued and returns null: the caller answers the request later with
// route_queued, on a thread of its choosing. Without it, such an op runs
// whole.
Json route(MemoryEngine& engine, const Json& req, const std::shared_ptr<CancelEvent>& cancel = nullptr,
           std::string* line = nullptr, bool* queued = nullptr);

// The rest of a request that route left queued: the switch is tested again
// (the memory may have been switched off while it waited), then the op's
// handler answers.
Json route_queued(MemoryEngine& engine, const Json& req);

}  // namespace tamberlow::recall_daemon
