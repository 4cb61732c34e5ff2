// What keeping a project's memory folder the user's alone costs:
//   MemoryFolderCheck/changed:0  the check every request naming a project
//                                makes before its op runs, of a folder as the
//                                last check left it (one lstat per folder)
//   MemoryFolderCheck/changed:1  the same after a file of it was replaced
//                                (a prompt rewrites the injected ring), so
//                                every entry is looked at again
//   OpenFile/state:0|1           an open and close of a file outside and
//                                inside a memory folder
#include "engine/base/files.h"
#include "engine/base/open_file.h"
#include "engine/base/state_folder.h"
#include "engine/testing/testing.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace {

namespace base = tamberlow::base;

// A project with a memory folder holding the files a daemon keeps there.
struct MemoryFolder {
  tamberlow::testing::TempDir dir;
  std::string state = dir.path() + "/.tamberlow";
  std::string mem = state + "/memory";

  MemoryFolder() {
    for (const char* name : {"memory.jsonl", "uses.jsonl", "assoc.jsonl", "memory.md", "core.md", "ledger.jsonl",
                             "graph.jsonl", "sessions.jsonl", "injected-recent.jsonl", "embeddings.f32",
                             "embeddings.ids", "embeddings.meta.json"}) {
      if (!base::atomic_write(mem + "/" + name, "{}\n")) throw std::runtime_error("cannot write the memory folder");
    }
  }
};

void BM_MemoryFolderCheck(benchmark::State& state) {
  const MemoryFolder f;
  const bool changed = state.range(0) != 0;
  for (auto _ : state) {
    if (changed) {
      state.PauseTiming();
      base::atomic_write(f.mem + "/injected-recent.jsonl", "{}\n", base::WriteOptions{.sync = base::Sync::kNone});
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(base::check_state_folder(f.state));
  }
}
BENCHMARK(BM_MemoryFolderCheck)->ArgName("changed")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_OpenFile(benchmark::State& state) {
  const MemoryFolder f;
  const std::string path = state.range(0) != 0 ? f.mem + "/memory.jsonl" : f.dir.write("plain.jsonl", "{}\n");
  for (auto _ : state) {
    const int fd = base::open_file(path, O_RDONLY);
    if (fd < 0) state.SkipWithError("cannot open");
    ::close(fd);
  }
}
BENCHMARK(BM_OpenFile)->ArgName("state")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
