#include "engine/base/log.h"

#include "engine/base/text.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <unordered_set>

namespace tamberlow::base {

namespace {

LogSink g_sink = nullptr;

}  // namespace

void set_log_sink(LogSink sink) { g_sink = sink; }

void log_line(std::string_view msg) {
  if (msg.ends_with('\n')) msg.remove_suffix(1);
  if (g_sink != nullptr) {
    g_sink(msg);
    return;
  }
  std::string line;
  line.reserve(kLogPrefix.size() + msg.size() + 1);
  line.append(kLogPrefix);
  line.append(printable_line(msg));
  line.push_back('\n');

  // One write(2) per line keeps lines whole even across processes sharing the
  // descriptor; the lock keeps them whole between our own threads should the
  // kernel ever take a line in pieces.
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere to report a failing standard error
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void log_once(std::string_view msg) {
  static std::mutex mu;
  static auto* told = new std::unordered_set<std::string>;  // never freed: a fault may be met during exit
  {
    std::lock_guard<std::mutex> lock(mu);
    if (told->size() >= 1024) told->clear();
    if (!told->emplace(msg).second) return;
  }
  log_line(msg);
}

}  // namespace tamberlow::base
