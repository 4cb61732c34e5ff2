#include "engine/base/small_file.h"

#include "engine/testing/stderr_capture.h"
#include "engine/testing/testing.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace tamberlow::base {
namespace {

// A file of a small record is read whole up to the most it may hold and
// not a byte past it, whatever the file is: one just past the bound (a
// hole of a gigabyte too) is not read and said once as damage, and
// whatever is no regular file is refused without a wait.
TEST(SmallFile, IsReadWholeUpToItsBoundAndNoFurther) {
  constexpr std::size_t kMax = 64;
  testing::TempDir dir;
  const std::string at_max(kMax, 'x');
  EXPECT_EQ(read_small_file(dir.write("short", "2024-05-02\n"), kMax, "time stamp", "x"), "2024-05-02\n");
  EXPECT_EQ(read_small_file(dir.write("empty", ""), kMax, "time stamp", "x"), "");
  EXPECT_EQ(read_small_file(dir.write("at max", at_max), kMax, "time stamp", "x"), at_max);

  testing::StderrCapture cap;
  const std::string over = dir.write("over", at_max + "y");
  const std::string hole = dir.write("hole", "2024");
  ASSERT_EQ(::truncate(hole.c_str(), off_t{1} << 30), 0);
  for (const std::string& path : {over, hole, over, hole}) {
    errno = 0;
    EXPECT_EQ(read_small_file(path, kMax, "time stamp", "the step starts over"), std::nullopt) << path;
    EXPECT_EQ(errno, EFBIG);
  }
  EXPECT_EQ(cap.text(), "tamberlow-memory: " + over +
                            " is damaged: it runs past byte 64, longer than any time stamp; it is not read, and the "
                            "step starts over\n"
                            "tamberlow-memory: " +
                            hole +
                            " is damaged: it runs past byte 64, longer than any time stamp; it is not read, and the "
                            "step starts over\n");

  errno = 0;
  EXPECT_EQ(read_small_file(dir.file("missing"), kMax, "time stamp", "x"), std::nullopt);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(read_small_file(dir.path(), kMax, "time stamp", "x"), std::nullopt);
  EXPECT_EQ(errno, EISDIR);
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(read_small_file(fifo, kMax, "time stamp", "x"), std::nullopt);
  EXPECT_EQ(errno, EINVAL);
}

}  // namespace
}  // namespace tamberlow::base
