// How long a request waits for the vectors of the memories it ranks while
// they are being made (vector_making.h). A prompt's retrieval answers
// within the 2 s its hook waits: it waits vector_wait_sec() for the making
// it began and goes on without the folders another request is making. A
// tool's request (search, recall, deep_recall, ask) has a deadline of its
// own, named by a ToolVectorWait on its thread: it waits until then for
// the makings of the vectors it lacks, its own and another request's (not
// for vectors made again from more of their text: the old ones serve), and
// what it ranked without the vectors sought for it is counted for its
// reply to say.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

namespace tamberlow::recall_daemon {

// What the rankings of one request went without: the most memories one
// ranking lacked the vector sought for them (`without`), of how many
// memories it ranked (`of`), and whether the making of some still went on
// (else the embed server made none for them in time); 0 and 0 when none
// lacked one.
struct RankedWithout {
  std::size_t without = 0;
  std::size_t of = 0;
  bool under_way = false;
};

class ToolVectorWait {
 public:
  explicit ToolVectorWait(std::chrono::steady_clock::time_point until);
  ~ToolVectorWait();
  ToolVectorWait(const ToolVectorWait&) = delete;
  ToolVectorWait& operator=(const ToolVectorWait&) = delete;

  std::chrono::steady_clock::time_point until() const { return until_; }
  RankedWithout ranked_without() const { return without_; }
  void note(RankedWithout r);

 private:
  std::chrono::steady_clock::time_point until_;
  RankedWithout without_;
  ToolVectorWait* outer_;
};

// The deadline of this thread's ToolVectorWait; nullopt for a prompt's
// retrieval (or any other caller), which waits vector_wait_sec().
std::optional<std::chrono::steady_clock::time_point> tool_vector_deadline();

// Notes a ranking for this thread's ToolVectorWait, if any.
void note_ranked_without(const RankedWithout& r);

}  // namespace tamberlow::recall_daemon
