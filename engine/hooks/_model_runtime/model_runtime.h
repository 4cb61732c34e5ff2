// Local language-model servers: starting one per model role, probing its
// health, stopping every one we started, and the HTTP calls made to them
// (chat completion, embeddings, reranking).
//
// The server program is given by the caller; its command line and endpoints
// are those of the common local LLM HTTP server ("-m", "--host", "--port",
// "/health", "/v1/chat/completions", "/v1/embeddings", "/v1/rerank").
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "engine/base/process.h"

namespace tamberlow::model_runtime {

// ---------------------------------------------------------------------------
// Server processes

// One started server program. Shared between the registry and whoever holds
// its handle; every operation is safe from any thread. A child that has been
// reaped is never signalled again, since its pid may belong to another
// process by then.
//
// A child that leads a process group of its own (`leads_group`, as every
// server _spawn_llm_server starts does) is ended with its whole group: the
// program named may be a wrapper that starts the real server as its own
// child, and ending the wrapper alone would leave the server running. The
// group is signalled only before the child is reaped, while its id is
// still ours, and when the child ends by itself what is left of its group
// is killed before it is collected. A child started with a mark
// (server_mark.h) is ended with every process carrying it too: what its
// program started in a session of its own.
class ServerProcess : public std::enable_shared_from_this<ServerProcess> {
 public:
  explicit ServerProcess(base::Child child, bool leads_group = false, std::string mark = {});
  // A child nobody holds any more is reaped in the background once it ends.
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Never blocks: the exit code (128 + signal when killed) once the child
  // has ended, collecting it; nullopt while it runs.
  std::optional<int> poll();
  // SIGTERM unless the child has already ended; false when nothing was sent.
  bool terminate();
  // SIGKILL unless the child has already ended; the child is then reaped in
  // the background, so no zombie is left behind.
  bool kill();

 private:
  // Sends `sig` to the child, or its group, unless it is reaped, and to
  // what carries its mark. Called under mu_.
  bool send(int sig);
  // Collects the child once it has ended (its group killed first), as
  // every check of its end does; true once it is collected. Under mu_.
  bool collect();

