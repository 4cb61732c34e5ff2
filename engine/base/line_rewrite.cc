#include "engine/base/line_rewrite.h"

#include "engine/base/fd_read.h"
#include "engine/base/files.h"
#include "engine/base/folder_pin.h"
#include "engine/base/line_reader.h"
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

// The lines of [from, to) of the file; a line too long to be a record is
// not read but kept where it stood (copy_kept).
LinesText read_bytes(const OpenFile& f, const std::string& path, long long from, long long to) {
  LinesText read;
  errno = 0;
  if (!read_lines_text(f.fd, from, to, RECORD_LINE_MAX, read)) throw_io("cannot read", path, errno);
  say_passed_over(path, read.passed, "record");
  return read;
}

// The edit of a run of lines: the text to write, the lines too long to
// read kept at their places in it, and whether it differs from what was
// read.
struct Edited {
  std::string text;
  std::vector<PassedOver::Span> kept;
  bool changed = false;
};

// Writes what was edited, with the lines kept unread copied from `fd`.
void stage(StagedWrite& staged, const OpenFile& f, const std::string& path, const Edited& e) {
  errno = 0;
  if (!copy_kept(
          f.fd, e.text, e.kept, [&](std::string_view bytes) { staged.append(bytes); },
          [&](std::int64_t length) { staged.append_hole(length); })) {
    throw_io("cannot read", path, errno);
  }
}

// How far an edit went: in the text read, and in the file.
struct Consumed {
  std::size_t text = 0;
  long long file = 0;
};

// Edits the lines of `in`, read from the offset `from`, into `out`; the
// lines passed over unread are kept where they stood or dropped, as
// `long_lines` says. With `whole_only`, a last line without "\n" is left
// alone (it may be a line still being appended) and what was consumed says
// where it starts.
Consumed edit_lines(const LinesText& in, long long from, const LineEditor& edit, LongLines long_lines, bool whole_only,
                    Edited& out) {
  const std::string_view bytes = in.text;
  const std::vector<PassedOver::Span>& spans = in.passed.spans;
  std::size_t next = 0;      // the first span not edited yet
  long long kept_bytes = 0;  // the bytes of the spans edited, kept or dropped
  // Keeps or drops the spans that stood at `pos`; false at one not ended
  // that is to be left alone.
  const auto keep_spans_at = [&](std::size_t pos) {
    for (; next < spans.size() && spans[next].text_at == pos; ++next) {
      const PassedOver::Span& s = spans[next];
      if (!s.ended && whole_only) return false;
      kept_bytes += s.to - s.from;
      if (long_lines == LongLines::kDrop) {
        out.changed = true;
        continue;
      }
      out.kept.push_back({out.text.size(), s.from, s.to, s.ended});
      out.changed = out.changed || !s.ended;  // gains its "\n"
    }
    return true;
  };
  std::size_t pos = 0;
  out.text.reserve(out.text.size() + bytes.size());
  while (keep_spans_at(pos) && pos < bytes.size()) {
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
  pos = std::min(pos, bytes.size());
  return {pos, from + static_cast<long long>(pos) + kept_bytes};
}

// Says that the file ended in a cut line, when `size` was set, as it goes.
struct CutLineSaid {
  const std::string& path;
  std::int64_t size = -1;
  ~CutLineSaid() {
    if (size >= 0) say_cut_line(path, size);
  }
};

// Edits the lines read (from the offset given) into the result and says
// how far it went; a last line without "\n" is left alone when told so.
using PrefixEditor = std::function<Consumed(const LinesText& in, long long from, bool whole_only, Edited& out)>;

// rewrite_lines with the edit of the lines read first given by `prefix`
// and that of the lines appended meanwhile by `appended` (and
// `long_lines`).
RewriteResult rewrite_with(const std::string& path, const PrefixEditor& prefix, const LineEditor& appended,
                           LongLines long_lines) {
  // The file is read, staged, locked and renamed in one folder: the one its
  // path leads to now, whatever it leads to meanwhile.
  const std::size_t slash = path.find_last_of('/');
  const FolderPin folder(slash == std::string::npos ? std::string(".") : path.substr(0, std::max<std::size_t>(slash, 1)));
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
        const LinesText read = read_bytes(f, path, 0, static_cast<long long>(st.st_size));
        const Consumed edited = prefix(read, 0, /*whole_only=*/true, done);
        consumed = edited.file;
        // Of the bytes read where it can, not of the file, which may have
        // changed since; the text read stands for the file only when no
        // line was passed over.
        mark = read.passed.empty() ? prefix_mark(std::string_view(read.text).substr(0, edited.text))
                                   : prefix_mark(f.fd, consumed);
        if (done.changed) {
          stage(*staged, f, path, done);
          staged->sync();
          ahead = true;
        }
      }
    }

    // Locked: the lines appended since (or, after too many replacements,
    // the whole file), then the replacement. A cut line ended here is said
    // once the lock is let go (the log may be a file rewritten here).
    CutLineSaid cut_said{path};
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
    const LinesText tail = read_bytes(f, path, consumed, static_cast<long long>(st.st_size));
    // Under the lock no writer is in the middle of a line: one the file
    // ends in was cut short, and is ended here.
    const bool cut = ends_cut(f.fd, static_cast<std::int64_t>(st.st_size)) &&
                     cut_line_to_say(f.fd, static_cast<std::int64_t>(st.st_size));
    Edited rest;
    if (seen) {
      edit_lines(tail, consumed, appended, long_lines, /*whole_only=*/false, rest);
    } else {
      prefix(tail, consumed, /*whole_only=*/false, rest);
    }
    if (!done.changed && !rest.changed) return RewriteResult::kUnchanged;
    if (!staged) staged.emplace(path);
    if (!ahead) stage(*staged, f, path, done);
    stage(*staged, f, path, rest);
    staged->commit();
    if (cut) cut_said.size = static_cast<std::int64_t>(st.st_size);
    return RewriteResult::kRewritten;
  }
}

}  // namespace

RewriteResult rewrite_lines(const std::string& path, const LineEditor& edit, LongLines long_lines) {
  return rewrite_lines(path, edit, [] {}, long_lines);
}

RewriteResult rewrite_lines(const std::string& path, const LineEditor& edit, const std::function<void()>& restart,
                            LongLines long_lines) {
  return rewrite_with(
      path,
      [&](const LinesText& in, long long from, bool whole_only, Edited& out) {
        restart();
        return edit_lines(in, from, edit, long_lines, whole_only, out);
      },
      edit, long_lines);
}

RewriteResult fold_lines(const std::string& path, LineFold& fold) {
  const PrefixEditor gather = [&](const LinesText& in, long long from, bool whole_only, Edited& out) {
    fold.start();
    Edited kept;
    const Consumed consumed = edit_lines(
        in, from, [&](std::string_view line) { return fold.take(line) ? LineEdit::drop() : fold.left(line); },
        LongLines::kKeep, whole_only, kept);
    out.text = fold.head();
    const std::size_t head = out.text.size();
    out.text += kept.text;
    out.changed = out.text != std::string_view(in.text).substr(0, consumed.text);
    // A line kept unread moves when lines before it went into the head.
    for (std::size_t i = 0; i < kept.kept.size(); ++i) {
      PassedOver::Span s = kept.kept[i];
      s.text_at += head;
      out.changed = out.changed || !s.ended || s.text_at != in.passed.spans[i].text_at;
      out.kept.push_back(s);
    }
    return consumed;
  };
  return rewrite_with(path, gather, [&](std::string_view line) { return fold.appended(line); }, LongLines::kKeep);
}

}  // namespace tamberlow::base
