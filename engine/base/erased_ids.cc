#include "engine/base/erased_ids.h"

#include "engine/base/fd_read.h"
#include "engine/base/files.h"
#include "engine/base/hash.h"
#include "engine/base/json_text.h"
#include "engine/base/line_reader.h"
#include "engine/base/log.h"
#include "engine/base/open_file.h"
#include "engine/base/path_identity.h"
#include "engine/base/time.h"

#include <atomic>
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace tamberlow::base {

namespace {

// The lock an erase holds for its whole run: a name no file has.
constexpr std::string_view kEraseLock = "/erase";

constexpr std::string_view kErasingKey = "erasing";
constexpr std::string_view kErasedKey = "erased";
constexpr std::string_view kKeptKey = "kept";

// The ids this process erased, by folder: its identity (folder_key), so
// that a folder put at the path of one erased from never counts as it.
struct Noted {
  std::mutex mu;
  std::set<std::pair<std::string, std::string>, std::less<>> ids;  // (folder key, id)
};

Noted& noted() {
  static Noted* n = new Noted;  // never destroyed: writers may run during exit
  return *n;
}

std::atomic<bool> g_any_noted{false};

void note_here(const std::string& dir, std::string_view id) {
  std::pair<std::string, std::string> key{folder_key(dir), std::string(id)};
  Noted& n = noted();
  std::lock_guard<std::mutex> hold(n.mu);
  n.ids.insert(std::move(key));
  g_any_noted = true;
}

void unnote_here(const std::string& dir, std::string_view id) {
  if (!g_any_noted.load(std::memory_order_acquire)) return;
  const std::pair<std::string, std::string> key{folder_key(dir), std::string(id)};
  Noted& n = noted();
  std::lock_guard<std::mutex> hold(n.mu);
  n.ids.erase(key);
}

// The folder's key when this process noted an id erased there.
std::optional<std::string> noted_folder(const std::string& dir) {
  if (!g_any_noted.load(std::memory_order_acquire)) return std::nullopt;
  std::string key = folder_key(dir);
  Noted& n = noted();
  std::lock_guard<std::mutex> hold(n.mu);
  auto it = n.ids.lower_bound(std::make_pair(key, std::string()));
  if (it == n.ids.end() || it->first != key) return std::nullopt;
  return key;
}

bool noted_in(const std::string& key, std::string_view id) {
  Noted& n = noted();
  std::lock_guard<std::mutex> hold(n.mu);
  return n.ids.contains(std::make_pair(key, std::string(id)));
}

// The file's key for an id: a digest, so the file names no erased id.
std::string key_of(std::string_view id) { return sha256_hex(id).substr(0, 32); }

std::string notes_path(const std::string& dir) {
  return dir.ends_with('/') ? dir + std::string(ERASED_NOTES_FILE) : dir + "/" + std::string(ERASED_NOTES_FILE);
}

// The longest line a note can be (one is under 64 bytes): a longer one is
// damage, passed over without being held.
constexpr std::size_t kNoteLineMax = 256;

// How far a notes file has been read, its notes, and where the next read
// goes on. The file is only appended to, so what was read stays true.
struct ReadNotes {
  long long mtime_ns = 0;
  LineCursor cursor;
  std::shared_ptr<const ErasedNotes> notes;
};
struct NotesMemo {
  std::mutex mu;
  std::unordered_map<std::string, ReadNotes> by_file;  // by the file's device and inode
};
constexpr std::size_t kNotesMemoCap = 256;

NotesMemo& notes_memo() {
  static NotesMemo* m = new NotesMemo;  // never destroyed: writers may run during exit
  return *m;
}

// Applies one whole line; false when it is no record (damage).
bool apply_note(std::string_view line, ErasedNotes& notes) {
  if (line.empty()) return true;
  const std::optional<Json> rec = parse_json(line);
  if (!rec || !rec->is_object()) return false;
  for (const auto& [name, state] : {std::pair{kErasingKey, ErasedNotes::kErasing},
                                    std::pair{kErasedKey, ErasedNotes::kErased}, std::pair{kKeptKey, ErasedNotes::kKept}}) {
    const Json* key = find(*rec, name);
    if (key != nullptr && key->is_string()) notes.by_key[key->get<std::string>()] = state;
  }
  return true;
}

// The bytes a read passed over as damage.
struct Damage {
  off_t first = -1;
  long long bytes = 0;
  void add(off_t from, off_t to) {
    if (first < 0) first = from;
    bytes += to - from;
  }
};

// Reads the notes file from where `at` stopped up to `end`, into `notes`.
// Whole lines only; a line over kNoteLineMax or one that is no record is
// damage. False when the file could not be read.
bool read_on(int fd, ReadNotes& at, off_t end, ErasedNotes& notes, Damage& damage) {
  return read_lines(
      fd, end, kNoteLineMax, at.cursor,
      [&](std::string_view line, std::int64_t from) {
        if (!apply_note(line, notes)) damage.add(from, from + static_cast<off_t>(line.size()) + 1);
      },
      [&](const PassedOver::Span& s) { damage.add(s.from, s.to); }, /*at_end=*/false);
}

// The notes of `dir` as its file holds them; null when it has none. Only
// what was appended since the last read is read, a chunk at a time: a
// damaged file (a line of gigabytes) costs neither memory nor a second
// read, and is said once in the log.
std::shared_ptr<const ErasedNotes> read_notes(const std::string& dir) {
  // One read, whatever spelling of the folder a writer asks with.
  const std::string path = notes_path(canonical_dir(dir));
  const UniqueFd fd(open_file(path, O_RDONLY | O_NONBLOCK));
  if (fd.get() < 0) return nullptr;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || st.st_size == 0) return nullptr;
  if (!S_ISREG(st.st_mode)) {
    log_once(path + " is not a regular file: the ids erased from " + dir + " are not read from it");
    return nullptr;
  }
  const long long mtime_ns = nanoseconds_of(st.st_mtim);
  // The very file opened: two folders exchanged never share its notes.
  const std::string key = fmt::format("{}:{}", st.st_dev, st.st_ino);
  NotesMemo& m = notes_memo();
  ReadNotes at;
  {
    std::lock_guard<std::mutex> hold(m.mu);
    auto it = m.by_file.find(key);
    if (it != m.by_file.end()) {
      if (it->second.cursor.at == st.st_size && it->second.mtime_ns == mtime_ns) return it->second.notes;
      if (it->second.cursor.at < st.st_size) at = it->second;  // appended to since: read on
    }
  }
  auto notes = at.notes ? std::make_shared<ErasedNotes>(*at.notes) : std::make_shared<ErasedNotes>();
  Damage damage;
  // As far as the file went when measured: a line appended since changes
  // the measure, and the next reader reads it.
  if (!read_on(fd.get(), at, st.st_size, *notes, damage)) return nullptr;
  at.mtime_ns = mtime_ns;
  at.notes = notes;
  if (damage.first >= 0) {
    log_line(fmt::format("{} is damaged: {} bytes from byte {} on hold no erase note and are passed over; the notes "
                         "before and after them still count",
                         path, damage.bytes, damage.first));
  }
  std::lock_guard<std::mutex> hold(m.mu);
  if (m.by_file.size() >= kNotesMemoCap) m.by_file.clear();
  m.by_file.insert_or_assign(key, std::move(at));
  return notes;
}

// Appends one line of the notes file, durably; false when it failed.
bool append_note(const std::string& dir, std::string_view state, std::string_view id) {
  Json rec = Json::object();
  rec[std::string(state)] = key_of(id);
  const std::string path = notes_path(dir);
  errno = 0;
  if (!append_locked(path, dump_spaced(rec, NonAscii::kKeep) + "\n")) return false;
  sync_appended(path);
  return true;
}

}  // namespace

