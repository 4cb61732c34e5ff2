// Test helper: a project memory that a cut prompt block would betray, and
// the checks of a block retrieved from it.
//
// The memory holds 14 pinned memories of about 110 characters (more than
// the 12 best-ranked entries a prompt takes, and more characters than the
// default budget of 1,500), 20 unpinned ones, and a ledger in which a rate
// test failed, an edit was made and the test passed (so a causal question
// brings a digest, and event recall an event block). A block is checked to
// be made of whole lines: the event block and the digest when expected,
// the core as a block of the budget takes it, then whole memory lines,
// every pinned one among them once and each unpinned one within what the
// budget leaves after the core and the unpinned lines before it (a pinned
// line takes none of it); and the uses, the co-use row and the injected
// ring the retrieval left are checked to name exactly the memories shown.
// Failures are reported through GoogleTest.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace tamberlow::recall_daemon::testing {

inline constexpr const char* kCausalQuery = "Why did the rate test fail earlier and what fixed it?";
inline constexpr const char* kPlainQuery = "Which deployment checklist items need sign off?";

// How a block is expected to begin.
struct Expected {
  long long budget;
  bool digest;  // the causal digest
  bool events;  // the event block, in front of the digest
};

class PinnedProject {
 public:
  // Writes the memories and the ledger into the project memory of `root`.
  explicit PinnedProject(std::string root);

  // Makes `core` the core block; "" removes it.
  void set_core(const std::string& core);
  // A core block of 6,600 characters and more, in lines.
  static std::string long_core();

  // Runs `retrieve` (one retrieval through some way in, its traces written
  // by the time it returns) and checks the block it returns and the traces
  // it leaves.
  void check(const Expected& want, const std::function<std::string()>& retrieve) const;

 private:
  // The ids `block` shows, checked as the opening comment says.
  std::vector<std::string> shown(const std::string& block, const Expected& want) const;
  void add(const std::string& text, bool pinned);

  std::string root_;
  std::string mem_;
  std::string core_;
  std::map<std::string, std::string> line_of_;  // id -> its line
  std::set<std::string> pinned_;
};

}  // namespace tamberlow::recall_daemon::testing
