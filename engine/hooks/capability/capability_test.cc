/*
 * Tests the memory gate and the memory figures beneath it, mostly against fixed services and at
 * the end against the real machine. FakeMemory puts its services in place for the whole process
 * and takes them out again when it goes out of scope. Gate tests either pass the free memory in or
 * let the code ask the fake, which counts the questions. Figure tests switch the platform as well,
 * and change captured locals between calls; the next call sees the change because nothing is
 * cached.
 */
#include "engine/hooks/capability/capability.h"

#include "engine/base/platform.h"
#include "engine/testing/testing.h"

#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

namespace tamberlow::capability {
namespace {

constexpr long long kGiB = 1073741824;

// Fixed figures for one test; the machine's services come back afterwards.
class FakeMemory {
 public:
  // Installs an empty set of services, so until a test supplies some the figures are unknown
  // rather than the real machine's.
  FakeMemory() { install(); }
  ~FakeMemory() {
    set_memory_services_for_test(std::nullopt);
    base::set_platform_for_test(std::nullopt);
  }
  // The installed function holds a pointer to this object, which the destructor makes harmless by
  // removing it. The count runs on across calls: a new figure does not reset it.
  void free_bytes(std::optional<long long> v) {
    services_.free_memory = [this, v] {
      ++probes_;
      return v;
    };
    // The services are handed over by value, so a change to services_ takes effect only after
    // another install.
    install();
  }
  void set(MemoryServices s) {
    services_ = std::move(s);
    install();
  }
  int probes() const { return probes_; }

