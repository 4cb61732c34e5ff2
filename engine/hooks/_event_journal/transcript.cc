#include "engine/hooks/_event_journal/transcript.h"

#include "engine/base/json_text.h"
#include "engine/base/text.h"
#include "engine/hooks/_event_journal/text_scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tamberlow::event_journal {

const base::Regex _SYMBOL_RE(
    R"(^\s*(?:def|class)\s+(\w+)|^\s*(?:export\s+)?(?:async\s+)?function\s+(\w+)|^\s*(?:export\s+)?(?:const|class)\s+(\w+)\s*[=({])",
    base::kMultiline);

namespace {

using base::Json;

const Json& empty_object() {
  static const Json empty = Json::object();
  return empty;
}

const Json* non_empty(const Json& obj, std::string_view key) {
  const Json* v = base::find(obj, key);
  return v != nullptr && base::truthy(*v) ? v : nullptr;
}

std::string non_empty_text(const Json& obj, std::string_view key, std::string_view dflt = "") {
  const Json* v = non_empty(obj, key);
  return v != nullptr ? as_text(*v) : std::string(dflt);
}

bool has_type(const Json& block, std::string_view type) {
  const Json* t = base::find(block, "type");
  return t != nullptr && t->is_string() && t->get_ref<const std::string&>() == type;
}

// Present and not null.
const Json* given(const Json& obj, std::string_view key) {
  const Json* v = base::find(obj, key);
  return v != nullptr && !v->is_null() ? v : nullptr;
}

enum class FileRead { kText, kNotRegular, kError };

// At most `cap` bytes from the start of a regular file. The path comes from
// a transcript, so nothing else is opened: a FIFO or device must never block
// or disturb the thread that parses.
FileRead read_regular_head(const std::string& path, std::size_t cap, std::string* out) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return FileRead::kNotRegular;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return FileRead::kError;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return FileRead::kNotRegular;
  }
  out->assign(std::min<std::size_t>(cap, static_cast<std::size_t>(st.st_size)), '\0');
  std::size_t got = 0;
  while (got < out->size()) {
    const ssize_t n = ::read(fd, out->data() + got, out->size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return FileRead::kError;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out->resize(got);
  if (!base::is_valid_utf8(*out)) *out = base::sanitize_utf8(*out);
  return FileRead::kText;
}

// The first line of the edited text that is long enough to find it by.
std::optional<std::string_view> anchor_line(std::string_view old_string) {
  std::optional<std::string_view> anchor;
  for_each_transcript_line(strip_view(old_string), [&](std::string_view line) {
    if (anchor) return;
    const std::string_view trimmed = strip_view(line);
    if (base::cp_len(trimmed) >= SYMBOL_ANCHOR_MIN_CHARS) anchor = trimmed;
  });
  return anchor;
}

// One transcript line as a record, or nullopt for a line that adds nothing.
// Transcript text may hold broken UTF-8 (a cut file, a stray byte); the JSON
// reader refuses it, so such a line is read again with the broken sequences
// replaced.
std::optional<Json> parse_line(std::string_view line) {
  std::optional<Json> v = base::parse_json(line);
  if (!v && !base::is_valid_utf8(line)) v = base::parse_json(base::sanitize_utf8(line));
  return v;
}

}  // namespace

void for_each_transcript_line(std::string_view text, const std::function<void(std::string_view)>& fn) {
  const std::size_t n = text.size();
  std::size_t pos = 0;
  std::size_t next_cr = text.find('\r');
  while (pos < n) {
    const void* lf_ptr = std::memchr(text.data() + pos, '\n', n - pos);
    const std::size_t lf = lf_ptr != nullptr ? static_cast<std::size_t>(static_cast<const char*>(lf_ptr) - text.data()) : n;
    if (next_cr != std::string_view::npos && next_cr < pos) next_cr = text.find('\r', pos);
    const std::size_t end = std::min(lf, next_cr == std::string_view::npos ? n : next_cr);
    fn(text.substr(pos, end - pos));
    if (end >= n) break;
    pos = end + 1;
    if (text[end] == '\r' && pos < n && text[pos] == '\n') ++pos;
  }
}

std::optional<std::string> _enclosing_symbol(const std::optional<std::string>& path, std::string_view old_string,
                                             FileCache* cache, std::size_t cap) {
  if (!path || path->empty() || old_string.empty()) return std::nullopt;
  std::optional<std::string> text;
  if (cache != nullptr && cache->contains(*path)) {
    text = cache->at(*path);
  } else {
    std::string content;
    const FileRead r = read_regular_head(*path, cap, &content);
    // A read that failed is not remembered: the file may be readable later.
    if (r == FileRead::kError) return std::nullopt;
    if (r == FileRead::kText) text = std::move(content);
    if (cache != nullptr) (*cache)[*path] = text;
  }
  if (!text) return std::nullopt;

  const std::optional<std::string_view> anchor = anchor_line(old_string);
  if (!anchor) return std::nullopt;
  const std::size_t pos = text->find(*anchor);
  if (pos == std::string::npos) return std::nullopt;

  std::optional<std::string> symbol;
  for (const base::Match& m : _SYMBOL_RE.find_all(std::string_view(*text).substr(0, pos))) {
    for (std::size_t g = 1; g < m.groups.size(); ++g) {
      if (m.has(g) && m.end(g) > m.start(g)) symbol = m.str(g);
    }
  }
  return symbol;
}

