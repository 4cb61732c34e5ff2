// Helpers shared by the files of the entry store; not part of its interface.
#pragma once

#include "engine/base/files.h"
#include "engine/base/json_scan.h"
#include "engine/base/line_reader.h"
#include "engine/base/value.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>
#include <sys/stat.h>
#include <string>
#include <string_view>

namespace tamberlow::entry_vault::internal {

// File names inside a memory directory.
inline constexpr std::string_view kEntriesLog = "memory.jsonl";
inline constexpr std::string_view kUsesFile = "uses.jsonl";
inline constexpr std::string_view kAssocFile = "assoc.jsonl";
inline constexpr std::string_view kCoreFile = "core.md";
inline constexpr std::string_view kViewFile = "memory.md";

// Keys of the side records of the entries log.
inline constexpr std::string_view kInvalidateKey = "invalidate";
inline constexpr std::string_view kPinKey = "pin";
inline constexpr std::string_view kSalienceKey = "set_salience";
inline constexpr std::string_view kFeedbackKey = "feedback";
inline constexpr std::string_view kSetKey = "set";
inline constexpr std::string_view kUseKey = "use";
inline constexpr std::string_view kCoKey = "co";

// The folder part of a path ("." when it has none).
std::string parent_dir(std::string_view path);

// std::system_error for `err` (an errno value) with the action and the path.
[[noreturn]] void throw_io(std::string_view action, const std::string& path, int err);

// A file open for reading, closed when it goes out of scope. Failures
// other than a missing file throw std::system_error naming the path.
class ReadFile {
 public:
  ReadFile() = default;
  ReadFile(const ReadFile&) = delete;
  ReadFile& operator=(const ReadFile&) = delete;
  // False when the file does not exist.
  bool open(const std::string& path);
  ~ReadFile();
  // The file's status now.
  struct stat status() const;
  // Up to `size` bytes from `offset` (fewer at the end of the file).
  std::string read(long long offset, long long size) const;
  // The lines of the bytes [from, to) as base::read_lines_text gives them
  // (`from` at the start of a line, or with `passing` inside a line too
  // long to be a record): a line too long to be a record is passed over
  // unread, and said once in the log.
  base::LinesText lines(long long from, long long to, bool passing = false) const;
  // The same lines each given to `line` as it is read, without the file's
  // text held whole (a uses file the older builds wrote holds hundreds of
  // megabytes). A line not ended by `to` goes to `unfinished` when given
  // (as lines() keeps it at the end of its text), else nowhere. The offset
  // just after the last whole line (LinesText::whole_end).
  long long each_line(long long from, long long to, const std::function<void(std::string_view)>& line,
                      bool passing = false, std::string* unfinished = nullptr) const;
  // The same, each line with the offset of its first byte.
  long long each_line_at(long long from, long long to, const base::LineFn& line) const;
  // base::line_start_before with the bound of a record: -1 when the line
  // that holds the byte before `at` is too long to be one.
  long long line_start(long long at) const;
  // Appends to `staged` the text of `read` (lines of this file) with the
  // lines it passed over copied from the file in their places, their holes
  // as holes (base::copy_kept).
  void write_kept(const base::LinesText& read, base::StagedWrite& staged) const;
  // base::prefix_mark of the file's first `size` bytes: whether a file found
  // later under the same inode is this one grown.
  std::uint64_t mark(long long size) const;

 private:
  int fd_ = -1;
  std::string path_;
};

// How far a reader that reads on from where it stopped has read a file
// that is only appended to between rewrites: the file (device, inode), the
// bytes read (always the end of a whole line, or of one passed over) and
// their prefix mark.
struct ReadProgress {
  dev_t dev = 0;
  ino_t ino = 0;
  long long offset = 0;
  std::uint64_t mark = 0;

