// Reading host transcripts for the backfill: the messages of Claude Code and
// Codex CLI session logs, where complete lines end, which host wrote a file,
// and the model it names.
//
// A transcript line can carry megabytes of tool output the backfill never
// uses, so lines are checked with the span scanner and only the small parts
// that become messages are decoded.
#include "engine/base/fd_read.h"
#include "engine/base/json_scan.h"
#include "engine/base/json_text.h"
#include "engine/base/path_norm.h"
#include "engine/base/text.h"
#include "engine/inhouse/_history_sweep/history_sweep.h"

#include <cerrno>
#include <deque>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace tamberlow::history_sweep {
namespace {

// Bytes read from a transcript at a time.
constexpr std::size_t kReadBlock = 1 << 20;
// The first line of a file is read up to this many bytes to tell its host.
constexpr std::size_t kHeadLineCap = 4 << 20;
// Bytes of text after a "model" key that its value can occupy.
constexpr std::size_t kModelSlice = 512;

[[noreturn]] void throw_read_errno(int err, const std::string& what) {
  throw std::system_error(err, std::system_category(), what);
}

using Fd = base::UniqueFd;

int open_regular(const std::string& path, std::int64_t* size = nullptr) {
  return base::open_regular_file(path, size);
}

std::optional<std::string> string_member(const base::JsonSpan& obj, std::string_view key) {
  std::optional<base::JsonSpan> v = base::json_member(obj, key);
  if (!v || v->kind != base::JsonKind::kString) return std::nullopt;
  return base::json_string(*v);
}

std::optional<base::JsonSpan> object_member(const base::JsonSpan& obj, std::string_view key) {
  std::optional<base::JsonSpan> v = base::json_member(obj, key);
  if (!v || v->kind != base::JsonKind::kObject) return std::nullopt;
  return v;
}

// A value in the text form a tool call's input is shown in: a text as it
// is, anything else as JSON.
std::string input_text(const base::JsonSpan& v) {
  if (v.kind == base::JsonKind::kString) return base::json_string(v);
  return base::dump_spaced(base::json_value(v), base::NonAscii::kKeep);
}

SessionMessage tool_message(const std::string& name, const std::string& input, const std::string& ts) {
  return {"tool", name + ": " + base::cp_head(input, TOOL_INPUT_CHARS), ts, 0};
}

// A Claude Code line: {"type": "user"|"assistant", "message": {"role",
// "content": text or blocks}, "timestamp"}.
void claude_messages(const base::JsonSpan& root, const std::string& type, const std::string& ts,
                     std::vector<SessionMessage>& out) {
  if (std::optional<base::JsonSpan> meta = base::json_member(root, "isMeta");
      meta && meta->kind == base::JsonKind::kTrue) {
    return;  // the host's own notes, not the conversation
  }
  std::optional<base::JsonSpan> msg = object_member(root, "message");
  if (!msg) return;
  std::string role = string_member(*msg, "role").value_or(type);
  if (role != "user" && role != "assistant") role = type;
  std::optional<base::JsonSpan> content = base::json_member(*msg, "content");
  if (!content) return;

  if (content->kind == base::JsonKind::kString) {
    std::string text = base::strip(base::json_string(*content));
    if (!text.empty()) out.push_back({role, std::move(text), ts, 0});
    return;
  }
  if (content->kind != base::JsonKind::kArray) return;
  std::vector<std::string> texts;
  std::vector<SessionMessage> tools;
  base::json_elements(*content, [&](const base::JsonSpan& block) {
    if (block.kind != base::JsonKind::kObject) return;
    const std::string btype = string_member(block, "type").value_or("");
    if (btype == "text") {
      if (std::optional<std::string> t = string_member(block, "text")) texts.push_back(std::move(*t));
    } else if (btype == "tool_use") {
      const std::string name = string_member(block, "name").value_or("tool");
      std::optional<base::JsonSpan> input = base::json_member(block, "input");
      tools.push_back(tool_message(name, input ? input_text(*input) : "", ts));
    }
  });
  std::string text = base::strip(base::join(texts, "\n"));
  if (!text.empty()) out.push_back({role, std::move(text), ts, 0});
  for (SessionMessage& m : tools) out.push_back(std::move(m));
}

// A Codex CLI line: {"type": "event_msg"|"response_item", "payload": {...},
// "timestamp"}. The user's words come from the user_message events (the
// response items repeat them with the host's context around them), the
// assistant's from its message items.
void codex_messages(const base::JsonSpan& root, const std::string& type, const std::string& ts,
                    std::vector<SessionMessage>& out) {
  std::optional<base::JsonSpan> payload = object_member(root, "payload");
  if (!payload) return;
  const std::string ptype = string_member(*payload, "type").value_or("");
  if (type == "event_msg") {
    if (ptype != "user_message") return;
    std::string text = base::strip(string_member(*payload, "message").value_or(""));
    if (!text.empty()) out.push_back({"user", std::move(text), ts, 0});
    return;
  }
  if (ptype == "message") {
    if (string_member(*payload, "role").value_or("") != "assistant") return;
    std::optional<base::JsonSpan> content = base::json_member(*payload, "content");
    if (!content || content->kind != base::JsonKind::kArray) return;
    std::vector<std::string> texts;
    base::json_elements(*content, [&](const base::JsonSpan& part) {
      if (part.kind != base::JsonKind::kObject) return;
      texts.push_back(string_member(part, "text").value_or(""));
    });
    std::string text = base::strip(base::join(texts, " "));
    if (!text.empty()) out.push_back({"assistant", std::move(text), ts, 0});
  } else if (ptype == "function_call" || ptype == "local_shell_call") {
    std::string name = string_member(*payload, "name").value_or("");
    if (name.empty()) name = ptype;
    std::string args;
    if (std::optional<base::JsonSpan> a = base::json_member(*payload, "arguments");
        a && a->kind != base::JsonKind::kNull && !(a->kind == base::JsonKind::kString && a->text.size() == 2)) {
      args = input_text(*a);
    }
    out.push_back(tool_message(name, args, ts));
  }
}

}  // namespace

