#include "engine/base/fd_read.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <unistd.h>

namespace tamberlow::base {
namespace {

// A payload on a pipe whose writer never closes it: reading stops at the
// end of the first object or array, and otherwise at the deadline.
TEST(ReadJsonInput, StopsAtTheValuesEndOrTheDeadlineWithThePipeStillOpen) {
  struct Case {
    std::string written;
    std::string want;
    bool waits;  // only the deadline ends it
  } cases[] = {
      {R"( {"prompt": "a } ] \" { [", "n": [1, {"x": "}"}]})", R"( {"prompt": "a } ] \" { [", "n": [1, {"x": "}"}]})", false},
      {"[1, [2]] tail", "[1, [2]] tail", false},  // what is there already comes along
      {R"({"open": [1, 2)", R"({"open": [1, 2)", true},
      {"42", "42", true},
      {"", "", true},
  };
  for (const Case& c : cases) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    ASSERT_EQ(::write(p[1], c.written.data(), c.written.size()), static_cast<ssize_t>(c.written.size()));
    const auto start = std::chrono::steady_clock::now();
    // The deadline is long beside a scheduling stall of a loaded machine, so
    // a read that ends at the value is never taken for one that waited.
    EXPECT_EQ(read_json_input(p[0], 2.0), c.want) << c.written;
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(took >= 1.99, c.waits) << c.written << " took " << took;
    EXPECT_LT(took, 30.0);  // the deadline ended the wait
    ::close(p[0]);
    ::close(p[1]);
  }
  // A closed pipe ends the read at once, whatever it holds.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ASSERT_EQ(::write(p[1], "{\"a\"", 4), 4);
  ::close(p[1]);
  EXPECT_EQ(read_json_input(p[0], 10.0), "{\"a\"");
  ::close(p[0]);
}

}  // namespace
}  // namespace tamberlow::base
