// Capturing tool calls from agent transcripts into the event ledger. Capture
// runs after every agent turn and over whole histories in backfill, so the
// figure that matters is transcript bytes per second through ingest_raw.
#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/hooks/_event_journal/event_journal.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using tamberlow::base::Json;
namespace ej = tamberlow::event_journal;

constexpr std::size_t kTranscriptBytes = 20u << 20;
constexpr int kSourceFiles = 50;

const char* const kWords[] = {"alpha", "beta",  "gamma",  "delta", "value", "result", "config",
                              "handler", "parse", "render", "index", "cache", "store",  "query"};

class Generator {
 public:
  std::string word() { return kWords[rng_() % std::size(kWords)]; }
  int below(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }

  std::string prose(std::size_t n) {
    std::string out;
    while (out.size() < n) out += word() + " ";
    return out;
  }

  // Lines of Python-looking code, with a definition now and then so the
  // symbol lookup has something to find.
  std::string code(std::size_t n) {
    std::string out;
    while (out.size() < n) {
      if (below(8) == 0) {
        out += "def " + word() + "_" + std::to_string(below(100)) + "(self, x):\n";
      } else {
        out += std::string(4 * (1 + below(2)), ' ') + "x_" + std::to_string(below(100)) + " = compute(" + word() +
               ", '" + word() + "')\n";
      }
    }
    return out;
  }

 private:
  std::mt19937 rng_{20250601};
};

struct Transcript {
  std::string text;
  std::vector<std::string> turns;  // one tool call and its result each
};

// A session of realistic tool calls: edits with old and new strings, commands
// and test runs, reads, searches, file creations, and tool results of up to
// tens of kilobytes (repeated in the host's "toolUseResult" copy).
Transcript make_transcript(const std::string& root, const std::vector<std::string>& sources) {
  Generator g;
  Transcript t;
  for (int i = 0; t.text.size() < kTranscriptBytes; ++i) {
    const std::string tid = "toolu_01" + std::to_string(1000000 + i);
    const std::string ts = "2025-06-01T10:" + std::to_string(10 + i / 60 % 50) + ":" +
                           std::to_string(10 + i % 50) + ".123Z";
    const int kind = g.below(100);
    std::string name;
    Json input;
    if (kind < 35) {
      const std::string& src = sources[static_cast<std::size_t>(g.below(kSourceFiles))];
      name = "Edit";
      input = {{"file_path", root + "/" + src}, {"old_string", g.code(300)}, {"new_string", g.code(350)}};
    } else if (kind < 55) {
      const char* const cmds[] = {"pytest -x tests", "npm test", "git status", "make build", "ls -la "};
      name = "Bash";
      input = {{"command", std::string(cmds[g.below(5)]) + root}, {"description", g.prose(30)}};
    } else if (kind < 75) {
      name = "Read";
      input = {{"file_path", root + "/" + sources[static_cast<std::size_t>(g.below(kSourceFiles))]}};
    } else if (kind < 85) {
      name = "Grep";
      input = {{"pattern", "def " + g.word()}, {"path", root + "/src"}};
    } else {
      name = "Write";
      input = {{"file_path", root + "/src/new_" + std::to_string(i) + ".py"}, {"content", g.code(2000)}};
    }
    const Json assistant = {
        {"parentUuid", "u" + std::to_string(i)}, {"isSidechain", false}, {"userType", "external"}, {"cwd", root},
        {"sessionId", "s-1"}, {"version", "1.0.51"}, {"gitBranch", "main"},
        {"message",
         {{"id", "msg_" + std::to_string(i)}, {"type", "message"}, {"role", "assistant"}, {"model", "m"},
          {"content", Json::array({{{"type", "text"}, {"text", g.prose(200)}},
                                   {{"type", "tool_use"}, {"id", tid}, {"name", name}, {"input", input}}})},
          {"stop_reason", nullptr}, {"usage", {{"input_tokens", 10}, {"output_tokens", 200}}}}},
        {"type", "assistant"}, {"uuid", "a" + std::to_string(i)}, {"timestamp", ts}};
    const std::size_t sizes[] = {200, 1000, 6000, 20000};
    const std::string output = g.code(sizes[g.below(4)]);
    const Json user = {
        {"parentUuid", "a" + std::to_string(i)}, {"isSidechain", false}, {"userType", "external"}, {"cwd", root},
        {"sessionId", "s-1"}, {"type", "user"},
        {"message",
         {{"role", "user"},
          {"content", Json::array({{{"tool_use_id", tid}, {"type", "tool_result"}, {"content", output},
                                    {"is_error", g.below(10) == 0}}})}}},
        {"uuid", "r" + std::to_string(i)}, {"timestamp", ts},
        {"toolUseResult", {{"stdout", output}, {"stderr", ""}, {"interrupted", false}}}};
    std::string turn = tamberlow::base::dump_compact(assistant) + "\n" + tamberlow::base::dump_compact(user) + "\n";
    t.text += turn;
    t.turns.push_back(std::move(turn));
  }
  return t;
}

