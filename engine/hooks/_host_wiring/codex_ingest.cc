#include "engine/base/fd_read.h"
#include "engine/base/files.h"
#include "engine/base/log.h"
#include "engine/base/json_text.h"
#include "engine/base/path_norm.h"
#include "engine/base/text.h"
#include "engine/hooks/_host_wiring/host_file.h"
#include "engine/hooks/_host_wiring/host_wiring.h"
#include "engine/hooks/_socket_shim/request.h"
#include "engine/hooks/_statedir/statedir.h"

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tamberlow::host_wiring {

namespace {

namespace ss = socket_shim;

constexpr std::string_view kCursorsFile = "codex-capture-cursors.json";
constexpr std::string_view kChannel = "codex";
constexpr std::string_view kLogPrefix = "rollout-";
constexpr std::string_view kLogSuffix = ".jsonl";
// Reads of a log's first line, until its "\n".
constexpr std::int64_t kHeadChunk = 65536;

struct LogFile {
  std::string path;
  struct timespec mtime {};
};

bool listed_name(const char* name) { return name[0] != '.'; }

bool log_name(std::string_view name) {
  return name.size() >= kLogPrefix.size() + kLogSuffix.size() && base::starts_with(name, kLogPrefix) &&
         base::ends_with(name, kLogSuffix);
}

// Entries of one folder: sub-folders (links to folders included) and
// session logs with their modification times. Dot names are never matched.
void scan_folder(const std::string& dir, std::vector<std::string>* subdirs, std::vector<LogFile>* logs) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  const int dfd = ::dirfd(d);
  while (const dirent* e = ::readdir(d)) {
    if (!listed_name(e->d_name)) continue;
    const bool maybe_dir = e->d_type == DT_DIR || e->d_type == DT_LNK || e->d_type == DT_UNKNOWN;
    const bool is_log = logs != nullptr && log_name(e->d_name);
    if (!is_log && !(subdirs != nullptr && maybe_dir)) continue;
    struct stat st {};
    if (::fstatat(dfd, e->d_name, &st, 0) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (subdirs != nullptr) subdirs->push_back(dir + "/" + e->d_name);
    } else if (is_log && S_ISREG(st.st_mode)) {
      logs->push_back(LogFile{dir + "/" + e->d_name, st.st_mtim});
    }
  }
  ::closedir(d);
}

// sessions/*/*/*/rollout-*.jsonl, then sessions/*/*/rollout-*.jsonl; the
// CODEX_RECENT_FILES most recently modified, oldest first.
std::vector<LogFile> recent_logs(const std::string& sessions) {
  std::vector<LogFile> deep, shallow;
  std::vector<std::string> level1;
  scan_folder(sessions, &level1, nullptr);
  for (const std::string& d1 : level1) {
    std::vector<std::string> level2;
    scan_folder(d1, &level2, nullptr);
    for (const std::string& d2 : level2) {
      std::vector<std::string> level3;
      scan_folder(d2, &level3, &shallow);
      for (const std::string& d3 : level3) scan_folder(d3, nullptr, &deep);
    }
  }
  deep.insert(deep.end(), shallow.begin(), shallow.end());
  std::stable_sort(deep.begin(), deep.end(), [](const LogFile& a, const LogFile& b) {
    return a.mtime.tv_sec != b.mtime.tv_sec ? a.mtime.tv_sec < b.mtime.tv_sec : a.mtime.tv_nsec < b.mtime.tv_nsec;
  });
  if (deep.size() > CODEX_RECENT_FILES) deep.erase(deep.begin(), deep.end() - CODEX_RECENT_FILES);
  return deep;
}

// The cursor map as stored, and the file's bytes (nullopt when unreadable).
// A cursor file that is not an object counts as none; offsets that are not
// whole non-negative numbers count as none when read.
struct Cursors {
  Json map = Json::object();
  std::optional<std::string> bytes;
};

Cursors load_cursors(const std::string& path) {
  Cursors c;
  c.bytes = base::read_file(path);
  if (!c.bytes) return c;
  std::optional<Json> v = base::parse_json(base::sanitize_utf8(*c.bytes));
  if (v && v->is_object()) c.map = std::move(*v);
  return c;
}

std::int64_t cursor_of(const Json& cursors, const std::string& path) {
  const Json* v = base::find(cursors, path);
  if (v == nullptr || !v->is_number_integer()) return 0;
  const std::int64_t off = v->get<std::int64_t>();
  return off < 0 ? 0 : off;
}

// A log line as an object; nullopt for lines that are not JSON or not
// objects (the host's format may grow; such lines carry nothing we read).
std::optional<Json> line_object(std::string_view line) {
  std::optional<Json> v = base::parse_json(base::sanitize_utf8(line));
  if (!v || !v->is_object()) return std::nullopt;
  return v;
}

// "payload" as an object: absent, null, empty or of another kind is {}.
const Json& payload_of(const Json& rec) {
  static const Json kEmpty = Json::object();
  const Json* p = base::find(rec, "payload");
  return p != nullptr && p->is_object() ? *p : kEmpty;
}

// A text field: absent or null is "", a string as it is, any other value as
// its JSON text.
std::string field_text(const Json& obj, std::string_view key) {
  const Json* v = base::find(obj, key);
  if (v == nullptr || v->is_null()) return "";
  return v->is_string() ? v->get<std::string>() : base::dump_spaced(*v, base::NonAscii::kKeep);
}

bool is_type(const Json& obj, std::string_view type) {
  const Json* t = base::find(obj, "type");
  return t != nullptr && t->is_string() && t->get_ref<const std::string&>() == type;
}

struct Delta {
  std::vector<std::string> lines;
  std::string goal;
  bool has_goal = false;
};

// The text line of one log record, if it gives one.
void add_record(const Json& rec, Delta& out) {
  const Json& p = payload_of(rec);
  if (is_type(rec, "event_msg") && is_type(p, "user_message")) {
    const std::string msg = base::strip(field_text(p, "message"));
    if (msg.empty()) return;
    out.lines.push_back("user: " + msg);
    if (!out.has_goal) {
      out.goal = base::cp_head(msg, CODEX_GOAL_CHARS);
      out.has_goal = true;
    }
    return;
  }
  if (!is_type(rec, "response_item")) return;
  if (is_type(p, "message")) {
    if (field_text(p, "role") != "assistant") return;
    const Json* content = base::find(p, "content");
    if (content == nullptr || !content->is_array()) return;
    std::vector<std::string> texts;
    for (const Json& part : *content) {
      if (part.is_object()) texts.push_back(field_text(part, "text"));
    }
    const std::string text = base::strip(base::join(texts, " "));
    if (!text.empty()) out.lines.push_back("assistant: " + text);
    return;
  }
  if (is_type(p, "function_call") || is_type(p, "local_shell_call")) {
    std::string name = field_text(p, "name");
    if (name.empty()) name = p["type"].get<std::string>();
    out.lines.push_back("tool " + name + ": " + base::cp_head(field_text(p, "arguments"), CODEX_ARGS_CHARS));
  }
}

// The first line of a log, "\n" excluded (all of the file when it has none).
std::optional<std::string> first_line(int fd) {
  std::string head;
  for (std::int64_t at = 0;; at += kHeadChunk) {
    std::optional<std::string> chunk = base::read_range(fd, at, at + kHeadChunk);
    if (!chunk) return std::nullopt;
    const std::size_t nl = chunk->find('\n');
    head.append(*chunk, 0, nl);
    if (nl != std::string::npos || chunk->size() < static_cast<std::size_t>(kHeadChunk)) return head;
  }
}

// The session's folder as the header names it (the empty path is the
// working directory), links resolved.
std::string header_cwd(const Json& header) { return base::realpath_lenient(field_text(payload_of(header), "cwd")); }

enum class Step { kNext, kSend };

struct Seen {
  std::int64_t new_off = 0;
  Delta delta;
  std::string transcript;
};

// Reads one log from `off`. kNext with the cursor already set in `cursors`
// when there is nothing to send; kSend with the text to send otherwise.
Step read_log(const LogFile& log, std::int64_t off, const std::string& real_root, Json& cursors, Seen& seen) {
  struct stat st {};
  if (::stat(log.path.c_str(), &st) != 0) return Step::kNext;  // gone since the listing
  const std::int64_t size = st.st_size;
  if (size <= off) return Step::kNext;
  const int fd = ::open(log.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Step::kNext;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  std::optional<std::string> head = first_line(fd);
  if (!head) return Step::kNext;
  std::optional<Json> header = base::parse_json(base::sanitize_utf8(*head));
  if (!header) return Step::kNext;
  if (header->is_object() && is_type(*header, "session_meta") && header_cwd(*header) != real_root) {
    cursors[log.path] = size;
    return Step::kNext;
  }

  struct stat now {};
  if (::fstat(fd, &now) != 0) return Step::kNext;
  std::optional<std::string> tail = base::read_range(fd, off, std::max<std::int64_t>(now.st_size, off));
  if (!tail) return Step::kNext;
  // A last line the host is still writing waits for its "\n": reading it now
  // would lose it (it does not parse) and start the next run mid-record.
  const std::size_t last_nl = tail->rfind('\n');
  const std::size_t whole = last_nl == std::string::npos ? 0 : last_nl + 1;
  seen.new_off = off + static_cast<std::int64_t>(whole);
  std::string_view rest(tail->data(), whole);
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    if (std::optional<Json> rec = line_object(rest.substr(0, nl))) add_record(*rec, seen.delta);
    rest.remove_prefix(nl + 1);
  }
  seen.transcript = base::join(seen.delta.lines, "\n");
  if (base::cp_len(base::strip(seen.transcript)) < CODEX_MIN_TEXT) {
    cursors[log.path] = seen.new_off;
    return Step::kNext;
  }
  return Step::kSend;
}

// The extract request of a delta. One whose line would be longer than the
// daemon reads (a log left unread for long) keeps its newest text lines
// that fit, `cut` set; nullopt when not even the newest one does.
std::optional<Json> delta_request(const std::string& root, const Seen& seen, bool& cut) {
  Json req{{"op", "extract"}, {"ws", kChannel}, {"root", root}, {"transcript", seen.transcript}, {"goal", seen.delta.goal}};
  cut = false;
  if (ss::request_line(req).size() <= ss::REQUEST_CAP) return req;
  cut = true;
  req["transcript"] = "";
  // A text's escaped form is the sum of its parts': each line's (its
  // request_line without the quotes and "\n"), and 2 bytes per "\n" between.
  const std::size_t room = ss::REQUEST_CAP - std::min(ss::REQUEST_CAP, ss::request_line(req).size());
  const std::vector<std::string>& lines = seen.delta.lines;
  std::size_t used = 0;
  std::size_t first = lines.size();
  for (; first > 0; --first) {
    const std::size_t cost = ss::request_line(Json(lines[first - 1])).size() - 3 + (first < lines.size() ? 2 : 0);
    if (used + cost > room) break;
    used += cost;
  }
  if (first == lines.size()) return std::nullopt;
  req["transcript"] = base::join(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(first), lines.end()), "\n");
  return req;
}

}  // namespace

