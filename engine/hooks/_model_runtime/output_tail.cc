/*
 * Turns a child's raw output into a short list of log-ready lines. A detached thread reads the
 * pipe and feeds each chunk through line assembly into a bounded queue, while callers copy that
 * queue under the same mutex. End of file on the pipe marks the output as ended and wakes waiting
 * callers, so this process has to close its own write end after handing it to the child.
 */
#include "engine/hooks/_model_runtime/output_tail.h"

#include "engine/base/text.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

namespace tamberlow::model_runtime {

namespace {

constexpr std::size_t kReadBytes = 4096;
constexpr std::string_view kCutMark = " \u2026 [cut]";

// `s` without an unfinished UTF-8 sequence at its end (what a cut at a byte
// count can leave).
void drop_unfinished_sequence(std::string& s) {
  // A lead byte tells how many bytes its sequence needs: a cut that leaves only 0xC3 needs 2 but
  // has 1, so it is dropped, while a whole E2 80 A6 stays.
  for (std::size_t back = 1; back <= 4 && back <= s.size(); ++back) {
    const auto b = static_cast<unsigned char>(s[s.size() - back]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    if (need > back) s.resize(s.size() - back);
    return;
  }
}

}  // namespace

std::shared_ptr<OutputTail> OutputTail::open() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return nullptr;
  std::shared_ptr<OutputTail> tail(new OutputTail);
  tail->write_fd_ = p[1];
  try {
    // The thread's own reference keeps the object alive until the drain returns, even when every
    // caller has let go.
    std::thread([tail, read_fd = p[0]] { tail->drain(read_fd); }).detach();
  } catch (const std::system_error&) {
    ::close(p[0]);
    return nullptr;  // the destructor closes the write end
  }
  return tail;
}

OutputTail::~OutputTail() { close_write_end(); }

void OutputTail::close_write_end() {
  if (write_fd_ >= 0) ::close(write_fd_);
  // Makes a second close, such as the destructor's, do nothing instead of closing a reused
  // descriptor number.
  write_fd_ = -1;
}

void OutputTail::drain(int read_fd) {
  char buf[kReadBytes];
  for (;;) {
    // Read without the lock, so a silent child does not block last_lines.
    const ssize_t n = ::read(read_fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard<std::mutex> lock(mu_);
    take(buf, static_cast<std::size_t>(n));
  }
  ::close(read_fd);
  std::lock_guard<std::mutex> lock(mu_);
  // Stores a last line that had no line feed.
  end_line();
  ended_ = true;
  ended_cv_.notify_all();
}

void OutputTail::take(const char* data, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (data[i] == '\n') {
      end_line();
    } else if (current_.size() < OUTPUT_TAIL_LINE_BYTES) {
      current_.push_back(data[i]);
    } else {
      current_cut_ = true;
    }
  }
}

void OutputTail::end_line() {
  if (current_cut_) drop_unfinished_sequence(current_);
  // Blank lines say nothing about a failure.
  if (!base::strip(current_).empty()) {
    lines_.push_back(base::printable_line(current_) + (current_cut_ ? std::string(kCutMark) : ""));
    if (lines_.size() > OUTPUT_TAIL_LINES) lines_.pop_front();
  }
  current_.clear();
  current_cut_ = false;
}

std::vector<std::string> OutputTail::last_lines(double wait_sec) {
  std::unique_lock<std::mutex> lock(mu_);
  ended_cv_.wait_for(lock, std::chrono::duration<double>(wait_sec), [this] { return ended_; });
  std::vector<std::string> out(lines_.begin(), lines_.end());
  if (!base::strip(current_).empty()) {
    // Works on a copy, since the drain may still append to the unfinished line after a timeout.
    std::string partial = current_;
    if (current_cut_) drop_unfinished_sequence(partial);
    out.push_back(base::printable_line(partial) + (current_cut_ ? std::string(kCutMark) : ""));
    // Eight stored lines and a partial one make nine, so the oldest goes.
    if (out.size() > OUTPUT_TAIL_LINES) out.erase(out.begin());
  }
  return out;
}

std::string last_lines_text(const std::vector<std::string>& lines) {
  if (lines.empty()) return " and wrote nothing";
  return "; its last lines: " + base::join(lines, " | ");
}

}  // namespace tamberlow::model_runtime
