// The last lines a child process wrote, kept while it runs: what a model
// server that failed to start said about why ("cannot load model").
//
// A thread of its own reads the child's output from a pipe for as long as
// anyone writes to it, so the child never blocks on a full pipe, and keeps
// only the last OUTPUT_TAIL_LINES lines, each cut to OUTPUT_TAIL_LINE_BYTES
// bytes (a cut line says so): the memory it holds is bounded however much
// the child writes and however long it runs. Each line is kept fit for one
// line of a log (base::printable_line): a child's colours, controls and
// ill-formed bytes read as escapes.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tamberlow::model_runtime {

inline constexpr std::size_t OUTPUT_TAIL_LINES = 8;
inline constexpr std::size_t OUTPUT_TAIL_LINE_BYTES = 400;

class OutputTail {
 public:
  // A pipe whose write end `write_fd()` is to be handed to the child (its
  // standard output and error) and a thread draining the read end; nullptr
  // when the pipe or the thread cannot be had (the child's output then goes
  // nowhere).
  static std::shared_ptr<OutputTail> open();
  ~OutputTail();
  OutputTail(const OutputTail&) = delete;
  OutputTail& operator=(const OutputTail&) = delete;

  int write_fd() const { return write_fd_; }
  // Closes this process's write end: call once the child has it, so the
  // drain ends when the child (and anything it started) does.
  void close_write_end();

  // The last lines written, oldest first, the last one even without its
  // line end. Waits up to `wait_sec` for the writers to end first, so that
  // a child seen to have ended has its last words read.
  std::vector<std::string> last_lines(double wait_sec);

 private:
  OutputTail() = default;
  void drain(int read_fd);
  void take(const char* data, std::size_t n);
  void end_line();

  int write_fd_ = -1;
  std::mutex mu_;
  std::condition_variable ended_cv_;
  bool ended_ = false;
  std::deque<std::string> lines_;
  std::string current_;
  bool current_cut_ = false;
};

// "; its last lines: a | b" from `lines`, or " and wrote nothing" when
// there are none: the end of a sentence saying that a server failed.
std::string last_lines_text(const std::vector<std::string>& lines);

}  // namespace tamberlow::model_runtime