EraseNote::EraseNote(const std::string& dir, std::string_view id) : dir_(dir), id_(id), lock_(dir, kEraseLock) {
  note_here(dir_, id_);
  if (!append_note(dir_, kErasingKey, id_)) {
    const int err = errno == 0 ? EIO : errno;
    unnote_here(dir_, id_);
    throw std::system_error(err, std::generic_category(), "cannot write " + notes_path(dir_));
  }
}

void EraseNote::done() {
  done_ = true;
  // The log no longer holds the entry, so the erase stands whatever
  // happens here; without this line other processes stop keeping the id
  // out once this erase lets go of its lock.
  if (!append_note(dir_, kErasedKey, id_)) log_line("cannot note an erase as done in " + notes_path(dir_));
}

EraseNote::~EraseNote() {
  if (!done_) unnote_here(dir_, id_);
}

void unnote_erased(const std::string& dir, std::string_view id) {
  unnote_here(dir, id);
  const std::shared_ptr<const ErasedNotes> notes = read_notes(dir);
  if (!notes || !ErasedIds(dir, std::nullopt, notes).contains(id)) return;
  if (!append_note(dir, kKeptKey, id)) {
    throw std::system_error(errno == 0 ? EIO : errno, std::generic_category(), "cannot write " + notes_path(dir));
  }
}

ErasedIds::ErasedIds(std::string dir, std::optional<std::string> noted_as, std::shared_ptr<const ErasedNotes> notes)
    : dir_(std::move(dir)), noted_as_(std::move(noted_as)), notes_(std::move(notes)) {}

bool ErasedIds::contains(std::string_view id) const {
  if (noted_as_ && noted_in(*noted_as_, id)) return true;
  if (!notes_) return false;
  auto it = notes_->by_key.find(key_of(id));
  if (it == notes_->by_key.end()) return false;
  switch (it->second) {
    case ErasedNotes::kErased: return true;
    case ErasedNotes::kKept: return false;
    case ErasedNotes::kErasing: break;
  }
  if (!erasing_) erasing_ = lock_is_held(dir_, kEraseLock);
  return *erasing_;
}

ErasedIds erased_in(const std::string& dir) {
  std::optional<std::string> noted_as = noted_folder(dir);
  std::shared_ptr<const ErasedNotes> notes = read_notes(dir);
  return ErasedIds(dir, std::move(noted_as), std::move(notes));
}

bool was_erased(const std::string& dir, std::string_view id) { return erased_in(dir).contains(id); }

}  // namespace tamberlow::base
