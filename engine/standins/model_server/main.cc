// model_server: a small stand-in for a local language-model server, so the
// daemon's model roles can be started, probed and driven in tests on
// machines without any model program or weights. It keeps the real server's
// limits: a context shared by its slots, a physical batch, refusals for
// size in the real server's words, a load, and one request a slot at once.
//
// Command line (the words the daemon passes; unknown options are ignored):
//   model_server -m <model file> [--host 127.0.0.1] [--port 8080] [-ngl N]
//                [-c N | --ctx-size N] [-b N | --batch-size N]
//                [-ub N | --ubatch-size N] [-np N | --parallel N]
//                [--embeddings] [--pooling X] [--reranking]
//                [--spec-type X] [--seed N]
// Sizes: -c the whole context (4096; 0 means 4096), -b the logical batch
// (2048), -ub the physical batch (512, clamped to -b), -np the slots (1); a
// slot's context is c / np. For each the later option wins. A size that is
// not a number in range ends the program with status 1 and a message.
// The model file may be any readable file; a first line "dim=N" sets the
// embedding dimension (384 otherwise), a later line "seed=N" the hashing of
// its features (another model of the same width). A missing model file ends the program
// with status 1 and a message.
//
// Endpoints: GET /health, GET /props, GET /metrics, POST /tokenize,
// POST /v1/embeddings, POST /v1/rerank (also /rerank),
// POST /v1/chat/completions. Tokens are counted by tokenizer.h. An
// embedding input counts its tokens + 2 and a rerank pair query + document
// + 4; either must fit the physical batch and a slot's context, else the
// whole request is refused (HTTP 500, limits.h). A completion's prompt
// counts its contents + 4 a message + 3 and must fit a slot's context,
// else HTTP 400.
//
// Environment switches (all optional):
//   STANDIN_SCRIPT=<file>           JSON list of {"match", "reply", "regex"?}
//                                   rules; the first rule whose pattern occurs
//                                   in the prompt gives the completion text
//                                   (re-read on every completion)
//   STANDIN_WARMUP_PROBES=N         /health answers 503 to the first N probes
//   STANDIN_NEVER_HEALTHY=1         /health always answers 503
//   STANDIN_LOAD_MS=D               every endpoint answers 503 "Loading model"
//                                   for the first D ms after the start
//   STANDIN_LOAD_FILE=<path>        ... and while this file exists (checked on
//                                   every request)
//   STANDIN_EXIT_AT_ONCE=1          exit with status 1 right after start
//   STANDIN_IGNORE_SIGTERM=1        keep running on SIGTERM (SIGINT still ends it)
//   STANDIN_DELAY_MS=D              wait D ms before a model request is read
//                                   (outside the slots)
//   STANDIN_HOLD_FILE=<path>        a model request waits in its slot while
//                                   this file exists
//   STANDIN_HOLD_BULK_FILE=<path>   an embedding request of two or more texts
//                                   waits in its slot while this file exists
//   STANDIN_MS_PER_TOKEN=X          a served model request holds its slot X ms
//                                   (a decimal) per token it counts
//   STANDIN_REQUEST_LOG=<path>      append one JSON line per request to a model
//                                   endpoint, /tokenize and /props
//                                   (request_log.h)
//   STANDIN_ARGV_FILE=<path>        write the argument vector as a JSON list
//   STANDIN_LAST_REQUEST_FILE=<p>   write the body of the latest model request
//   STANDIN_REQUEST_BODIES=<path>   append one JSON line per model request:
//                                   its path and its body
//   STANDIN_WRONG_COUNT=1           one embedding / rerank result too few
//   STANDIN_SHUFFLE=1               list embeddings / rerank results in
//                                   reversed index order
//   STANDIN_FAIL_STATUS=<code>      answer every model request with that status
//   STANDIN_SILENT_CHAT=1           a completion no rule matches gets an empty
//                                   content instead of the echo
//   STANDIN_TRICKLE_MS=D            answers go out a byte at a time, D ms apart
//   STANDIN_TRICKLE_PATHS=<p,q>     ... of these paths (default: /props and the
//                                   model endpoints)
//   STANDIN_PAD_BYTES=N             answers padded with spaces to N bytes
//   STANDIN_PAD_PATHS=<p,q>         ... of these paths (default as above)
//   STANDIN_ZERO_VECTORS_FILE=<p>   every vector is zeros while this file
//                                   exists (checked on every request)
// Nothing else is written to disk.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/standins/model_server/args.h"
#include "engine/standins/model_server/completion.h"
#include "engine/standins/model_server/features.h"
#include "engine/standins/model_server/server.h"
#include "engine/standins/model_server/switches.h"

namespace {

using namespace tamberlow::standin;

int fail(const std::string& message) {
  std::fprintf(stderr, "model_server: %s\n", message.c_str());
  return 1;
}

bool write_argv(const std::string& path, const std::vector<std::string>& argv) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << Json(argv).dump() << "\n";
  return static_cast<bool>(out);
}

std::string base_name(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// SIGTERM and SIGINT are taken by one thread with sigwait, so the exit is
// prompt whatever the request threads are doing (a delayed reply must not
// hold it up). _exit skips destructors that would wait for those threads.
void start_signal_thread(bool ignore_sigterm) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // inherited by every later thread
  std::thread([set, ignore_sigterm] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (sig == SIGTERM && ignore_sigterm) continue;
      _exit(0);
    }
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> argv_words(argv, argv + argc);
  ServerConfig cfg;
  cfg.switches = read_switches();
  if (!cfg.switches.argv_file.empty() && !write_argv(cfg.switches.argv_file, argv_words)) {
    return fail("cannot write " + cfg.switches.argv_file);
  }
  if (cfg.switches.exit_at_once) return fail("exiting at once (STANDIN_EXIT_AT_ONCE)");

  ParseResult parsed = parse_args(argv_words);
  if (!parsed.ok) return fail(parsed.error);
  cfg.args = parsed.args;

  std::string error;
  if (!model_dimension(cfg.args.model, &cfg.dim, &error)) return fail(error);
  cfg.seed = model_seed(cfg.args.model);
  cfg.model_name = base_name(cfg.args.model);
  if (!cfg.switches.script_file.empty()) {
    std::vector<Rule> rules;
    if (!load_script(cfg.switches.script_file, &rules, &error)) return fail(error);
  }

  start_signal_thread(cfg.switches.ignore_sigterm);
  return serve(cfg);
}
