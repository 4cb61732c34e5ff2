// Rewriting a line file whole (JSON Lines) while other threads and
// processes append to it.
//
// Appenders and rewriters of one file share its path lock (base::PathLock):
// a line appended between a rewrite's read and its rename would otherwise
// vanish with the old file. Editing every line of a large file under that
// lock would make each append wait for the whole edit and the sync of the
// whole file, so the edit runs on the file as it stood, without the lock,
// and its result is written and synced to a temporary file
// (base::StagedWrite, made before the file is read) before the lock is taken; under the lock only the
// lines appended since are edited and added, and the temporary file is
// synced and renamed over the file. A file replaced meanwhile (another file
// at the path, or one shorter than what was read) is edited again from its
// start. Every step is taken in the folder the path led to when the rewrite
// began, held by a descriptor (base::FolderPin): a folder renamed or
// exchanged on the way meanwhile never makes a rewrite read one folder and
// rename into another.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tamberlow::base {

// What becomes of one line.
struct LineEdit {
  enum Kind { kKeep, kDrop, kReplace };
  Kind kind = kKeep;
  std::string text;  // the new line for kReplace, without "\n"

  static LineEdit keep() { return {}; }
  static LineEdit drop() { return {kDrop, {}}; }
  static LineEdit replace(std::string text) { return {kReplace, std::move(text)}; }
};

// Called once per line of the file, in file order, with the line without
// its "\n" (a last line without one included). It may be called on a
// thread's own snapshot that is then thrown away and edited again, so it
// must not count or collect anything. A line too long to be a record
// (base::RECORD_LINE_MAX, line_reader.h) is damage that no editor is given:
// it is never read whole, and LongLines says what becomes of it.
using LineEditor = std::function<LineEdit(std::string_view line)>;

// What becomes of the lines too long to be a record.
enum class LongLines {
  kKeep,  // they stay as they stood, their bytes copied a piece at a time
  kDrop,  // they go, as an editor drops every line it cannot read
};

enum class RewriteResult {
  kMissing,    // no file at the path: nothing written
  kUnchanged,  // every line kept as it is: nothing written
  kRewritten,  // the edited lines replaced the file
};

// Edits every line of the file at `path`. The kept and replaced lines are
// written in order, each ended by "\n"; a file left without lines is
// empty. Throws std::system_error when the file cannot be read or replaced
// (it is then as it was); an exception from `edit` passes through, the file
// unchanged.
RewriteResult rewrite_lines(const std::string& path, const LineEditor& edit, LongLines long_lines = LongLines::kKeep);
// rewrite_lines with an editor that keeps what the lines before a line
// said (in file order): `restart` is called before the first line of each
// pass over the file from its start, and the editor must forget there what
// it kept.
RewriteResult rewrite_lines(const std::string& path, const LineEditor& edit, const std::function<void()>& restart,
                            LongLines long_lines = LongLines::kKeep);

// A rewrite that gathers some lines of the file into lines written first (a
// roll-up of old records, say), under the same lock and with the same one
// rename as rewrite_lines. The gathering runs on the file as it stood;
// lines appended while the result is written are kept after it, as
// `appended` says. A file replaced meanwhile is gathered again from its start, so every
// attempt begins with `start`, which must forget what an earlier one took.
class LineFold {
 public:
  virtual ~LineFold() = default;
  virtual void start() = 0;
  // Called with each whole line of the file in order (without its "\n");
  // true when the line goes into the head (and leaves its place). A line
  // too long to be a record is not given, and keeps its place.
  virtual bool take(std::string_view line) = 0;
  // What becomes of a line `take` did not take, which keeps its place
  // after the head: itself, unless the fold writes it in a form that says
  // the same in fewer bytes.
  virtual LineEdit left(std::string_view line) {
    (void)line;
    return LineEdit::keep();
  }
  // The lines to write first, each ended by "\n"; called after the last
  // `take` of an attempt.
  virtual std::string head() = 0;
  // What becomes of a line appended while the head was written, which is
  // kept after it (after `head` of the attempt that commits); a fold whose
  // head leaves out what such a line needs may put it in front of the line.
  virtual LineEdit appended(std::string_view line) {
    (void)line;
    return LineEdit::keep();
  }
};

// Writes the head of `fold`, then the lines it did not take in their order.
// kUnchanged, writing nothing, when that is what the file already holds.
// Errors as rewrite_lines.
RewriteResult fold_lines(const std::string& path, LineFold& fold);

}  // namespace tamberlow::base
