// Entry ids erased for good from a memory folder, for the writers that
// decided what to write from a read made before the erase, in this process
// or in another one.
//
// A prompt records uses of the entries it ranked from its cached copy, a
// consolidation pass retires or re-weighs entries it read minutes ago, an
// embedding is cached for an entry read before: written after the erase,
// each would name the erased id again. An erase notes the id before it
// rewrites any file (EraseNote), and every appender of a file that names
// entries asks, under the same lock as the erase's rewrite of that file,
// whether an id was erased (erased_in): an append either lands before the
// rewrite (which then removes it) or sees the note.
//
// This process sees its own notes at once, in memory. Every process sees
// them in the folder's notes file ERASED_NOTES_FILE, JSON Lines that are
// appended and never rewritten: {"erasing": key} when an erase begins,
// {"erased": key} once the entries log no longer holds the entry, and
// {"kept": key} when a client stores the id again; the last line about a
// key says how it stands. The key is a digest of the id, so that no file
// names an erased id. A process reads only what was appended since its
// last read, a chunk at a time: a line too long to be a note, or one that
// is no record, is damage, passed over without being held and said in the
// log, and the notes around it still count. An erase holds its folder's erase lock from before
// its first line to after its last, and "erasing" counts only while that
// lock is held: an erase whose process died before it was done (which
// leaves the entry in place, to be erased again) keeps nothing out.
#pragma once

#include "engine/base/path_locks.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tamberlow::base {

inline constexpr std::string_view ERASED_NOTES_FILE = ".erased";

// An erase of one id, from before its first rewrite to its end.
class EraseNote {
 public:
  // Takes the folder's erase lock (after its FolderLock, before any lock
  // of its files) and notes the id, in this process and in the notes file.
  // Throws std::system_error, noting nothing, when the file cannot be
  // written.
  EraseNote(const std::string& dir, std::string_view id);
  // The entries log no longer holds the entry: the id stays erased.
  void done();
  // Without done, the erase did not happen: the id is noted no more.
  ~EraseNote();
  EraseNote(const EraseNote&) = delete;
  EraseNote& operator=(const EraseNote&) = delete;

 private:
  std::string dir_, id_;
  PathLock lock_;
  bool done_ = false;
};

// A client stores the id again on purpose: it is erased no more.
void unnote_erased(const std::string& dir, std::string_view id);

// What the notes file of a folder says, per key; shared by readers.
struct ErasedNotes {
  enum State : char { kErasing, kErased, kKept };
  std::unordered_map<std::string, State> by_key;
};

// The ids erased from one folder, as its notes stand when it is made, for
// a writer about to append lines that name entries (one look at the notes
// file, one digest per id asked about when the file exists).
class ErasedIds {
 public:
  // `noted_as`: the folder's key among this process's own notes, when it
  // noted an id erased there.
  ErasedIds(std::string dir, std::optional<std::string> noted_as, std::shared_ptr<const ErasedNotes> notes);
  bool contains(std::string_view id) const;
  // No id erased: a writer of many ids need not ask about each one.
  bool none() const { return !noted_as_ && !notes_; }

 private:
  std::string dir_;
  std::optional<std::string> noted_as_;
  std::shared_ptr<const ErasedNotes> notes_;
  mutable std::optional<bool> erasing_;  // whether an erase holds the folder's erase lock
};

ErasedIds erased_in(const std::string& dir);

// erased_in(dir).contains(id).
bool was_erased(const std::string& dir, std::string_view id);

}  // namespace tamberlow::base