// A project folder with the edited source files on disk, and its transcript.
// A scratch folder removed with everything in it at exit.
struct ScratchDir {
  std::string path;
  ScratchDir() {
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/bench_ledger.XXXXXX";
    path = ::mkdtemp(tmpl.data()) != nullptr ? tmpl : std::string("bench_ledger_tmp");
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  void write(const std::string& rel, const std::string& content) const {
    const std::string file = path + "/" + rel;
    tamberlow::base::make_dirs(std::filesystem::path(file).parent_path().string());
    tamberlow::base::atomic_write(file, content);
  }
};

struct Fixture {
  ScratchDir dir;
  std::string root = dir.path + "/proj";
  std::string mem_dir = root + "/.tamberlow/mem/project";
  Transcript transcript;

  Fixture() {
    Generator g;
    std::vector<std::string> sources;
    for (int i = 0; i < kSourceFiles; ++i) {
      sources.push_back("src/mod_" + std::to_string(i) + ".py");
      dir.write("proj/" + sources.back(), g.code(20000));
    }
    transcript = make_transcript(root, sources);
  }

  void clear_ledger() const { tamberlow::base::remove_file(ej::ledger_path(mem_dir)); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// One 20 MB transcript through ingest_raw into an empty ledger (live mode:
// edited files are read for their symbols).
void BM_IngestRawTranscript(benchmark::State& state) {
  Fixture& f = fixture();
  const bool backfill = state.range(0) != 0;
  int appended = 0;
  for (auto _ : state) {
    state.PauseTiming();
    f.clear_ledger();
    state.ResumeTiming();
    appended = ej::ingest_raw(f.mem_dir, f.transcript.text, backfill);
    benchmark::DoNotOptimize(appended);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.transcript.text.size()));
  state.counters["events"] = appended;
  state.counters["transcript_MB"] = static_cast<double>(f.transcript.text.size()) / 1e6;
}
BENCHMARK(BM_IngestRawTranscript)->ArgName("backfill")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Re-ingesting text the ledger already holds (the hook resends overlapping
// text): nothing is appended.
void BM_IngestRawAgain(benchmark::State& state) {
  Fixture& f = fixture();
  f.clear_ledger();
  ej::ingest_raw(f.mem_dir, f.transcript.text);
  for (auto _ : state) benchmark::DoNotOptimize(ej::ingest_raw(f.mem_dir, f.transcript.text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.transcript.text.size()));
}
BENCHMARK(BM_IngestRawAgain)->Unit(benchmark::kMillisecond);

// Live capture: one turn at a time into a ledger that already holds the whole
// session (well past the 512 KiB tail), so every call reads the tail only.
void BM_IngestRawTurn(benchmark::State& state) {
  Fixture& f = fixture();
  f.clear_ledger();
  ej::ingest_raw(f.mem_dir, f.transcript.text, /*backfill=*/true);
  const auto ledger_bytes = tamberlow::base::file_size(ej::ledger_path(f.mem_dir)).value_or(0);
  std::size_t i = 0, bytes = 0;
  for (auto _ : state) {
    const std::string& turn = f.transcript.turns[i++ % f.transcript.turns.size()];
    bytes += turn.size();
    benchmark::DoNotOptimize(ej::ingest_raw(f.mem_dir, turn));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["ledger_KB"] = static_cast<double>(ledger_bytes) / 1024.0;
}
BENCHMARK(BM_IngestRawTurn)->Unit(benchmark::kMicrosecond);

// The daemon's catch-up with a live transcript: the whole 20 MB session read
// once (range 1), and one new turn on the end of it (range 0), which reads
// that turn's bytes only, however long the transcript.
void BM_FollowTranscript(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string path = f.dir.path + "/session.jsonl";
  const bool whole = state.range(0) != 0;
  std::size_t i = 0, bytes = 0;
  std::optional<ej::TranscriptFollow> follow;
  for (auto _ : state) {
    state.PauseTiming();
    if (whole || !follow) {
      f.clear_ledger();
      tamberlow::base::atomic_write(path, f.transcript.text);
      follow.emplace(f.mem_dir, ej::FollowCursor());
      if (!whole) follow->catch_up(path);
    }
    const std::string& turn = f.transcript.turns[i++ % f.transcript.turns.size()];
    if (!whole) tamberlow::base::append_locked(path, turn);
    bytes += whole ? f.transcript.text.size() : turn.size();
    state.ResumeTiming();
    benchmark::DoNotOptimize(follow->catch_up(path));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_FollowTranscript)->ArgName("whole")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
