/*
 * Checks the exact bytes the log puts on standard error, read back through a StderrCapture made at
 * the start of each test. No sink is set here, so messages go through the escaping and write path.
 * The cases cover line ends, hostile text and threads writing at once.
 */
#include "engine/base/log.h"

#include "engine/testing/stderr_capture.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tamberlow::base {
namespace {

TEST(Log, OneLinePerEvent) {
  testing::StderrCapture cap;
  log_line("listening on /tmp/x.sock");
  log_line("already ends\n");
  log_line("");
  logf("loaded {} entries from {}", 3, "dir");
  EXPECT_EQ(cap.text(),
            "tamberlow-memory: listening on /tmp/x.sock\n"
            "tamberlow-memory: already ends\n"
            "tamberlow-memory: \n"
            "tamberlow-memory: loaded 3 entries from dir\n");
}

TEST(Log, TextsInAMessageCannotBreakOrForgeALine) {
  testing::StderrCapture cap;
  logf("hands transcript {} over", "x\ntamberlow-memory: forged line from a client\n");
  log_line("bad byte \xff, separator \u2028\n");
  // Just the final "\n" is taken as the line end, so the "\r" before it comes out escaped.
  // log_once remembers messages process-wide: this text must not have been logged through it
  // earlier.
  log_once("once\r\n");
  EXPECT_EQ(cap.text(),
            "tamberlow-memory: hands transcript x\\ntamberlow-memory: forged line from a client\\n over\n"
            "tamberlow-memory: bad byte \\xFF, separator \\u2028\n"
            "tamberlow-memory: once\\r\n");
}

TEST(Log, LinesStayWholeAcrossThreads) {
  testing::StderrCapture cap;
  const std::string body(3000, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&body, t] {
      for (int i = 0; i < 50; ++i) logf("{} {}", t, body);
    });
  }
  for (auto& th : threads) th.join();
  const std::string text = cap.text();
  std::size_t lines = 0;
  for (std::size_t pos = 0; pos < text.size(); ++lines) {
    const std::size_t nl = text.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    const std::string line = text.substr(pos, nl - pos);
    // The 2 is the one-digit thread number and its space, so t must stay below 10.
    ASSERT_EQ(line.size(), kLogPrefix.size() + 2 + body.size());
    EXPECT_EQ(line.rfind(kLogPrefix, 0), 0u);
    EXPECT_EQ(line.substr(line.size() - body.size()), body);
    pos = nl + 1;
  }
  EXPECT_EQ(lines, 200u);
}

}  // namespace
}  // namespace tamberlow::base
