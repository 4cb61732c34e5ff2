// One line per event on standard error, prefixed "tamberlow-memory: ".
// Messages carry texts from clients and the file system (paths, names,
// a model server's output); the layer escapes them (base::printable_line)
// so that no such text breaks a line or forges one of the log's own.
//
// A program whose standard error is not its own to write (a hook, whose
// host shows the user what it writes there) hands the lines to a log of its
// own instead (set_log_sink).
#pragma once

#include <fmt/format.h>

#include <string_view>

namespace tamberlow::base {

inline constexpr std::string_view kLogPrefix = "tamberlow-memory: ";

// Writes prefix + msg + "\n" in one write; a "\n" that ends msg is its
// line end, any other line break or control in it is escaped.
void log_line(std::string_view msg);

// log_line the first time this process meets `msg` (of the last 1,024
// kinds met): for a fault every request meets until it is mended.
void log_once(std::string_view msg);

// From now on every line goes to `sink`, the message as given, in place of
// standard error. Set once, before any thread starts; `sink` must not log.
using LogSink = void (*)(std::string_view msg);
void set_log_sink(LogSink sink);

template <typename... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  log_line(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace tamberlow::base
