// Reading a file of lines (JSON Lines) a chunk at a time, in memory bounded
// by the longest line its writers write, whatever the file holds.
//
// Every writer of a file of records writes lines of a bounded length; a
// longer line is damage, no record: bytes of another file, a write gone
// wrong, a run of zeros left by a crash. A reader that held such a line
// whole would need as much memory as the line is long, and the time to
// read it, on every read of the file. Here the file is read a chunk at a
// time, and a line longer than the bound is passed over as it is read,
// never held: the reader gets every other line, and where the lines passed
// over lie, so that it can say so once in the log (say_passed_over) and a
// rewrite can keep their bytes as they stood (copy_kept).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlow::base {

// The bound of the files of records (the entries log, the event ledger): a
// record is made from one request (at most 4,000,000 bytes) or one model
// answer, and a few fields of the system's own, so none comes near it.
inline constexpr std::size_t RECORD_LINE_MAX = std::size_t{16} << 20;

// The lines a read passed over, in file order.
struct PassedOver {
  struct Span {
    std::size_t text_at;     // where it stood in the text read (read_lines_text)
    std::int64_t from, to;   // its bytes in the file
    bool ended;              // whether they end with the line's "\n"
    bool operator==(const Span&) const = default;
  };
  std::vector<Span> spans;

  bool empty() const { return spans.empty(); }
};

// How far a file that is only appended to has been read, for a reader that
// goes on from there later.
struct LineCursor {
  std::int64_t at = 0;         // the bytes before it are read
  std::int64_t line_from = 0;  // where the line not ended at `at` begins (`at` when every line read ended)
  std::string pending;         // that line's bytes so far, unless it is being passed over
  bool passing = false;        // that line is longer than the bound
};

// Called with each whole line (without its "\n") and the offset of its
// first byte.
using LineFn = std::function<void(std::string_view line, std::int64_t from)>;
// Called with each line passed over, once it ended (or the file did).
using PassedFn = std::function<void(const PassedOver::Span& span)>;

// Reads the bytes [cur.at, to) of `fd` a chunk at a time, handing each line
// that ends there to `line`, or to `passed` when it is longer than
// `max_line` bytes. With `at_end`, the file ends at `to`: a line longer
// than the bound that has not ended is passed over up to `to`; a shorter
// one stays in the cursor. False on a read error (errno set); the cursor
// then stands where the bytes read so far left it. The file position of
// `fd` may move.
bool read_lines(int fd, std::int64_t to, std::size_t max_line, LineCursor& cur, const LineFn& line,
                const PassedFn& passed, bool at_end = true);

// The lines of the bytes [from, to) of a file, as one text.
struct LinesText {
  // The lines held, each with its "\n", then the bytes of a line not ended
  // at `to` (one being written), if any.
  std::string text;
  // Just after the last line ended or passed over: where a reader that
  // reads on later goes on.
  std::int64_t whole_end = 0;
  PassedOver passed;
};

// read_lines of [from, to) of `fd` into one text: `from` is at the start of
// a line, or, with `passing`, inside a line known to be longer than the
// bound (line_start_before), whose rest is passed over. False on a read
// error (errno set).
bool read_lines_text(int fd, std::int64_t from, std::int64_t to, std::size_t max_line, LinesText& out,
                     bool passing = false);

// Where the line that holds the byte before `at` begins: `at` itself when
// a "\n" ends the byte before it (or `at` is 0). It is looked for at most
// `max_line` + 1 bytes back: -1 when that line began further back, so it is
// longer than the bound. -2 on a read error (errno set).
std::int64_t line_start_before(int fd, std::int64_t at, std::size_t max_line);

// Hands `line` every line of the bytes [from, to) of `fd` (`from` at the
// start of a line), the last one too when it has no "\n", and notes in
// `passed` those longer than `max_line` that it passed over. False on a
// read error (errno set).
bool each_line(int fd, std::int64_t from, std::int64_t to, std::size_t max_line, const LineFn& line,
               PassedOver& passed);

// each_line of the whole of the regular file at `path`, the lines passed
// over said in the log (say_passed_over, as lines longer than any
// `what`). False when it cannot be opened or read (errno set).
bool each_line_of(const std::string& path, std::size_t max_line, std::string_view what, const LineFn& line);

// Where a rewrite of a file's whole lines stops in it: before a last line
// not ended, held or passed over (either may still be being written).
std::int64_t whole_lines_end(const LinesText& read);

// Hands `write` the text `text` with, at each span's place, the bytes the
// span names copied from `fd` a chunk at a time, and a "\n" after a span
// that has none: a rewrite keeps a line too long to read as it stood. The
// holes among those bytes (the zeros a crash or a truncate leaves, which
// take no room on disk) are never read: `hole` gets each one's length, for
// the writer to leave a hole as long (StagedWrite::append_hole), so a copy
// takes the time of the bytes on disk, not of the zeros a hole reads as.
// False on a read error, or when the file no longer holds the bytes
// (errno set). The file position of `fd` may move.
bool copy_kept(int fd, std::string_view text, const std::vector<PassedOver::Span>& spans,
               const std::function<void(std::string_view bytes)>& write,
               const std::function<void(std::int64_t length)>& hole);

// Says in the log that `path` holds lines too long to be `what` (a record,
// an event), and that they are passed over: once for each place where the
// first of them begins, however often the file is read or read on.
void say_passed_over(const std::string& path, const PassedOver& passed, std::string_view what);

// Whether the open file `fd` of `size` bytes ends in the middle of a line
// (a writer stopped before its "\n", killed in the middle of a write);
// false when it cannot be read.
bool ends_cut(int fd, std::int64_t size);
// Whether the line it ends in is worth saying: no longer than a record (a
// longer one is damage every reader says, say_passed_over).
bool cut_line_to_say(int fd, std::int64_t size);
// Says in the log that `path`, of `size` bytes, ended in a line cut short,
// which counts as no record and is now ended: said by the one writer that
// ends it, once.
void say_cut_line(const std::string& path, std::int64_t size);

}  // namespace tamberlow::base
