// The sessions ledger: whole-line appends and a reader that keeps the parsed
// ledger of each file and reads only what was appended since.
//
// The live capture reads the ledger on every turn, and the ledger of a long
// project holds many thousand records, so a plain read per turn would cost
// more than the turn. The memo is keyed by base::file_key (the file's
// folder by its device and inode, and its name) and checked by the file's
// identity (device and inode), its size and the bytes just before the point
// it has read to: a file that was replaced, truncated, or truncated and
// then grown again is read afresh from its start. It is read a chunk at a
// time (base/line_reader.h): a line longer than any record (a hole a crash
// left) is passed over unread and said once in the log.
#include "engine/base/fd_read.h"
#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/base/line_reader.h"
#include "engine/base/open_file.h"
#include "engine/base/path_identity.h"
#include "engine/base/path_locks.h"
#include "engine/inhouse/_history_sweep/history_sweep.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace tamberlow::history_sweep {
namespace {

// Bytes before the parsed point compared on every read.
constexpr std::size_t kCheckBytes = 64;
// Ledgers remembered at once; past that the memo starts over.
constexpr std::size_t kMaxMemos = 256;

struct LedgerMemo {
  std::mutex mu;
  bool valid = false;
  dev_t dev = 0;
  ino_t ino = 0;
  base::LineCursor cur;       // how far it was read, and the line not ended there
  std::string check;          // the bytes before cur.at
  Json map = Json::object();  // session -> latest record of the lines ended
};

std::mutex g_memos_mu;
std::map<std::string, std::shared_ptr<LedgerMemo>>& memos() {
  static auto* m = new std::map<std::string, std::shared_ptr<LedgerMemo>>();
  return *m;
}

std::shared_ptr<LedgerMemo> memo_for(const std::string& path) {
  std::lock_guard<std::mutex> hold(g_memos_mu);
  auto& all = memos();
  const std::string key = base::file_key(path);
  auto it = all.find(key);
  if (it != all.end()) return it->second;
  if (all.size() >= kMaxMemos) all.clear();
  auto memo = std::make_shared<LedgerMemo>();
  all.emplace(key, memo);
  return memo;
}

// Takes one ledger line into the map: the latest record of its session
// replaces the earlier one in that session's place.
void take_line(std::string_view line, Json& map) {
  std::size_t b = line.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return;
  std::optional<Json> rec = base::parse_json(line);
  if (!rec || !rec->is_object()) return;
  const Json* sid = base::find(*rec, "session");
  if (sid == nullptr || !sid->is_string()) return;
  map[sid->get<std::string>()] = std::move(*rec);
}

using Fd = base::UniqueFd;

[[noreturn]] void throw_errno(int err, const std::string& what) {
  throw std::system_error(err, std::system_category(), what);
}

// Brings the memo up to the file's current complete lines and returns the
// unterminated tail (normally empty). Holds memo.mu.
std::string refresh(LedgerMemo& memo, const std::string& path) {
  Fd fd(base::open_file(path, O_RDONLY | O_NONBLOCK));
  if (fd.get() < 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) {
      memo.valid = false;
      memo.map = Json::object();
      memo.cur = {};
      memo.check.clear();
      return "";
    }
    throw_errno(err, "cannot read the sessions ledger " + path);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw_errno(errno, "cannot read the sessions ledger " + path);
  if (S_ISDIR(st.st_mode)) throw_errno(EISDIR, "cannot read the sessions ledger " + path);
  if (!S_ISREG(st.st_mode)) throw_errno(EINVAL, "the sessions ledger is not a regular file: " + path);
  const std::int64_t size = st.st_size;

  bool keep = memo.valid && memo.dev == st.st_dev && memo.ino == st.st_ino && size >= memo.cur.at;
  if (keep && !memo.check.empty()) {
    const auto at = memo.cur.at - static_cast<std::int64_t>(memo.check.size());
    std::optional<std::string> now = base::read_range(fd.get(), at, memo.cur.at);
    if (!now) throw_errno(errno ? errno : EIO, "cannot read the sessions ledger " + path);
    keep = *now == memo.check;
  }
  if (!keep) {
    memo.map = Json::object();
    memo.cur = {};
    memo.check.clear();
  }
  memo.dev = st.st_dev;
  memo.ino = st.st_ino;
  // A read that fails part way leaves the memo for the next one to start
  // over.
  memo.valid = false;
  if (size > memo.cur.at) {
    base::PassedOver passed;
    errno = 0;
    const bool read = base::read_lines(
        fd.get(), size, base::RECORD_LINE_MAX, memo.cur,
        [&](std::string_view line, std::int64_t) { take_line(line, memo.map); },
        [&](const base::PassedOver::Span& s) { passed.spans.push_back(s); }, /*at_end=*/false);
    // One not ended yet is too long already.
    if (memo.cur.passing) passed.spans.push_back({0, memo.cur.line_from, memo.cur.at, false});
    base::say_passed_over(path, passed, "record");
    if (!read) throw_errno(errno ? errno : EIO, "cannot read the sessions ledger " + path);
    const std::int64_t check_from = std::max<std::int64_t>(memo.cur.at - static_cast<std::int64_t>(kCheckBytes), 0);
    std::optional<std::string> check = base::read_range(fd.get(), check_from, memo.cur.at);
    if (!check) throw_errno(errno ? errno : EIO, "cannot read the sessions ledger " + path);
    memo.check = std::move(*check);
  }
  memo.valid = true;
  return memo.cur.passing ? std::string() : memo.cur.pending;
}

}  // namespace