TranscriptParser::TranscriptParser(std::optional<std::string> root, bool backfill)
    : root_(std::move(root)), backfill_(backfill), roots_(norm_roots(root_.value_or(""))) {}

std::vector<LedgerEvent> TranscriptParser::parse(std::string_view text) {
  std::vector<LedgerEvent> out;
  pending_here_.clear();
  for_each_transcript_line(text, [&](std::string_view raw_line) {
    const std::string_view line = strip_view(raw_line);
    if (line.empty()) return;
    const std::optional<Json> rec = parse_line(line);
    // Valid JSON that is not a record, or a record whose message or content
    // has another shape, is skipped like a line that is not JSON: one odd
    // line must not cost the turn its other events.
    if (!rec || !rec->is_object()) return;
    const Json* msg = non_empty(*rec, "message");
    if (msg == nullptr) return;
    if (!msg->is_object()) return;
    const Json* content = non_empty(*msg, "content");
    if (content == nullptr || !content->is_array()) return;
    if (has_type(*rec, "assistant")) {
      take_assistant_line(*rec, *content, out);
    } else if (has_type(*rec, "user")) {
      take_user_line(*content, out);
    }
  });

  // Calls still waiting for their result are kept for the next text.
  for (const auto& [tid, index] : pending_here_) {
    if (!tid.empty() && out[index]["ok"].is_null()) pending_before_[tid] = out[index];
  }
  pending_here_.clear();

  std::vector<LedgerEvent> events;
  events.reserve(out.size());
  for (LedgerEvent& ev : out) {
    if (!ev["tid"].get_ref<const std::string&>().empty()) events.push_back(std::move(ev));
  }
  return events;
}

void TranscriptParser::take_assistant_line(const Json& line, const Json& content, std::vector<LedgerEvent>& out) {
  const std::string at = base::cp_head(non_empty_text(line, "timestamp"), AT_CHARS);
  for (const Json& block : content) {
    if (!block.is_object() || !has_type(block, "tool_use")) continue;
    LedgerEvent ev = make_event(block, at);
    const std::string tid = ev["tid"].get<std::string>();
    pending_before_.erase(tid);
    pending_here_[tid] = out.size();
    out.push_back(std::move(ev));
  }
}

void TranscriptParser::take_user_line(const Json& content, std::vector<LedgerEvent>& out) {
  for (const Json& block : content) {
    if (!block.is_object() || !has_type(block, "tool_result")) continue;
    const std::string tid = non_empty_text(block, "tool_use_id");
    const bool ok = non_empty(block, "is_error") == nullptr;
    if (auto here = pending_here_.find(tid); here != pending_here_.end()) {
      out[here->second]["ok"] = ok;
    } else if (auto before = pending_before_.find(tid); before != pending_before_.end()) {
      LedgerEvent ev = std::move(before->second);
      pending_before_.erase(before);
      ev["ok"] = ok;
      pending_here_[tid] = out.size();
      out.push_back(std::move(ev));
    }
  }
}

LedgerEvent TranscriptParser::make_event(const Json& block, const std::string& at) {
  const std::string name = non_empty_text(block, "name", "?");
  const Json* input = base::find(block, "input");
  const Json& inp = input != nullptr && input->is_object() ? *input : empty_object();
  const Classified c = _classify(name, inp);

  LedgerEvent ev = Json::object();
  ev["ev"] = c.kind;
  ev["at"] = at;
  ev["tool"] = name;
  ev["ok"] = nullptr;
  ev["tid"] = non_empty_text(block, "id");
  if (!c.path.empty()) ev["path"] = base::cp_head(norm_text(norm_path(c.path, roots_), roots_), PATH_CHARS);
  if (c.cmd && !c.cmd->empty()) ev["cmd"] = base::cp_head(norm_text(*c.cmd, roots_), CMD_CHARS);

  const Json* old_string = given(inp, "old_string");
  const Json* content = given(inp, "content");
  if (c.kind == "file_edit" && old_string != nullptr) {
    const std::string old_text = as_text(*old_string);
    ev["old"] = base::cp_head(norm_text(old_text, roots_), EDIT_TEXT_CHARS);
    ev["new"] = base::cp_head(norm_text(non_empty_text(inp, "new_string"), roots_), EDIT_TEXT_CHARS);
    if (!backfill_) {
      std::optional<std::string> file;
      if (const Json* stored = base::find(ev, "path")) {
        file = resolve_norm(root_.value_or(""), stored->get_ref<const std::string&>());
      }
      std::optional<std::string> symbol = _enclosing_symbol(file, old_text, &fcache_);
      if (symbol && !symbol->empty()) ev["symbol"] = std::move(*symbol);
    }
  } else if (c.kind == "file_create" && content != nullptr) {
    ev["new"] = base::cp_head(norm_text(as_text(*content), roots_), EDIT_TEXT_CHARS);
  }
  if (_is_scaffold(ev)) ev["scaffold"] = 1;
  return ev;
}

std::vector<LedgerEvent> parse_events(std::string_view raw_text, bool backfill, const std::optional<std::string>& root) {
  return TranscriptParser(root, backfill).parse(raw_text);
}

}  // namespace tamberlow::event_journal
