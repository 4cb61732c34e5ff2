/*
 * Keeps per-agent settings as small text files in the data root. An agent and key become a file
 * name, which is joined to the root. Reading trims and lower-cases the text and falls back to the
 * caller's default, while writing stores the bytes as given, so normalizing happens on the read
 * side alone. Nothing is cached: each read goes to the disk again.
 */
#include "engine/base/fd_write.h"
#include "engine/base/files.h"
#include "engine/base/text.h"
#include "engine/hooks/_host_wiring/host_file.h"
#include "engine/hooks/_host_wiring/host_wiring.h"
#include "engine/hooks/_statedir/statedir.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

namespace tamberlow::host_wiring {

namespace {

constexpr std::string_view kLegacyAgent = "claude";
constexpr std::string_view kWiredKey = "wired";
constexpr std::string_view kWiredOn = "1";

std::string flag_path(std::string_view agent, std::string_view key) {
  return _root_dir() + "/" + _flag_name(agent, key);
}

}  // namespace

std::string _root_dir() { return statedir::TAMBERLOW_ROOT(); }

std::string _flag_name(std::string_view agent, std::string_view key) {
  if (agent == kLegacyAgent) {
    // A "claude" key not listed, such as "wired", falls through to the general pattern:
    // "memory-claude-wired".
    for (const LegacyName& l : kLegacy) {
      if (key == l.key) return l.file;
    }
  }
  return fmt::format("memory-{}-{}", agent, key);
}

std::string flag(std::string_view agent, std::string_view key, std::string_view dflt) {
  const std::string path = flag_path(agent, key);
  internal::FileRead r = internal::read_host_file(path);
  // Missing and unreadable files both come without bytes, so r.error is dropped here and the
  // default goes back with its case kept.
  if (!r.bytes) return std::string(dflt);
  if (!base::is_valid_utf8(*r.bytes)) throw HostFileError(fmt::format("{} is not valid UTF-8 text", path));
  std::string v = base::lower(base::strip(*r.bytes));
  return v.empty() ? std::string(dflt) : v;
}

void set_flag(std::string_view agent, std::string_view key, std::string_view value) {
  internal::make_data_root();
  // In place, as the other programs that read these switch files expect of
  // their writers: a reader racing the write sees the default at worst.
  const std::string path = flag_path(agent, key);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw HostFileError(fmt::format("cannot write {}: {}", path, std::strerror(errno)));
  const bool ok = base::write_all(fd, value.data(), value.size());
  // Saved before close, which may overwrite errno; the message then reports the write's own
  // failure, even when close fails too.
  const int err = errno;
  if (::close(fd) != 0 || !ok) throw HostFileError(fmt::format("cannot write {}: {}", path, std::strerror(ok ? errno : err)));
}

bool wired(std::string_view agent) { return flag(agent, kWiredKey, "") == kWiredOn; }

}  // namespace tamberlow::host_wiring