  // Whether the open file is the one read, grown or not. A fold or an
  // erase writes the file anew, and the new file may have the old inode
  // and be no shorter.
  bool same_file(const ReadFile& f, const struct stat& st) const {
    return st.st_dev == dev && st.st_ino == ino && static_cast<long long>(st.st_size) >= offset &&
           (offset == 0 || f.mark(offset) == mark);
  }
  // Nothing read yet of the file (`d`, `i`).
  void restart(dev_t d, ino_t i) {
    dev = d;
    ino = i;
    offset = 0;
    mark = 0;
  }
  // Read up to `at`.
  void read_to(const ReadFile& f, long long at) {
    offset = at;
    mark = f.mark(at);
  }
};

// The lines of a whole file of records (ReadFile::lines); nullopt when it
// does not exist. Any other failure throws.
std::optional<std::string> read_lines_if_exists(const std::string& path);

// The bytes of a file from `offset` to its end, widened to start at a line
// boundary: a size can be measured while a line is being written (the size
// grows page by page), and the reader of the bytes before it may then have
// seen only part of that line, so the whole line is kept. Its lines as
// ReadFile::lines gives them: a line too long to be a record is passed over
// unread, the part of it before `offset` not looked for. Empty for a
// missing file measured as empty; nullopt when the file is now shorter than
// `offset`. Read errors throw std::system_error. With `end`, also the offset
// just after the bytes returned; with `status`, the status of the file read
// (left as it is when there is none); with `mark` and `end_mark`, the
// file's prefix marks at `offset` and at the end of the bytes returned (see
// ReadFile::mark; left as they are when the file is missing or shorter).
std::optional<std::string> read_from(const std::string& path, long long offset, long long* end = nullptr,
                                     struct stat* status = nullptr, std::uint64_t* mark = nullptr,
                                     std::uint64_t* end_mark = nullptr);

// The lines of read_from's text that hold more than blanks, as
// for_each_line gives them, each handed to `line` as it streams from the
// file instead of held as one text: an older build's co-use file holds
// hundreds of megabytes. False, with no line read, where read_from gives
// nullopt, and where `offset` is past 0 and the file's prefix mark there is
// not `from_mark` (a file written anew since a reader stopped at
// `offset`). `end` and `end_mark` as read_from sets them.
bool each_line_from(const std::string& path, long long offset, std::optional<std::uint64_t> from_mark,
                    const std::function<void(std::string_view)>& line, long long* end = nullptr,
                    std::uint64_t* end_mark = nullptr);

// One JSON line in the log style (", ", ": ", non-ASCII kept), ended by
// "\n". Throws std::invalid_argument when the value holds a number that is
// not finite: it would be written as a token no reader accepts.
std::string encode_line(const base::Json& record);

// Appends one encoded line under the path's lock, creating the folder.
// Memory entries and side records are synced to disk (after the lock is
// let go, see base::sync_appended); use and co-use lines, written on every
// prompt and only counted, are not (a kill cannot lose them, a power cut can
// lose the last few).
void append_line(const std::string& path, std::string_view line, base::Sync sync = base::Sync::kData);
// The same with the lines made under the lock, where a hard erase's rewrite
// of the file cannot come between the making and the append; nothing is
// written when `lines` gives nullopt or "". True when written.
bool append_line(const std::string& path, const std::function<std::optional<std::string>()>& lines,
                 base::Sync sync = base::Sync::kData);
// append_line for an entries log: the append is noted for the writing
// thread's OwnLogWrites.
bool append_log_lines(const std::string& jp, const std::function<std::optional<std::string>()>& lines);

// One write to an entries log, made under the log's lock, for the writing
// thread's OwnLogWrites (entry_vault.h): the log is stamped before the
// write, and the watch told what the write left. Nothing on a thread
// without a watch.
class WatchedWrite {
 public:
  explicit WatchedWrite(const std::string& jp);
  WatchedWrite(const WatchedWrite&) = delete;
  WatchedWrite& operator=(const WatchedWrite&) = delete;
  // After an append of `bytes`.
  void appended(std::size_t bytes);
  // After a rewrite put the file `committed` (its status) in the log's place.
  void replaced(const struct stat& committed);

