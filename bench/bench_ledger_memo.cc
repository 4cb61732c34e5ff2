// Resident bytes of the parsed-ledger memo per ledger record.
//
//   MemoPerRecord/N  parses a synthetic ledger of N tool calls (the mix of
//                    synthetic_ledger.h) into an empty memo and holds it.
//   Counters: heap_B_per_record (bytes the allocator hands out for the
//   parse, from mallinfo2, per record: the goal is 600), estimate_B_per_record
//   (the memo's own estimate, which its byte bound counts), file_B_per_record
//   (the ledger's bytes on disk per record).
#include "bench/synthetic_ledger.h"
#include "engine/hooks/_event_journal/parsed_ledger.h"
#include "engine/testing/testing.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <malloc.h>

namespace {

namespace ej = tamberlow::event_journal;

void MemoPerRecord(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  tamberlow::testing::TempDir dir;
  const std::string mem = dir.path() + "/mem";
  std::filesystem::create_directories(mem);
  tamberlow::bench::ledger::write_ledger(mem, n);
  const std::string lpath = ej::ledger_path(mem);
  for (auto _ : state) {
    ej::_clear_ledger_memo();
    malloc_trim(0);
    const std::size_t before = mallinfo2().uordblks;
    ej::ParsedLedger held = ej::_parsed_ledger(lpath);
    const std::size_t after = mallinfo2().uordblks;
    benchmark::DoNotOptimize(held.all->size());
    const double records = static_cast<double>(held.all->size());
    state.counters["heap_B_per_record"] = static_cast<double>(after - before) / records;
    state.counters["estimate_B_per_record"] = static_cast<double>(ej::_ledger_memo_bytes()) / records;
    state.counters["file_B_per_record"] = static_cast<double>(std::filesystem::file_size(lpath)) / records;
  }
}
BENCHMARK(MemoPerRecord)->Arg(50000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
