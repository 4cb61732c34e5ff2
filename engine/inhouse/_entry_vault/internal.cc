/*
 * Reads record files line by line, appends to them under a lock, and shapes the JSON records they
 * hold. ReadFile owns one descriptor, and its failed reads surface as std::system_error, while a
 * missing file is an ordinary result. Readers that continue from an earlier byte offset go through
 * range_from, which decides where reading can resume and takes the marks that tell whether the
 * bytes before it are still the same. Appends meet in append_noted, which builds the text while it
 * holds the path's lock. For records, check_field moves malformed values aside under
 * MALFORMED_KEY, and persisted_form puts them back under their own names for writing.
 */
#include "engine/inhouse/_entry_vault/internal.h"

#include "engine/base/fd_read.h"
#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/base/log.h"
#include "engine/base/open_file.h"
#include "engine/base/path_locks.h"
#include "engine/base/time.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"

#include <array>
#include <mutex>
#include <set>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <sys/stat.h>
#include <algorithm>
#include <stdexcept>
#include <system_error>
#include <unistd.h>

namespace tamberlow::entry_vault::internal {

namespace {

bool is_persisted_key(std::string_view key) {
  for (std::string_view k : PERSISTED_FIELDS) {
    if (k == key) return true;
  }
  return false;
}

// Descends into arrays and objects and stops at the first NaN or infinity, which JSON has no way
// to write. Integers, texts, booleans and null pass.
bool all_finite(const base::Json& v) {
  switch (v.type()) {
    case base::Json::value_t::number_float:
      return std::isfinite(v.get<double>());
    case base::Json::value_t::array:
    case base::Json::value_t::object:
      for (const auto& item : v) {
        if (!all_finite(item)) return false;
      }
      return true;
    default:
      return true;
  }
}

}  // namespace

// "a/b" gives "a", "/b" gives "/", and a bare "b" gives ".", so the result can always be used as a
// folder path.
std::string parent_dir(std::string_view path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// Several callers set errno to 0 before a base call, which may fail without setting it. Such a 0
// becomes EIO here, since an exception carrying code 0 would read as success.
void throw_io(std::string_view action, const std::string& path, int err) {
  throw std::system_error(err == 0 ? EIO : err, std::generic_category(),
                          std::string(action) + " " + path);
}

// Only ENOENT counts as missing and returns false; a file that exists but cannot be opened throws.
// Open once per object: the destructor closes only the descriptor held last.
bool ReadFile::open(const std::string& path) {
  path_ = path;
  fd_ = base::open_file(path, O_RDONLY);
  if (fd_ >= 0) return true;
  if (errno == ENOENT) return false;
  throw_io("cannot open", path, errno);
}

ReadFile::~ReadFile() {
  if (fd_ >= 0) ::close(fd_);
}

struct stat ReadFile::status() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) throw_io("cannot examine", path_, errno);
  return st;
}