 private:
  OwnLogWrites* watch_;
  const std::string& jp_;
  LogStamp before_;
};

// The entry with the persisted fields first, in their fixed order, then the
// other keys in theirs; runtime keys (leading "_") dropped. A field kept
// aside as malformed (MALFORMED_KEY) is written back as it was stored,
// unless the entry holds the field again.
base::Json persisted_form(const base::Json& entry);

// Moves the value of `field` of a loaded version aside when it is not
// usable (malformed_field), logging it once per id and field; a usable
// value takes the place of one kept aside. For every field a record sets.
void check_field(base::Json& version, const std::string& field);
// check_field for every field a malformed value may be in.
void check_fields(base::Json& version);

// Whether a record with an "id" is a field record ({"id", "set": {...}}, no
// "text") rather than an entry version.
bool is_field_record(const base::Json& rec);

// The non-empty text under `key`, or nullptr.
const std::string* text_at(const base::Json& obj, std::string_view key);

// A line taken as base::parse_json takes it, without building it: its span
// when it is a JSON object, else nullopt. The uses and co-use files gain a
// line per memory shown on every prompt, and are read on every prompt.
std::optional<base::JsonSpan> object_line(std::string_view line);
// text_at for an object span: the non-empty text of its last member named
// `key`, or nullopt.
std::optional<std::string> text_member(const base::JsonSpan& obj, std::string_view key);

// Whether a version has been retired: it carries a "valid_to" that is set.
bool retired(const base::Json& version);

// The first day that still counts as recent, as "YYYY-MM-DD".
std::string recent_cutoff_day();

// Printable ASCII without a quote or an escape: a JSON text's inside that a
// parse reads as it stands. Eight bytes at a time: an older build's files
// hold millions of such texts.
bool plain_text(std::string_view text);

// Whether a line holds nothing but blanks: readers pass over such lines.
inline bool blank_line(std::string_view line) { return line.find_first_not_of(" \t\r\f\v") == std::string_view::npos; }

// Calls `fn` with every non-blank line of `data`.
template <typename Fn>
void for_each_line(std::string_view data, Fn&& fn) {
  std::size_t start = 0;
  while (start < data.size()) {
    std::size_t nl = data.find('\n', start);
    if (nl == std::string_view::npos) nl = data.size();
    std::string_view line = data.substr(start, nl - start);
    start = nl + 1;
    if (blank_line(line)) continue;
    fn(line);
  }
}

// Brings a reader of the whole lines of the file at `path` up to date:
// `forget()` when the file is missing or was written anew since `read` (its
// lines are then read again from the start), then `line(text)` for each
// whole line appended since. A line still being written waits for the next
// call. Read errors throw std::system_error.
template <typename Forget, typename Line>
void read_appended_lines(ReadProgress& read, const std::string& path, Forget&& forget, Line&& line) {
  ReadFile f;
  if (!f.open(path)) {
    read.restart(0, 0);
    forget();
    return;
  }
  const struct stat st = f.status();
  const auto size = static_cast<long long>(st.st_size);
  if (!read.same_file(f, st)) {
    read.restart(st.st_dev, st.st_ino);
    forget();
  }
  if (size == read.offset) return;
  read.read_to(f, f.each_line(read.offset, size, line));
}

// A file's device, inode, size, modification and change time, read through
// the open file, with its prefix mark at its size; a missing file keeps the
// defaults.
void ident_into(const std::string& path, long long& dev, long long& ino, long long& size, long long& mtime_ns,
                long long& ctime_ns, std::uint64_t& mark);

// A log text this long is parsed on a few threads at once, one run of whole
// lines each; the records are then folded in log order on one thread, so
// the versions come out as a one-thread read gives them.
inline constexpr std::size_t PARALLEL_PARSE_BYTES = std::size_t{1} << 20;
inline constexpr std::size_t PARALLEL_PARSE_PARTS = 4;

// The entry versions of a log text with their side records folded in, as
// load_entries gives them but without the uses; a text of
// `parallel_from_bytes` or more is parsed on a few threads.
std::vector<std::shared_ptr<base::Json>> fold_versions(std::string_view data,
                                                       std::size_t parallel_from_bytes = PARALLEL_PARSE_BYTES);

}  // namespace tamberlow::entry_vault::internal