std::int64_t record_bytes(const Json& record, std::string_view key) {
  const Json* v = base::find(record, key);
  if (v == nullptr || !base::truthy(*v)) return 0;
  std::optional<long long> n = base::to_int(*v);
  if (!n) throw std::invalid_argument("sessions ledger: " + std::string(key) + " is not a whole number: " + base::value_text(*v));
  return *n;
}

std::string session_id_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  return std::string(dot == std::string_view::npos ? name : name.substr(0, dot));
}

std::string _sessions_ledger_path(const std::string& dir) { return dir + "/" + std::string(SESSIONS_LEDGER_FILE); }

void _ledger_append(const std::string& dir, const Json& record) {
  std::string line = base::dump_spaced(record, base::NonAscii::kKeep);
  line += '\n';
  const std::string path = _sessions_ledger_path(dir);
  {
    // The folder first: its lock is in it (base/path_locks.h).
    errno = 0;
    if (!base::make_dirs(dir)) throw_errno(errno ? errno : EIO, "cannot create " + dir);
    base::PathLock lock(path);
    errno = 0;
    if (!base::append_locked(path, line)) throw_errno(errno ? errno : EIO, "cannot append to " + path);
  }
  // A session recorded as captured is never swept again, so its record must
  // outlive a power cut as the memories it produced do.
  base::sync_appended(path);
}

Json _read_sessions_ledger(const std::string& dir) {
  const std::string path = _sessions_ledger_path(dir);
  std::shared_ptr<LedgerMemo> memo = memo_for(path);
  std::lock_guard<std::mutex> hold(memo->mu);
  const std::string tail = refresh(*memo, path);
  Json out = memo->map;
  take_line(tail, out);
  return out;
}

Json _latest_session_record(const std::string& dir, const std::string& session_id) {
  const std::string path = _sessions_ledger_path(dir);
  std::shared_ptr<LedgerMemo> memo = memo_for(path);
  std::lock_guard<std::mutex> hold(memo->mu);
  const std::string tail = refresh(*memo, path);
  if (!tail.empty()) {
    Json last = Json::object();
    take_line(tail, last);
    if (auto it = last.find(session_id); it != last.end()) return *it;
  }
  auto it = memo->map.find(session_id);
  return it == memo->map.end() ? Json::object() : *it;
}

}  // namespace tamberlow::history_sweep
