#include "engine/base/line_rewrite.h"

#include "engine/base/fd_read.h"
#include "engine/base/files.h"
#include "engine/base/open_file.h"
#include "engine/base/path_locks.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace tamberlow::base {

namespace {

// Reads of a file that was replaced meanwhile before the edit is done
// under the lock from the start.
constexpr int kUnlockedTries = 3;

[[noreturn]] void throw_io(const char* action, const std::string& path, int err) {
  throw std::system_error(err == 0 ? EIO : err, std::generic_category(), std::string(action) + " " + path);
}

// An open file, closed when it goes out of scope.
struct OpenFile {
  int fd = -1;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens `path` for reading; false when it does not exist.
bool open_existing(const std::string& path, OpenFile& f, struct stat& st) {
  f.fd = open_file(path, O_RDONLY);
  if (f.fd < 0) {
    if (errno == ENOENT) return false;
    throw_io("cannot open", path, errno);
  }
  if (::fstat(f.fd, &st) != 0) throw_io("cannot examine", path, errno);
  return true;
}

std::string read_bytes(const OpenFile& f, const std::string& path, long long from, long long to) {
  errno = 0;
  std::optional<std::string> bytes = read_range(f.fd, from, to);
  if (!bytes) throw_io("cannot read", path, errno);
  return std::move(*bytes);
}

// The edit of a run of lines: the text to write and whether it differs from
// what was read.
struct Edited {
  std::string text;
  bool changed = false;
};

// Edits the lines of `bytes` into `out`. With `whole_only`, a last piece
// without "\n" is left alone (it may be a line still being appended) and
// the count of bytes consumed says where it starts.
std::size_t edit_lines(std::string_view bytes, const LineEditor& edit, bool whole_only, Edited& out) {
  std::size_t pos = 0;
  out.text.reserve(out.text.size() + bytes.size());
  while (pos < bytes.size()) {
    std::size_t nl = bytes.find('\n', pos);
    if (nl == std::string_view::npos) {
      if (whole_only) break;
      nl = bytes.size();
      out.changed = true;  // gains its "\n"
    }
    std::string_view line = bytes.substr(pos, nl - pos);
    LineEdit e = edit(line);
    switch (e.kind) {
      case LineEdit::kKeep:
        out.text.append(line);
        out.text.push_back('\n');
        break;
      case LineEdit::kDrop:
        out.changed = true;
        break;
      case LineEdit::kReplace:
        out.changed = out.changed || e.text != line;
        out.text += e.text;
        out.text.push_back('\n');
        break;
    }
    pos = nl + 1;
  }
  return std::min(pos, bytes.size());
}

// Edits the lines read from the start of the file: the bytes, whether a
// last piece without "\n" is to be left alone, the result; returns the
// count of bytes consumed.
using PrefixEditor = std::function<std::size_t(std::string_view bytes, bool whole_only, Edited& out)>;

// rewrite_lines with the edit of the lines read first given by `prefix`
// and that of the lines appended meanwhile by `appended`.
RewriteResult rewrite_with(const std::string& path, const PrefixEditor& prefix, const LineEditor& appended) {
  for (int attempt = 0;; ++attempt) {
    // Unlocked: the lines whole when read, edited, and when that changed
    // anything, written and synced ahead.
    Edited done;
    bool seen = false;
    dev_t dev = 0;
    ino_t ino = 0;
    long long consumed = 0;
    std::uint64_t mark = 0;  // the file's prefix mark at `consumed`
    std::optional<StagedWrite> staged;
    bool ahead = false;  // `done` is in the temporary file
    if (attempt < kUnlockedTries) {
      OpenFile f;
      struct stat st {};
      if (open_existing(path, f, st)) {
        // Made before the read: a writer that removes lines for good (a
        // hard erase) and replaces the file after it waits for this copy
        // to go, and never leaves one of what it removed.
        staged.emplace(path);
        seen = true;
        dev = st.st_dev;
        ino = st.st_ino;
        const std::string bytes = read_bytes(f, path, 0, static_cast<long long>(st.st_size));
        consumed = static_cast<long long>(prefix(bytes, /*whole_only=*/true, done));
        mark = prefix_mark(std::string_view(bytes).substr(0, static_cast<std::size_t>(consumed)));
      }
      if (done.changed) {
        staged->append(done.text);
        staged->sync();
        ahead = true;
      }
    }

    // Locked: the lines appended since (or, after too many replacements,
    // the whole file), then the replacement.
    PathLock lock(path);
    OpenFile f;
    struct stat st {};
    if (!open_existing(path, f, st)) {
      if (seen) continue;  // removed meanwhile
      return RewriteResult::kMissing;
    }
    // Replaced meanwhile, what was edited is gone: a replacement can have
    // the old inode and be no shorter, so the bytes edited are checked too.
    if (seen && (st.st_dev != dev || st.st_ino != ino || static_cast<long long>(st.st_size) < consumed ||
                 prefix_mark(f.fd, consumed) != mark)) {
      continue;
    }
    const std::string tail = read_bytes(f, path, consumed, static_cast<long long>(st.st_size));
    Edited rest;
    if (seen) {
      edit_lines(tail, appended, /*whole_only=*/false, rest);
    } else {
      prefix(tail, /*whole_only=*/false, rest);
    }
    if (!done.changed && !rest.changed) return RewriteResult::kUnchanged;
    if (!staged) staged.emplace(path);
    if (!ahead) staged->append(done.text);
    staged->append(rest.text);
    staged->commit();
    return RewriteResult::kRewritten;
  }
}

}  // namespace

RewriteResult rewrite_lines(const std::string& path, const LineEditor& edit) {
  return rewrite_with(
      path, [&](std::string_view bytes, bool whole_only, Edited& out) { return edit_lines(bytes, edit, whole_only, out); },
      edit);
}

RewriteResult fold_lines(const std::string& path, LineFold& fold) {
  const PrefixEditor gather = [&](std::string_view bytes, bool whole_only, Edited& out) {
    fold.start();
    Edited kept;
    const std::size_t consumed = edit_lines(
        bytes, [&](std::string_view line) { return fold.take(line) ? LineEdit::drop() : LineEdit::keep(); },
        whole_only, kept);
    out.text = fold.head();
    out.text += kept.text;
    out.changed = out.text != bytes.substr(0, consumed);
    return consumed;
  };
  return rewrite_with(path, gather, [](std::string_view) { return LineEdit::keep(); });
}

}  // namespace tamberlow::base