  mutable std::mutex mu_;
  base::Child child_;
  const pid_t pid_;
  const bool leads_group_;
  const std::string mark_;
};

using ServerProc = std::shared_ptr<ServerProcess>;

// A started, healthy server: the child and its base URL
// ("http://127.0.0.1:<port>", no trailing "/").
struct LlmServerHandle {
  ServerProc proc;
  std::string url;
};

// Starts `binp -m gguf --host 127.0.0.1 --port P [-ngl N] -np 1 extra_args...`
// on a free loopback port, without a shell, in a process group of its own,
// its standard input the null device, no descriptor of ours beyond 0..2,
// its output read by this process and only its last lines kept
// (output_tail.h), tied to this process's life (it is killed when the
// process ends, however it ends; what it started itself is left to the
// record below); registers and records it, with the members of its group
// as they appear while it starts, and waits (up to 120 s) for "/health" to
// answer 2xx. nullopt when the program cannot be
// started, ends during the wait, or never answers (it is then killed), and
// once stop_spawning was called. `why`, when given, receives the reason of a
// nullopt: the system's error of a start that failed ("cannot start <path>:
// Permission denied"), or the exit status and the last lines the server
// wrote. Throws
// std::system_error only when no loopback port can be reserved.
// N is TAMBERLOW_LLM_NGL, trimmed; when empty on macOS, "99".
std::optional<LlmServerHandle> _spawn_llm_server(const std::string& binp, const std::string& gguf,
                                                 const std::vector<std::string>& extra_args,
                                                 std::string* why = nullptr);

// True when GET <url>/health answers 2xx within 1.0 s. Never throws.
bool _llm_health(const std::string& url);

// What a health probe found. kLoading: the server answered 503, as a model
// server does on every endpoint while it loads its model (for seconds to a
// minute after it starts): it is there, and serves soon. kUnknown: the
// probe failed on our side (no descriptor or memory for a socket), which
// says nothing about the server.
// `error_status`, when given, receives the HTTP status of a kFailed probe
// the server answered with an error (a wrong path's 404), else 0.
enum class Health { kHealthy, kLoading, kFailed, kUnknown };
Health _llm_probe(const std::string& url, int* error_status = nullptr);

// Stops every server started by _spawn_llm_server in this process: SIGTERM
// to those still running, one shared 3.0 s grace for all, then SIGKILL.
// Safe to call twice and while starts are under way (those stay registered).
// It takes locks and sleeps, so never call it from a signal handler: route
// signals to a thread (sigwait) and call it there.
void kill_spawned_llms();

// From now on no server is started: _spawn_llm_server answers nullopt
// without starting anything. A start already past its check is registered
// before this returns, so a kill_spawned_llms after it stops every server
// this process started. For the daemon's stop; never undone.
void stop_spawning();
bool spawning_stopped();

// The record of started servers in a file, so that servers a daemon left
// behind when it was killed outright can be stopped by the next one. Once
// a path is set (the first call wins), every started server is added to the
// file with its daemon (each identified by pid and start time) and the
// program it runs, and so is each process of its group (a wrapper's
// server, say). The file is opened only as this user's own regular file,
// never through a link; one that cannot be had is said once in the log.
void set_server_record(const std::string& path);
// Adds a started server, the leader of process group `pid`, to the record
// (nothing without a record path).
void record_started_server(pid_t pid);
// Adds the processes now in the group that the started server `leader`
// leads and that the record does not hold yet, and the program each one
// known runs now when it has run another since; writes nothing when
// nothing changed.
void record_server_family(pid_t leader);
// Ends what the recorded servers of daemons that have ended left running,
// and drops their lines; lines of running daemons stay. A recorded process
// that still runs (the same pid with the same start time), as this
// process's user, running the program its line names, is SIGKILLed with
// the whole group it was recorded in while it is still in that group: a
// group is ended only through a process known to be one the record's
// daemon started, never by its number alone. A line naming a live process
// that fails this (another user's, another program, a line of an older
// build naming none) is dropped without a signal and said once in the log.
// What carries the mark of such a dead daemon's server (server_mark.h)
// goes too. Returns how many were signalled.
int reap_recorded_servers(const std::string& path);

// A copy of the registry, in start order (for status reports and tests).
std::vector<ServerProc> spawned_servers();

// Test seam: the health-wait deadline in seconds (nullopt restores 120 s).
void set_start_deadline_for_test(std::optional<double> seconds);
// Test seam: the time one health probe waits for its answer (nullopt
// restores 1 s), so a test on a crowded machine tells a server that answers
// slowly from one that answers nothing.
void set_probe_timeout_for_test(std::optional<double> seconds);
// Test seam: kill_spawned_llms's shared grace in seconds (nullopt restores
// 3 s), so a test can tell the grace from the time servers take to stop on
// a loaded machine.
void set_shutdown_grace_for_test(std::optional<double> seconds);

// ---------------------------------------------------------------------------
// HTTP calls
//
// Every call keeps the bounds of call_bounds.h: one deadline for its whole
// exchange (15 s for embeddings and reranks) and an answer cap in
// proportion to what it asked; past either, it got no answer.

// A flag one thread sets and others test; never cleared here.
class CancelEvent {
 public:
  void set() { flag_.store(true); }
  bool is_set() const { return flag_.load(); }

