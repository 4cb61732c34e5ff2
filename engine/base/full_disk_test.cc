// Writes that run out of room: a file-size limit (EFBIG, with the signal
// ignored) stands in for a full disk (ENOSPC), which no test can arrange
// without privileges. Each write reports the failure and leaves its file as
// it was: no torn line for the next reader, no half-written replacement, no
// temporary file.
#include "engine/base/files.h"
#include "engine/testing/fault_injection.h"
#include "engine/testing/testing.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <system_error>
#include <unistd.h>

namespace tamberlow::base {
namespace {

namespace kt = tamberlow::testing;

// Runs `body` in a child whose files may not grow past `limit` bytes.
kt::ChildEnd with_file_limit(rlim_t limit, const std::function<void()>& body) {
  return kt::run_child([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl {};
    ::getrlimit(RLIMIT_FSIZE, &rl);
    rl.rlim_cur = limit;
    if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) ::_exit(9);
    body();
  });
}

TEST(FullDisk, FailedWritesReportFailureAndLeaveFilesAsTheyWere) {
  kt::TempDir dir;
  const std::string log = dir.file("log.jsonl"), torn = dir.file("torn.jsonl");
  const std::string whole = dir.file("state.json"), staged = dir.file("big.jsonl");
  dir.write("log.jsonl", "one\ntwo\n");
  dir.write("torn.jsonl", "one\ntw");
  dir.write("state.json", "{\"v\": 1}\n");
  dir.write("big.jsonl", "x\n");
  const std::string fits(3000, 'a');

  const kt::ChildEnd end = with_file_limit(4096, [&] {
    if (!append_locked(log, fits + "\n")) ::_exit(10);                      // still within the limit
    if (append_locked(log, std::string(8000, 'b') + "\n")) ::_exit(11);     // past it
    if (append_locked(torn, std::string(8000, 'b') + "\n")) ::_exit(12);
    if (atomic_write(whole, std::string(10000, 'c'))) ::_exit(13);
    if (atomic_write(whole, std::string(10000, 'c'), TmpName::kUnique)) ::_exit(14);
    try {
      StagedWrite w(staged);
      w.append(std::string(10000, 'd'));
      w.commit();
      ::_exit(15);
    } catch (const std::system_error&) {
    }
  });
  ASSERT_EQ(end, kt::ChildEnd::kExited);

  EXPECT_EQ(read_file(log), "one\ntwo\n" + fits + "\n");
  // The line break a torn line gets before an append goes again with it.
  EXPECT_EQ(read_file(torn), "one\ntw");
  EXPECT_EQ(read_file(whole), "{\"v\": 1}\n");
  EXPECT_EQ(read_file(staged), "x\n");
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();
  }
}

}  // namespace
}  // namespace tamberlow::base