void messages_of_line(std::string_view line, std::vector<SessionMessage>& out) {
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return;
  std::optional<base::JsonSpan> root = base::json_root(line);
  if (!root || root->kind != base::JsonKind::kObject) return;
  const std::string type = string_member(*root, "type").value_or("");
  const std::string ts = string_member(*root, "timestamp").value_or("");
  if (type == "user" || type == "assistant") {
    claude_messages(*root, type, ts, out);
  } else if (type == "event_msg" || type == "response_item") {
    codex_messages(*root, type, ts, out);
  }
}

struct SessionMessages::Impl {
  Fd fd;
  std::string buf;
  std::size_t buf_pos = 0;     // first byte of buf not yet taken
  std::int64_t buf_off = 0;    // file offset of buf[0]
  std::int64_t read_off = 0;   // file offset of the next read
  bool eof = false;
  bool skip_first = false;     // the walk began inside a line
  bool overlong = false;       // inside a line too long to keep, dropped as read
  std::deque<SessionMessage> pending;
  std::vector<SessionMessage> scratch;
  std::string path;

  void take(std::string_view line, std::int64_t pos) {
    if (skip_first) {
      skip_first = false;
      return;
    }
    scratch.clear();
    messages_of_line(line, scratch);
    for (SessionMessage& m : scratch) {
      m.pos = pos;
      pending.push_back(std::move(m));
    }
  }

  void fill() {
    if (buf_pos > 0) {
      buf.erase(0, buf_pos);
      buf_off += static_cast<std::int64_t>(buf_pos);
      buf_pos = 0;
    }
    const std::size_t have = buf.size();
    buf.resize(have + kReadBlock);
    ssize_t n;
    do {
      n = ::pread(fd.get(), buf.data() + have, kReadBlock, read_off);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      const int err = errno;
      buf.resize(have);
      throw_read_errno(err, "cannot read " + path);
    }
    buf.resize(have + static_cast<std::size_t>(n));
    read_off += n;
    if (n == 0) eof = true;
  }
};

SessionMessages::SessionMessages(const std::string& path, std::int64_t offset) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.path = path;
  const int fd = open_regular(path);
  if (fd == -1) throw_read_errno(errno, "cannot open " + path);
  if (fd == -2) {
    m.eof = true;
    return;
  }
  m.fd.reset(fd);
  if (offset < 0) offset = 0;
  m.buf_off = m.read_off = offset;
  if (offset > 0) {
    char before = '\n';
    ssize_t n;
    do {
      n = ::pread(fd, &before, 1, offset - 1);
    } while (n < 0 && errno == EINTR);
    if (n < 0) throw_read_errno(errno, "cannot read " + path);
    m.skip_first = n == 1 && before != '\n';
  }
}

SessionMessages::~SessionMessages() = default;