 private:
  std::atomic<bool> flag_{false};
};

// The instruction prefix of every embedding query (57 characters).
inline constexpr std::string_view kEmbedInstruct = "Instruct: Retrieve memory relevant to the request\nQuery: ";

// Chat completion of one user message; the first choice's message content,
// exactly as received ("" is a valid answer). nullopt on any failure (an
// error status included: its body is never read as an answer) or when
// cancelled, within 0.25 s of `cancel` being set. TAMBERLOW_EXTRACT_SEED,
// when set and not empty, is sent as "seed"; a value that is not an
// integer throws std::invalid_argument before anything is sent. `timeout`
// bounds the whole exchange, and the answer is taken only as long as
// `max_tokens` tokens can make it (call_bounds.h). Given `failure`, a call
// that got no answer sets it to why, in words for a user: the transport's
// error (no server at the URL, no whole answer in time, an answer larger
// than asked, a cancel), a prompt the server refused as longer than its
// context (in its words; the context is learnt, see server_sizes.h), the
// HTTP status the server answered, or that its reply held no completion;
// "" when it got one. The prompt goes as it is: prompt_fit.h fits one to
// the server.
std::optional<std::string> _llm_complete(const std::string& url, const std::string& prompt, double timeout = 30.0,
                                         long long max_tokens = 800, const CancelEvent* cancel = nullptr,
                                         std::string* failure = nullptr);

// The completion request with an encoded `body`, given up within 0.25 s of
// `cancel` being set (the connection is closed). nullopt for a reply of an
// error status, as for none. Scheme, port and base path of `url` are
// honoured.
std::optional<std::string> _llm_complete_cancellable(const std::string& url, const std::string& body, double timeout,
                                                     const CancelEvent& cancel);

// One vector per text, in the texts' order: each item of the reply is the
// vector of the text its "index" names (of the text at its place, when it
// names none). Each text reaches the server in a form it takes
// (server_sizes.h, token_cut.h): one longer than the server takes of an
// input is cut on its tokens, a query (a text that begins with
// kEmbedInstruct) keeping its beginning, its end and the lines typed
// between them (token_cut.h), a passage its beginning; a refusal for size
// is learnt from and the call sent again (one whose words name no limit
// first sends it again as it was, once). Each vector is checked on its
// own: a text the server refuses on its own
// for another cause, or answers with a body that is no embeddings reply,
// or whose vector is missing, empty, of another width
// than the server's or holds a value that is not a finite number, gets an
// empty vector, and costs the others nothing; a reply that does not give
// each text one vector, and one that is no embeddings reply, is asked
// again in halves. Such a text is known bad there (embed_faults.h): in a
// later bulk call it goes alone, after the others. More than one text, or
// any call made under a BulkWork (call_gate.h), is bulk work: it goes in calls sized by the server's speed, each started
// only while no prompt's call is under way there (call_gate.h); when the
// server stops answering part way, the texts not reached get empty
// vectors. nullopt when no text got a vector: the server could not be
// reached, was loading, took too long, answered something unusable or
// refused them all (last_embed_answer tells these apart).
std::optional<std::vector<std::vector<double>>> _llm_embed(const std::string& url,
                                                           const std::vector<std::string>& texts);

// For each of `texts`, when the last _llm_embed this thread made was of
// these very texts and sent that one cut to what the server takes: the
// tokens of it its vector was made from (at most). nullopt for a text sent
// whole, and for every text when that call was of other texts.
std::vector<std::optional<long long>> cut_tokens_of_last_embed(const std::vector<std::string>& texts);

// How the server answered the last _llm_embed this thread made, when it
// was of these very texts: whether it answered at all (a refusal, a broken
// vector, a body that is no reply included: it is there, and gave what it
// gives), and how many of the texts it answered without a vector that
// were not known bad there before (embed_faults.h). All false and 0 for
// other texts.
struct EmbedAnswer {
  bool answered = false;
  std::size_t new_faults = 0;
};
EmbedAnswer last_embed_answer(const std::vector<std::string>& texts);

// The tokens of text one embedding input may hold at the server at `url`,
// as far as known now (nullopt while nothing says):
struct EmbedRoom {
  // as far as the server has shown it takes them (an input it took, or a
  // limit it named that nothing it did contradicts): a vector made from a
  // text cut shorter than this can be made again from more of it;
  std::optional<long long> shown;
  // as far as its own settings (a slot's context its /props names) or a
  // limit guessed from a refusal allow: a vector cut shorter than this may
  // be made again from more of it, which shows whether it takes more.
  std::optional<long long> limit;
};
EmbedRoom embed_room(const std::string& url);

// Scores of the documents (second elements) against the query of the first
// pair, in document order, scaled to [0, 1] (best 1.0, worst 0.0). Every
// pair is sent within what the server takes of one (rerank_pairs.h): one
// that fits goes whole, one that does not gives the query at most half of
// it and the document the rest; a refusal for size is learnt from and the
// call sent again (one whose words name no limit first sends it again as it
// was, once), within the caller's deadline. Empty on any failure, for an
// empty `pairs` (nothing sent), for an answer in which a result's "index"
// names no document or one another result names too, when the best raw
// score is below -5.0, or
// when all raw scores lie within 1e-06 of each other.
// `call_failed`, when given, tells whether the call itself failed (no
// answer, or not 2xx) as against an answer with nothing usable.
std::vector<double> _llm_rerank(const std::string& url, const std::vector<std::pair<std::string, std::string>>& pairs,
                                bool* call_failed = nullptr);

// The text of an embedding query: the instruction prefix, then `t`.
std::string _e5_query(std::string_view t);
// The text of a stored passage: `t` unchanged.
std::string _e5_passage(std::string_view t);

// The logistic function; 0.0 where e^(-x) overflows.
double _sigmoid(double x);

}  // namespace tamberlow::model_runtime
