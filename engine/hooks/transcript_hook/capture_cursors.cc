#include "engine/hooks/transcript_hook/capture_cursors.h"

#include "engine/base/fd_read.h"
#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/base/log.h"
#include "engine/base/own_file.h"
#include "engine/base/small_file.h"
#include "engine/base/text.h"
#include "engine/base/time.h"
#include "engine/hooks/_statedir/statedir.h"
#include "engine/hooks/transcript_hook/cursor_journal.h"
#include "engine/hooks/transcript_hook/transcript_file.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

namespace tamberlow::transcript_hook {

namespace {

constexpr mode_t kDataRootMode = 0700;

// A JSON number that is not a boolean.
std::optional<double> number_of(const Json* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

// The commit time a record carries, 0 when it has none: oldest first when
// the file is pruned. A hand-edited "at" that is not a number counts as none.
double at_or_zero(const Json& rec) { return number_of(base::find(rec, "at")).value_or(0.0); }

// A record's "size" when it is a whole JSON number (not 1.5, not "50000").
std::optional<long long> integer_size(const Json& rec) {
  const Json* v = base::find(rec, "size");
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) {
    auto u = v->get<unsigned long long>();
    if (u > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) return std::nullopt;
    return static_cast<long long>(u);
  }
  if (v->is_number_integer()) return v->get<long long>();
  return std::nullopt;
}

// Where the transcript text starts given its cursor record, or nothing when
// no text is due now (nothing new, or the last capture is too recent).
// `start` is the offset without a cursor.
std::optional<long long> start_after_cursor(const Json& rec, long long size, long long start) {
  // A record that is not an object, or whose "at" is not a number, is no
  // usable cursor: the transcript is treated as never captured.
  if (!rec.is_object()) return start;
  std::optional<long long> last = integer_size(rec);
  if (!last || *last <= 0 || *last > size) return start;
  if (*last >= size) return std::nullopt;
  const Json* at = base::find(rec, "at");
  std::optional<double> at_sec = at == nullptr ? std::optional<double>(0.0) : number_of(at);
  if (!at_sec) return start;
  if (base::now_unix() - *at_sec < CAPTURE_MIN_INTERVAL_SEC) return std::nullopt;
  return std::max(start, std::max(0LL, *last - CURSOR_OVERLAP));
}

std::string parent_folder(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::optional<std::string> _cursor_file() {
  try {
    std::string root = statedir::TAMBERLOW_ROOT();
    if (root.empty()) return std::nullopt;
    if (root.back() != '/') root += '/';
    return root + CURSOR_FILE_NAME;
  } catch (...) {
    return std::nullopt;
  }
}

Json _load_cursors(const std::string& cf) {
  // A byte-order mark is not part of a JSON text, though the parser would
  // skip it.
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  // What becomes of a damaged file: the map is empty, so every transcript is
  // captured, and the commit replaces the file.
  constexpr std::string_view kThen = "each transcript counts as never captured until the next capture writes it anew";
  // A link is not read through: the next commit would copy what it leads
  // to into the cursors.
  std::optional<std::string> raw = base::read_small_file(
      cf, static_cast<std::size_t>(statedir::CAPTURE_CURSORS_FILE_MAX), "cursor file", kThen, base::AtLink::kRefuse);
  if (!raw) {
    base::say_unread(cf, errno, kThen);
    return Json::object();
  }
  std::optional<Json> doc;
  if (base::is_valid_utf8(*raw) && std::string_view(*raw).substr(0, kBom.size()) != kBom) doc = base::parse_json(*raw);
  if (!doc || !doc->is_object()) {
    base::log_once(cf + " is damaged: it holds no JSON object; " + std::string(kThen));
    return Json::object();
  }
  return std::move(*doc);
}

bool _save_cursors(const std::string& cf, Json cur) {
  if (cur.size() > CURSOR_LIMIT) {
    std::vector<std::pair<std::string, Json>> entries;
    entries.reserve(cur.size());
    for (auto& [key, rec] : cur.items()) entries.emplace_back(key, std::move(rec));
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return at_or_zero(a.second) < at_or_zero(b.second); });
    Json kept = Json::object();
    for (std::size_t i = entries.size() - CURSOR_LIMIT; i < entries.size(); ++i) {
      kept[entries[i].first] = std::move(entries[i].second);
    }
    cur = std::move(kept);
  }
  // Without the data root every commit would be lost and each turn would
  // re-send the last TAIL_CAP bytes; it holds the daemon socket, so only the
  // user may enter it.
  base::make_dirs(parent_folder(cf), kDataRootMode);
  // Each writer writes its own file and renames it over the old one, so no
  // reader ever sees a torn file (which would read as empty and re-send every
  // transcript).
  return base::atomic_write(cf, base::dump_spaced(cur, base::NonAscii::kEscape), base::TmpName::kUnique);
}

Tail _tail(const std::string& path, long long cap) {
  std::optional<TranscriptFile> file = TranscriptFile::open(path);
  if (!file) return {};
  const long long size = file->size();
  long long start = std::max(0LL, size - cap);

  Json cursors = Json::object();
  if (std::optional<std::string> cf = _cursor_file(); cf && !cf->empty()) {
    cursors = _load_cursors(*cf);
    apply_journal(*cf, cursors);
  }
  if (const Json* rec = base::find(cursors, path); rec != nullptr && base::truthy(*rec)) {
    std::optional<long long> due = start_after_cursor(*rec, size, start);
    if (!due) return {};
    start = *due;
  }

  std::optional<std::string> text = file->read_text(start, size - start);
  if (!text) return {};
  return {std::move(*text), size};
}

void _commit_cursor(const std::string& path, std::optional<long long> size, const HandedTo* to) {
  if (!size) return;
  std::optional<std::string> cf = _cursor_file();
  if (!cf || cf->empty()) return;
  // Hook runs are separate processes: the side lock spans the read, the
  // change and the rename, so two runs cannot each rename a map that lacks
  // the other's cursor. A run that cannot get it in time (a holder stopped
  // or stuck) appends its cursor to the journal, which the next holder
  // takes in (cursor_journal.h). Where no lock can be had at all (a folder
  // that cannot hold it, a link or a pipe at its name) or the journal takes
  // nothing, the commit still goes ahead, as it did before there was a
  // lock: the turn was handed over, and a cursor lost to a run at the same
  // moment only offers that run's text again.
  base::make_dirs(parent_folder(*cf), kDataRootMode);
  const std::string lock_path = *cf + std::string(CURSOR_LOCK_SUFFIX);
  const base::UniqueFd lock(base::lock_own_file(lock_path, CURSOR_LOCK_WAIT_SEC));
  const int lock_err = lock.get() >= 0 ? 0 : errno;
  if (lock_err != 0 && lock_err != ENOENT) {
    base::log_once(base::own_file_problem(lock_path, lock_err) +
                   ": the capture cursors are written without their lock; remove it if no capture hook is running");
  }
  Json rec = Json::object();
  rec["size"] = *size;
  rec["at"] = static_cast<long long>(std::floor(base::now_unix()));
  if (to != nullptr) {
    rec["root"] = to->root;
    rec["ws"] = to->ws;
    if (to->folder) rec["folder"] = *to->folder;
  }
  if (lock_err == EWOULDBLOCK && append_to_journal(*cf, path, rec)) return;
  if (lock.get() >= 0) base::remove_stale_tmps(*cf);  // left by a run that was killed mid-write
  Json cur = _load_cursors(*cf);
  // The journal's files are removed only once the map that holds their
  // cursors is in place.
  const std::vector<std::string> folded = lock.get() >= 0 ? fold_journal(*cf, cur) : std::vector<std::string>();
  cur[path] = std::move(rec);
  if (_save_cursors(*cf, std::move(cur))) drop_folded(folded);
}

}  // namespace tamberlow::transcript_hook