std::optional<SessionMessage> SessionMessages::next() {
  Impl& m = *impl_;
  while (m.pending.empty()) {
    const std::size_t nl = m.buf.find('\n', m.buf_pos);
    if (nl != std::string::npos) {
      const std::string_view line(m.buf.data() + m.buf_pos, nl - m.buf_pos);
      m.buf_pos = nl + 1;
      if (m.overlong) {
        m.overlong = false;  // the end of a line already given up
      } else {
        m.take(line, m.buf_off + static_cast<std::int64_t>(nl) + 1);
      }
      continue;
    }
    if (m.buf.size() - m.buf_pos > SESSION_LINE_MAX_BYTES) {
      // No host writes such a line: a damaged or hostile file must not
      // take the daemon's memory, so the line goes as it is read.
      m.overlong = true;
      m.skip_first = false;
      m.buf_pos = m.buf.size();
    }
    if (!m.eof) {
      m.fill();
      continue;
    }
    if (m.buf_pos < m.buf.size()) {
      const std::string_view line(m.buf.data() + m.buf_pos, m.buf.size() - m.buf_pos);
      m.buf_pos = m.buf.size();
      if (!m.overlong) m.take(line, m.buf_off + static_cast<std::int64_t>(m.buf.size()));
      continue;
    }
    return std::nullopt;
  }
  SessionMessage out = std::move(m.pending.front());
  m.pending.pop_front();
  return out;
}

std::int64_t complete_lines_end(const std::string& path) {
  std::int64_t size = 0;
  const int raw = open_regular(path, &size);
  if (raw == -1) throw_read_errno(errno, "cannot open " + path);
  if (raw == -2) return 0;
  Fd fd(raw);
  std::int64_t hi = size;
  while (hi > 0) {
    const std::int64_t lo = hi > static_cast<std::int64_t>(kReadBlock) ? hi - static_cast<std::int64_t>(kReadBlock) : 0;
    std::optional<std::string> block = base::read_range(fd.get(), lo, hi);
    if (!block) throw_read_errno(errno ? errno : EIO, "cannot read " + path);
    if (hi == size && !block->empty() && block->back() == '\n') return size;
    const std::size_t nl = block->rfind('\n');
    if (nl != std::string::npos) return lo + static_cast<std::int64_t>(nl) + 1;
    hi = lo;
  }
  return 0;
}

bool _is_codex_transcript(const std::string& path) {
  const std::string sessions = base::realpath_lenient(base::expand_user("~/.codex/sessions")) + "/";
  if (base::realpath_lenient(path).rfind(sessions, 0) == 0) return true;
  const int raw = open_regular(path);
  if (raw < 0) return false;
  Fd fd(raw);
  std::string head;
  std::int64_t off = 0;
  while (head.size() < kHeadLineCap) {
    std::optional<std::string> block = base::read_range(fd.get(), off, off + 65536);
    if (!block || block->empty()) break;
    off += static_cast<std::int64_t>(block->size());
    const std::size_t nl = block->find('\n');
    if (nl != std::string::npos) {
      head.append(*block, 0, nl);
      break;
    }
    head += *block;
  }
  std::optional<base::JsonSpan> root = base::json_root(head);
  if (!root || root->kind != base::JsonKind::kObject) return false;
  return string_member(*root, "type").value_or("") == "session_meta";
}

std::string _model_from_file(const std::string& path) {
  std::int64_t size = 0;
  const int raw = open_regular(path, &size);
  if (raw < 0) return "";
  Fd fd(raw);
  // Backwards block by block; each block is read with the start of the block
  // after it, so a value cut by the block edge is still seen whole.
  static constexpr std::string_view kKey = "\"model\"";
  std::string later;  // the first kModelSlice bytes of the block read before
  std::int64_t hi = size;
  while (hi > 0) {
    const std::int64_t lo = hi > static_cast<std::int64_t>(kReadBlock) ? hi - static_cast<std::int64_t>(kReadBlock) : 0;
    std::optional<std::string> block = base::read_range(fd.get(), lo, hi);
    if (!block) return "";
    const std::size_t own = block->size();
    std::string text = *block + later;
    later = block->substr(0, std::min(own, kModelSlice));
    std::size_t at = own;
    while (at > 0) {
      const std::size_t k = text.rfind(kKey, at - 1);
      if (k == std::string::npos) break;
      std::string found = _model_from_text(std::string_view(text).substr(k, kModelSlice));
      if (!found.empty()) return found;
      at = k;
    }
    hi = lo;
  }
  return "";
}

std::optional<base::DateTime> _parse_iso_dt(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::optional<base::DateTime> t = base::parse_iso(text);
  if (!t) return std::nullopt;
  if (!t->aware) {
    t->aware = true;
    t->offset_seconds = 0;
  }
  return t;
}

}  // namespace tamberlow::history_sweep