// Returns fewer bytes than asked when the file ends first: 100 asked with 30 left gives 30. A
// negative size reads nothing. pread leaves the descriptor's own position alone, so reads at
// different offsets do not disturb each other.
std::string ReadFile::read(long long offset, long long size) const {
  std::string out(static_cast<std::size_t>(std::max(size, 0LL)), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::pread(fd_, out.data() + got, out.size() - got, static_cast<off_t>(offset) + static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_io("cannot read", path_, errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

std::uint64_t ReadFile::mark(long long size) const { return base::prefix_mark(fd_, size); }

base::LinesText ReadFile::lines(long long from, long long to, bool passing) const {
  base::LinesText out;
  errno = 0;
  if (!base::read_lines_text(fd_, from, to, base::RECORD_LINE_MAX, out, passing)) throw_io("cannot read", path_, errno);
  base::say_passed_over(path_, out.passed, "record");
  return out;
}

namespace {

// Stretches passed over are gathered while reading and reported together once the whole range is
// read, so a failed read throws without that report. Text still pending at `to` is not given to
// `line`; it goes to `unfinished` if the caller asked for it.
long long read_each_line(int fd, const std::string& path, long long from, long long to, const base::LineFn& line,
                         bool passing, std::string* unfinished) {
  base::PassedOver passed;
  base::LineCursor cur{from, from, {}, passing};
  errno = 0;
  if (!base::read_lines(fd, to, base::RECORD_LINE_MAX, cur, line,
                        [&](const base::PassedOver::Span& s) { passed.spans.push_back(s); })) {
    throw_io("cannot read", path, errno);
  }
  base::say_passed_over(path, passed, "record");
  if (unfinished != nullptr) *unfinished = std::move(cur.pending);
  return cur.line_from;
}

}  // namespace

long long ReadFile::each_line(long long from, long long to, const std::function<void(std::string_view)>& line,
                             bool passing, std::string* unfinished) const {
  return read_each_line(
      fd_, path_, from, to, [&](std::string_view l, std::int64_t) { line(l); }, passing, unfinished);
}

// Unlike each_line, takes `from` as not being inside an overlong line, and drops an unfinished
// last line without handing it out.
long long ReadFile::each_line_at(long long from, long long to, const base::LineFn& line) const {
  return read_each_line(fd_, path_, from, to, line, false, nullptr);
}

// Only -2 means a read error. Any other negative result is passed on, and range_from takes it to
// mean that `at` lies inside a line too long to be a record.
long long ReadFile::line_start(long long at) const {
  errno = 0;
  const std::int64_t start = base::line_start_before(fd_, at, base::RECORD_LINE_MAX);
  if (start == -2) throw_io("cannot read", path_, errno);
  return start;
}

// Copies the bytes `read` kept and stages a hole for the spans it passed over, so those are never
// loaded into memory as text.
void ReadFile::write_kept(const base::LinesText& read, base::StagedWrite& staged) const {
  errno = 0;
  if (!base::copy_kept(
          fd_, read.text, read.passed.spans, [&](std::string_view bytes) { staged.append(bytes); },
          [&](std::int64_t length) { staged.append_hole(length); })) {
    throw_io("cannot read", path_, errno);
  }
}

// The size is taken once, before reading, so bytes appended meanwhile are left for a later read.
std::optional<std::string> read_lines_if_exists(const std::string& path) {
  ReadFile f;
  if (!f.open(path)) return std::nullopt;
  return std::move(f.lines(0, static_cast<long long>(f.status().st_size)).text);
}

namespace {

// Where read_from reads: the open file's bytes [from, to), `from` inside a
// line too long to be a record when `passing`.
struct FromRange {
  long long from = 0, to = 0;
  bool passing = false;
};

// read_from's measures of the file open in `f` (nullopt when it is
// missing): the range it reads, or nullopt in it when there is none to
// read.
std::optional<std::optional<FromRange>> range_from(ReadFile& f, const std::string& path, long long offset,
                                                   long long* end, struct stat* status, std::uint64_t* mark,
                                                   std::uint64_t* end_mark) {
  const long long from = std::max(offset, 0LL);
  // Set before the open, so that a missing file reports an end of 0.
  if (end != nullptr) *end = 0;
  if (!f.open(path)) return std::nullopt;
  const struct stat st = f.status();
  if (status != nullptr) *status = st;
  const long long size = static_cast<long long>(st.st_size);
  if (end != nullptr) *end = size;
  // The file is shorter than what was already read, so the offset no longer fits it. The explicit
  // empty inner optional matters: a bare std::nullopt would tell the caller that the file is
  // missing. `end` and `status` are set by now, the marks are not.
  if (size < from) return std::optional<FromRange>();
  if (mark != nullptr) *mark = f.mark(from);
  if (end_mark != nullptr) *end_mark = f.mark(size);
  // Back up to the start of the line that holds the byte before `from`. A
  // reader that stopped at the end of a whole line, as readers almost always
  // do, finds a newline there and reads nothing before it. One that stopped
  // inside a line too long to be a record passes over the rest of it.
  const long long start = f.line_start(from);
  return std::optional<FromRange>(start < 0 ? FromRange{from, size, true} : FromRange{start, size, false});
}

}  // namespace

// nullopt means the offset cannot be continued from: offset 500 in a file of 300 bytes, or any
// positive offset in a missing file. A missing file read from 0 is simply empty text.
std::optional<std::string> read_from(const std::string& path, long long offset, long long* end, struct stat* status,
                                     std::uint64_t* mark, std::uint64_t* end_mark) {
  ReadFile f;
  const auto range = range_from(f, path, offset, end, status, mark, end_mark);
  if (!range) return offset <= 0 ? std::optional<std::string>(std::string()) : std::nullopt;
  if (!*range) return std::nullopt;
  return f.lines((*range)->from, (*range)->to, (*range)->passing).text;
}

// False means the caller's offset is no longer good, and it is returned before `line` has been
// called at all. Blank lines are skipped.
bool each_line_from(const std::string& path, long long offset, std::optional<std::uint64_t> from_mark,
                    const std::function<void(std::string_view)>& line, long long* end, std::uint64_t* end_mark) {
  ReadFile f;
  std::uint64_t mark = 0;
  const auto range = range_from(f, path, offset, end, nullptr, &mark, end_mark);
  if (!range) return offset <= 0;
  // The mark covers the bytes before `offset`; a different one shows they changed even though the
  // file is still long enough. At offset 0 there is nothing before to compare.
  if (!*range || (from_mark && offset > 0 && mark != *from_mark)) return false;
  const auto held = [&](std::string_view l) {
    if (!blank_line(l)) line(l);
  };
  std::string unfinished;
  (void)f.each_line((*range)->from, (*range)->to, held, (*range)->passing, &unfinished);
  // A last line without its newline is handed out too. `end` already counts its bytes, so a next
  // call from there backs up to that line's start and hands it out again, with whatever was added
  // to it.
  held(unfinished);
  return true;
}

// Throws before any text is made, so a record with such a number never reaches a file.
std::string encode_line(const base::Json& record) {
  if (!all_finite(record)) throw std::invalid_argument("record holds a number that is not finite");
  std::string line = base::dump_spaced(record, base::NonAscii::kKeep);
  line += '\n';
  return line;
}

void append_line(const std::string& path, std::string_view line, base::Sync sync) {
  append_line(path, [line]() -> std::optional<std::string> { return std::string(line); }, sync);
}

namespace {

bool append_noted(const std::string& path, const std::function<std::optional<std::string>()>& lines, base::Sync sync,
                  bool entries_log) {
  {
    // Made before its lock is taken, so that the lock is the folder's own,
    // which other processes hold too (base/path_locks.h).
    const std::string dir = parent_dir(path);
    errno = 0;
    if (!base::make_dirs(dir)) throw_io("cannot create", dir, errno);
    base::PathLock lock(path);
    // Called under the lock, so that what it reads of the file still holds, among those who take
    // this lock, when its text is appended. No text, or an empty one, leaves the file untouched
    // and returns false.
    const std::optional<std::string> text = lines();
    if (!text || text->empty()) return false;
    // Set up before the append and told the size only after it succeeds; a throwing append skips
    // that call.
    std::optional<WatchedWrite> watched;
    if (entries_log) watched.emplace(path);
    errno = 0;
    if (!base::append_locked(path, *text)) throw_io("cannot append to", path, errno);
    if (watched) watched->appended(text->size());
  }
  // Done after the lock is released, so other appenders need not wait for the disk.
  if (sync == base::Sync::kData) base::sync_appended(path);
  return true;
}

}  // namespace

bool append_line(const std::string& path, const std::function<std::optional<std::string>()>& lines, base::Sync sync) {
  return append_noted(path, lines, sync, false);
}

bool append_log_lines(const std::string& jp, const std::function<std::optional<std::string>()>& lines) {
  return append_noted(jp, lines, base::Sync::kData, true);
}

// A value set aside as malformed is written under its own name again, unless the entry now has a
// value for that field, which wins. Other keys are carried over, except those beginning with "_",
// which stay in memory only.
base::Json persisted_form(const base::Json& entry) {
  base::Json out = base::Json::object();
  const base::Json* aside = base::find(entry, MALFORMED_KEY);
  for (std::string_view key : PERSISTED_FIELDS) {
    auto it = entry.find(key);
    if (it != entry.end()) {
      out[std::string(key)] = *it;
    } else if (const base::Json* stored = aside != nullptr ? base::find(*aside, key) : nullptr) {
      out[std::string(key)] = *stored;
    }
  }
  for (auto it = entry.begin(); it != entry.end(); ++it) {
    const std::string& key = it.key();
    if (key.starts_with('_') || is_persisted_key(key)) continue;
    out[key] = it.value();
  }
  return out;
}

namespace {

// Logs one malformed field of a version, once per id and field.
void log_once(const base::Json& version, const std::string& field, const std::string& why) {
  static std::mutex mu;
  static auto* logged = new std::set<std::pair<std::string, std::string>>;
  const base::Json* id = base::find(version, "id");
  const std::string id_text = id != nullptr && id->is_string() ? id->get<std::string>() : std::string("?");
  {
    std::lock_guard<std::mutex> hold(mu);
    // Bounds the memory used. After clearing, pairs already logged may be logged once more.
    if (logged->size() >= 100000) logged->clear();
    if (!logged->emplace(id_text, field).second) return;
  }
  base::log_line("memory " + id_text + ": " + why + "; read as if it had no " + field + " until it is mended");
}

}  // namespace

// An absent field changes nothing, not even a value set aside for it earlier. A good value drops
// the one set aside, and the holder with it once empty. A malformed value moves from the version
// into the holder.
void check_field(base::Json& version, const std::string& field) {
  auto it = version.find(field);
  if (it == version.end()) return;
  auto aside = version.find(MALFORMED_KEY);
  std::optional<std::string> why = malformed_field(field, *it);
  if (!why) {
    if (aside != version.end() && aside->is_object()) {
      aside->erase(field);
      if (aside->empty()) version.erase(aside);
    }
    return;
  }
  log_once(version, field, *why);
  // Moved out before the erase destroys it. The insertion below may invalidate iterators, so
  // neither `it` nor `aside` may be used past this point.
  base::Json value = std::move(*it);
  version.erase(it);
  base::Json& kept = version[std::string(MALFORMED_KEY)];
  if (!kept.is_object()) kept = base::Json::object();
  kept[field] = std::move(value);
}

void check_fields(base::Json& version) {
  for (std::string_view field : MALFORMED_FIELDS) check_field(version, std::string(field));
}

// A `text` member rules a record out whatever its value, even null.
bool is_field_record(const base::Json& rec) {
  auto it = rec.find(kSetKey);
  return it != rec.end() && it->is_object() && !rec.contains("text");
}

// Gives nullptr for an empty text as for a missing one. The pointer leads into `obj` and lasts
// only until that member is changed or removed.
const std::string* text_at(const base::Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return nullptr;
  const std::string& s = it->get_ref<const std::string&>();
  return s.empty() ? nullptr : &s;
}

std::optional<base::JsonSpan> object_line(std::string_view line) {
  std::optional<base::JsonSpan> root = base::json_root(line);
  if (!root || root->kind != base::JsonKind::kObject) return std::nullopt;
  return root;
}

// Keeps text_at's rule for spans of unparsed lines: an empty text counts as none.
std::optional<std::string> text_member(const base::JsonSpan& obj, std::string_view key) {
  const std::optional<base::JsonSpan> v = base::json_member(obj, key);
  if (!v || v->kind != base::JsonKind::kString) return std::nullopt;
  std::string text = base::json_string(*v);
  if (text.empty()) return std::nullopt;
  return text;
}

bool retired(const base::Json& version) {
  auto it = version.find("valid_to");
  return it != version.end() && base::truthy(*it);
}

// Today is one of the days counted, hence the minus one: were RECENT_USE_DAYS 7, on the 10th the
// cutoff would be the 4th, and the 4th to the 10th are seven days. The first ten characters are
// the date alone.
std::string recent_cutoff_day() {
  double cutoff = base::now_unix() - (RECENT_USE_DAYS - 1) * base::kSecondsPerDay;
  return base::iso_from_unix(cutoff, false).substr(0, 10);
}

void ident_into(const std::string& path, long long& dev, long long& ino, long long& size, long long& mtime_ns,
                long long& ctime_ns, std::uint64_t& mark) {
  ReadFile f;
  try {
    if (!f.open(path)) return;  // a missing file keeps the defaults
    const struct stat st = f.status();
    dev = static_cast<long long>(st.st_dev);
    ino = static_cast<long long>(st.st_ino);
    size = static_cast<long long>(st.st_size);
    mtime_ns = base::nanoseconds_of(st.st_mtim);
    ctime_ns = base::nanoseconds_of(st.st_ctim);
    // Taken over the size just recorded, so the two agree even if the file grows in between.
    mark = f.mark(size);
  } catch (const std::system_error&) {
    // Unreadable now: an identity that matches no other, so the next read
    // meets the error itself.
    dev = ino = 0;
    // The times may already be set when the mark fails; a size no file can have sets this identity
    // apart without them.
    size = -2;
    mark = 0;
  }
}

}  // namespace tamberlow::entry_vault::internal