std::string _codex_cursors_path() { return _root_dir() + "/" + std::string(kCursorsFile); }

int codex_delta_ingest(const std::string& root) {
  if (flag(kChannel, "capture", "local") == "off") return 0;
  const std::vector<LogFile> logs = recent_logs(statedir::home_folder() + "/.codex/sessions");
  const std::string cursors_path = _codex_cursors_path();
  Cursors loaded = load_cursors(cursors_path);
  Json& cursors = loaded.map;
  const std::string real_root = base::realpath_lenient(root);

  int count = 0;
  for (const LogFile& log : logs) {
    Seen seen;
    if (read_log(log, cursor_of(cursors, log.path), real_root, cursors, seen) == Step::kNext) continue;
    std::string sp;
    try {
      sp = statedir::memory_sock(std::nullopt, root);
    } catch (const std::exception&) {
      break;
    }
    struct stat st {};
    if (sp.empty() || ::stat(sp.c_str(), &st) != 0) break;  // no daemon: a later run sends it
    // A delta the daemon cannot take is passed over, or every later run
    // would stop at it and no newer session would be sent.
    auto pass_over = [&] {
      base::logf("a Codex session delta too long for one request was passed over: {} up to byte {}", log.path,
                 seen.new_off);
      cursors[log.path] = seen.new_off;
    };
    bool cut = false;
    const std::optional<Json> req = delta_request(root, seen, cut);
    if (!req) {
      pass_over();
      continue;
    }
    if (cut) {
      base::logf("a Codex session delta too long for one request was cut to its newest lines: {} up to byte {}",
                 log.path, seen.new_off);
    }
    try {
      ss::send_only(sp, *req, CODEX_SEND_TIMEOUT_SEC);
    } catch (const ss::OsError&) {
      break;
    } catch (const ss::RequestError&) {
      pass_over();
      continue;
    }
    cursors[log.path] = seen.new_off;
    ++count;
  }

  internal::make_data_root();
  // Runs with nothing new are the common case after every turn; rewriting
  // (and syncing) the very same bytes would be most of their cost.
  const std::string text = base::dump_spaced(cursors, base::NonAscii::kEscape);
  if (loaded.bytes != text) internal::replace_file(cursors_path, text, false);
  return count;
}

int sync(std::string_view agent, const std::string& root) {
  const int n = agent == kChannel ? codex_delta_ingest(root) : 0;
  (void)refresh_inject(agent, root);
  return n;
}

}  // namespace tamberlow::host_wiring