 private:
  void install() { set_memory_services_for_test(services_); }
  MemoryServices services_;
  int probes_ = 0;
};

// For 1,000,000,000 bytes the need is 1,600,000,000 + 1,610,612,736 = 3,210,612,736: exactly that
// much free is allowed, one byte less is refused. An unknown or zero model size is allowed even
// with nothing free, though the headroom is still reported as the need. "Embed" is gated because
// role names match by case.
TEST(MemoryGate, VerdictTable) {
  const std::optional<long long> none;
  struct Case {
    std::string role;
    std::optional<long long> gguf, available;
    bool allowed;
    long long need;
    std::string reason;
  } cases[] = {
      {"embed", 1000000000000, 0, true, 0, ""},
      {"reader", 0, 0, true, 1610612736, ""},
      {"reader", none, 0, true, 1610612736, ""},
      {"reader", 1000000000, 3210612736, true, 3210612736, ""},
      {"reader", 1000000000, 3210612735, false, 3210612736, "reader skipped: needs ~3.0 GB free (model + headroom)"},
      {"extractor", 3460300800, 1, false, 7147094016, "extractor skipped: needs ~6.7 GB free (model + headroom)"},
      {"Embed", 1000000000, 0, false, 3210612736, "Embed skipped: needs ~3.0 GB free (model + headroom)"},
      {"rerank", 600000000, 100 * kGiB, true, 2570612736, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.role + " " + std::to_string(c.gguf.value_or(-1)));
    MemoryGateVerdict v = memory_role_allowed(c.role, c.gguf, c.available);
    EXPECT_EQ(v.allowed, c.allowed);
    EXPECT_EQ(v.need, c.need);
    EXPECT_EQ(v.available, c.available);
    EXPECT_EQ(v.reason, c.reason);
  }
  // Comparing the whole text pins the key order as well as the values.
  EXPECT_EQ(memory_role_allowed("reader", 1000000000, 5).to_json().dump(),
            R"j({"allowed":false,"reason":"reader skipped: needs ~3.0 GB free (model + headroom)","need":3210612736,"available":5})j");
}

TEST(MemoryGate, ProbesOnlyWhenAskedAndFailsOpen) {
  FakeMemory mem;
  mem.free_bytes(std::nullopt);  // the free-memory query fails
  MemoryGateVerdict v = memory_role_allowed("embed", 1000000000000);
  EXPECT_TRUE(v.allowed);
  EXPECT_EQ(v.available, std::nullopt);
  EXPECT_EQ(mem.probes(), 0);  // the embedding role never probes

  v = memory_role_allowed("extractor", 3460300800);
  EXPECT_TRUE(v.allowed);
  EXPECT_EQ(v.need, 7147094016);
  EXPECT_EQ(v.available, std::nullopt);
  EXPECT_EQ(v.to_json().dump(), R"({"allowed":true,"reason":"","need":7147094016,"available":null})");
  EXPECT_EQ(mem.probes(), 1);

  // 2 GiB is well under the 7,147,094,016 bytes needed, so a known figure refuses what an unknown
  // one let through.
  mem.free_bytes(2 * kGiB);
  v = memory_role_allowed("extractor", 3460300800);
  EXPECT_FALSE(v.allowed);
  EXPECT_EQ(v.available, 2 * kGiB);
}

// The limit is 3 GiB = 3,221,225,472 bytes, and exactly that much is not scarce. A given 0 counts
// as a known figure: the probe fails in that row, so 120 can only come from the argument.
TEST(MemoryGate, IdleSpans) {
  FakeMemory mem;
  struct Case {
    std::optional<long long> given, probed;
    double reader;
  } cases[] = {
      {3221225471, std::nullopt, 120.0}, {3221225472, std::nullopt, 900.0}, {0, std::nullopt, 120.0},
      {std::nullopt, std::nullopt, 900.0}, {std::nullopt, 1 * kGiB, 120.0}, {std::nullopt, 8 * kGiB, 900.0},
  };
  for (const Case& c : cases) {
    mem.free_bytes(c.probed);
    EXPECT_EQ(memory_idle_spans(c.given), (std::map<std::string, double>{{"reader", c.reader}}));
  }
}

TEST(MemoryFigures, PlatformRules) {
  FakeMemory mem;
  MemoryServices s;
  std::uint32_t seen_length = 0;
  bool service_ok = true;
  // Fills the record even when it is about to report failure, so the later checks prove that the
  // return value decides and not the contents.
  s.global_memory_status_ex = [&](MemStatus* rec) {
    seen_length = rec->dwLength;
    rec->ullTotalPhys = 16 * static_cast<std::uint64_t>(kGiB);
    rec->ullAvailPhys = 5 * static_cast<std::uint64_t>(kGiB);
    return service_ok;
  };
  long long page = 4096, pages = 1000;
  s.sysconf = [&](SysconfName n) { return n == SysconfName::kPageSize ? page : pages; };
  std::optional<long long> free_now = 123456789;
  s.free_memory = [&] { return free_now; };
  mem.set(s);

  for (base::Platform p : {base::Platform::kLinux, base::Platform::kDarwin}) {
    base::set_platform_for_test(p);
    EXPECT_EQ(system_ram_bytes(), 4096000);
    EXPECT_EQ(available_ram_bytes(), 123456789);
  }
  pages = -1;  // the configuration value is not known
  EXPECT_EQ(system_ram_bytes(), 0);
  free_now = std::nullopt;  // no page-count fallback
  EXPECT_EQ(available_ram_bytes(), std::nullopt);

  base::set_platform_for_test(base::Platform::kWin32);
  EXPECT_EQ(system_ram_bytes(), 16 * kGiB);
  EXPECT_EQ(available_ram_bytes(), 5 * kGiB);
  // Windows requires the caller to set dwLength to the record's size before the call.
  EXPECT_EQ(seen_length, 64u);
  service_ok = false;
  EXPECT_EQ(system_ram_bytes(), 0);
  EXPECT_EQ(available_ram_bytes(), std::nullopt);
  mem.set(MemoryServices{});  // a service that is missing altogether
  EXPECT_EQ(system_ram_bytes(), 0);
  EXPECT_EQ(available_ram_bytes(), std::nullopt);
  // The services are still all empty; this repeats the check for the POSIX functions.
  base::set_platform_for_test(base::Platform::kLinux);
  EXPECT_EQ(system_ram_bytes(), 0);
  EXPECT_EQ(available_ram_bytes(), std::nullopt);
}

// A kB figure is multiplied by 1024 and a bare number is taken as bytes. Another unit or a word in
// place of the number gives unknown, not zero.
TEST(MemoryFigures, MeminfoText) {
  struct Case {
    std::string text;
    std::optional<long long> want;
  } cases[] = {
      {"MemTotal:       16318412 kB\nMemFree:         1183000 kB\nMemAvailable:    9876543 kB\n", 9876543LL * 1024},
      {"MemAvailable: 12", 12},
      {"MemTotal: 100 kB\nMemFree: 50 kB\n", std::nullopt},  // kernels before 3.14
      {"MemAvailable: lots kB\n", std::nullopt},
      {"MemAvailable: 5 MB\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_meminfo_available(c.text), c.want) << c.text;
}

// The real machine: figures are known on Linux, and a sparse 1 TiB model
// file is more than any machine has free.
TEST(MemoryFigures, ThisMachine) {
  const long long total = system_ram_bytes();
  const std::optional<long long> avail = available_ram_bytes();
  EXPECT_GT(total, 0);
  ASSERT_TRUE(avail);
  EXPECT_GT(*avail, 0);
  EXPECT_LE(*avail, total);

  testing::TempDir dir;
  const std::string path = dir.file("model.gguf");
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  // Extending the file this way sets its length without writing data, so the test needs no real
  // terabyte of disk.
  const bool sparse = ::ftruncate(fd, 1LL << 40) == 0;
  ::close(fd);
  if (!sparse) GTEST_SKIP() << "this file system cannot hold a 1 TiB sparse file";
  const long long size = static_cast<long long>(std::filesystem::file_size(path));
  MemoryGateVerdict v = memory_role_allowed("reader", size);
  EXPECT_FALSE(v.allowed);
  // 2^40 x 1.6 is 1,759,218,604,441.6 and the fraction is cut off. With the headroom added this
  // comes to 1639.9 GiB.
  EXPECT_EQ(v.need, 1759218604441 + 1610612736);
  EXPECT_EQ(v.reason, "reader skipped: needs ~1639.9 GB free (model + headroom)");
  EXPECT_TRUE(memory_role_allowed("embed", size).allowed);
}

}  // namespace
}  // namespace tamberlow::capability
