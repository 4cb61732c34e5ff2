#include "engine/base/merged_write.h"

#include "engine/base/fd_write.h"
#include "engine/base/files.h"
#include "engine/base/held_folder.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace tamberlow::base {

namespace {

// Exchanges a writer tries before it leaves what came back to the next
// writer: each one that finds another's text puts a text with it in place,
// so writers at once settle in about as many rounds as there are of them.
constexpr int kRounds = 64;

std::atomic<CommitSeam> g_seam{nullptr};

std::string dir_part(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string file_part(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

// renameat2(2) of the entry `from` over `to`, both in `dir`.
bool rename_in(const HeldFolder& dir, const std::string& from, const std::string& to, unsigned flags) {
  return ::renameat2(dir.fd(), from.c_str(), dir.fd(), to.c_str(), flags) == 0;
}

// Whether `name` is a temporary file of `base`'s writers: "<base>.tmp"
// (an older writer's) or "<base>.<pid>.<n>.tmp" (create_unique_tmp).
bool left_name(std::string_view name, std::string_view base) {
  if (!name.starts_with(base) || !name.ends_with(".tmp") || name.size() < base.size() + 4) return false;
  std::string_view mid = name.substr(base.size(), name.size() - base.size() - 4);
  if (mid.empty()) return true;
  int numbers = 0;
  while (!mid.empty() && mid.front() == '.') {
    mid.remove_prefix(1);
    const std::size_t digits = std::min(mid.find_first_not_of("0123456789"), mid.size());
    if (digits == 0) return false;
    mid.remove_prefix(digits);
    ++numbers;
  }
  return mid.empty() && numbers == 2;
}

// Takes in and removes what writers of `name` left at their temporary
// names and hold no more: a writer killed between two exchanges left there
// another writer's text it had not put back in place yet. A file a live
// writer holds (its lock) is left to it. Removed only under its lock and
// while the name still leads to it, as the sweep of files.h does.
void take_in_left(const HeldFolder& dir, const std::string& name, std::size_t max, std::string& text,
                  const MergeText& merge) {
  const std::vector<std::string> found = dir.names([&](std::string_view n) { return left_name(n, name); });
  for (const std::string& left : found) {
    const UniqueFd fd(dir.open(left, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0 || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    struct stat st {}, now {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        ::fstatat(dir.fd(), left.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != st.st_dev ||
        now.st_ino != st.st_ino) {
      continue;
    }
    if (static_cast<std::size_t>(st.st_size) <= max) {
      std::optional<std::string> theirs = read_range(fd.get(), 0, static_cast<std::int64_t>(max) + 1);
      if (theirs && theirs->size() <= max) text = merge(*theirs);
    }
    ::unlinkat(dir.fd(), left.c_str(), 0);
  }
}

// Whether the file system says it cannot do the rename asked for.
bool cannot_exchange(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }

// Whether `fd` holds the file whose status is `st`.
bool same_file(int fd, const struct stat& st) {
  struct stat held {};
  return fd >= 0 && ::fstat(fd, &held) == 0 && held.st_dev == st.st_dev && held.st_ino == st.st_ino;
}

// How a text was put in place.
enum class Placed { kFailed, kAlone, kExchanged };

// Puts the temporary file `tmp` at `name`: exchanged with what is there, or
// made anew when nothing is, or renamed over it where exchanges are not
// to be had.
Placed place(const HeldFolder& dir, const std::string& tmp, const std::string& name) {
  if (rename_in(dir, tmp, name, RENAME_EXCHANGE)) return Placed::kExchanged;
  if (errno == ENOENT) {
    if (rename_in(dir, tmp, name, RENAME_NOREPLACE)) return Placed::kAlone;
    if (errno == EEXIST) return rename_in(dir, tmp, name, RENAME_EXCHANGE) ? Placed::kExchanged : Placed::kFailed;
  }
  if (cannot_exchange(errno)) return dir.rename(tmp, name) ? Placed::kAlone : Placed::kFailed;
  return Placed::kFailed;
}

}  // namespace

bool merged_write(const std::string& path, UniqueFd read, std::string text, std::size_t max, const MergeText& merge) {
  const HeldFolder dir(dir_part(path));
  if (!dir.held()) return false;
  const std::string name = file_part(path);
  const CommitSeam seam = g_seam.load();
  take_in_left(dir, name, max, text, merge);
  UniqueFd expected = std::move(read);  // the file whose whole content `text` holds
  std::vector<std::string> taken;       // what came back and was merged, kept until a text holding it is in place
  bool settled = false;
  for (int round = 0; round < kRounds && !settled; ++round) {
    std::string tmp;
    UniqueFd mine(create_unique_tmp(path, tmp, 0644));
    if (mine.get() < 0) return false;
    tmp = file_part(tmp);
    if (!write_all(mine.get(), text.data(), text.size()) || ::fsync(mine.get()) != 0) {
      const int err = errno;
      dir.remove(tmp);
      errno = err;
      return false;
    }
    if (seam != nullptr) seam(path, false);
    const Placed placed = place(dir, tmp, name);
    if (placed == Placed::kFailed) {
      const int err = errno;
      dir.remove(tmp);
      errno = err;
      return false;
    }
    if (seam != nullptr) seam(path, true);
    if (placed == Placed::kAlone) {
      settled = true;
      continue;
    }
    // What was in place is now at `tmp`: looked at before it is opened,
    // so that no link is followed and no pipe or device opened.
    struct stat st {};
    if (::fstatat(dir.fd(), tmp.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      settled = true;  // another writer's sweep took it in, to put it in place with its own text
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      // Someone's folder: back where it was, and the text is not written.
      const bool put_back = rename_in(dir, tmp, name, RENAME_EXCHANGE);
      const int err = put_back ? EISDIR : errno;
      if (put_back) dir.remove(tmp);
      errno = err;
      return false;
    }
    const UniqueFd back(S_ISREG(st.st_mode) ? dir.open(tmp, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY) : -1);
    if (back.get() < 0 || ::fstat(back.get(), &st) != 0 || same_file(expected.get(), st)) {
      // What the text was made from, or no regular file (replaced, as a
      // rename replaces it), or gone to a sweep.
      dir.remove(tmp);
      settled = true;
      continue;
    }
    // Another writer's text came in between.
    taken.push_back(tmp);
    if (static_cast<std::size_t>(st.st_size) <= max) {
      std::optional<std::string> theirs = read_range(back.get(), 0, static_cast<std::int64_t>(max) + 1);
      if (theirs && theirs->size() <= max) text = merge(*theirs);
    }
    expected = std::move(mine);  // in place now, held open so that no other file takes its number
  }
  if (settled) {
    for (const std::string& t : taken) dir.remove(t);
  }
  dir.sync();
  return true;
}

void set_merged_write_seam_for_testing(CommitSeam seam) { g_seam.store(seam); }

}  // namespace tamberlow::base
