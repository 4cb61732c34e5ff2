#include "engine/hooks/_event_journal/transcript.h"

#include "engine/base/json_scan.h"
#include "engine/base/json_text.h"
#include "engine/base/path_identity.h"
#include "engine/base/text.h"
#include "engine/hooks/_event_journal/file_reads.h"
#include "engine/hooks/_event_journal/host_values.h"
#include "engine/hooks/_event_journal/text_scan.h"

#include <unistd.h>

#include <cstring>

namespace tamberlow::event_journal {

const base::Regex kSymbolRe(
    R"(^\s*(?:def|class)\s+(\w+)|^\s*(?:export\s+)?(?:async\s+)?function\s+(\w+)|^\s*(?:export\s+)?(?:const|class)\s+(\w+)\s*[=({])",
    base::kMultiline);

namespace {

using base::Json;

const Json& empty_object() {
  static const Json empty = Json::object();
  return empty;
}

enum class FileRead { kText, kNotRegular, kError };

// At most `cap` bytes from the start of a regular file, decoded.
FileRead read_regular_head(const std::string& path, std::size_t cap, std::string* out) {
  off_t size = 0;
  bool not_regular = false;
  const int fd = open_regular(path, &size, &not_regular);
  // Missing or not a regular file is an answer worth remembering; a regular
  // file that cannot be opened (permissions) may open later.
  if (fd < 0) return not_regular ? FileRead::kNotRegular : FileRead::kError;
  std::optional<std::string> head = read_at(fd, 0, cap);
  ::close(fd);
  if (!head) return FileRead::kError;
  *out = base::is_valid_utf8(*head) ? std::move(*head) : base::sanitize_utf8(*head);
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

// The top-level value of one transcript line. Transcript text may hold broken
// UTF-8 (a cut file, a stray byte) that the JSON reader refuses, so such a
// line is checked again with the broken sequences replaced; `fixed` keeps
// that text alive for the returned span.
std::optional<base::JsonSpan> scan_line(std::string_view line, std::string* fixed) {
  std::optional<base::JsonSpan> root = base::json_root(line);
  if (!root && !base::is_valid_utf8(line)) {
    *fixed = base::sanitize_utf8(line);
    root = base::json_root(*fixed);
  }
  return root;
}

// The span of `key` when it is present and non-empty (small values only:
// the span is parsed to judge it).
std::optional<base::JsonSpan> non_empty_member(const base::JsonSpan& obj, std::string_view key) {
  std::optional<base::JsonSpan> v = base::json_member(obj, key);
  if (v && !base::truthy(base::json_value(*v))) return std::nullopt;
  return v;
}

bool span_is_text(const std::optional<base::JsonSpan>& v, std::string_view text) {
  return v && v->kind == base::JsonKind::kString && base::json_string(*v) == text;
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
  for (const base::Match& m : kSymbolRe.find_all(std::string_view(*text).substr(0, pos))) {
    for (std::size_t g = 1; g < m.groups.size(); ++g) {
      if (m.has(g) && m.end(g) > m.start(g)) symbol = m.str(g);
    }
  }
  return symbol;
}

TranscriptParser::TranscriptParser(std::optional<std::string> root, bool backfill)
    : root_(std::move(root)), backfill_(backfill), roots_(norm_roots(root_.value_or(""))) {}

std::vector<LedgerEvent> TranscriptParser::parse(std::string_view text, std::int64_t offset) {
  std::vector<LedgerEvent> out;
  pending_here_.clear();
  fcache_.clear();  // project files change between texts
  for_each_transcript_line(text, [&](std::string_view raw_line) {
    const std::string_view line = strip_view(raw_line);
    if (line.empty()) return;
    line_at_ = offset + (raw_line.data() - text.data());
    std::string fixed;
    const std::optional<base::JsonSpan> rec = scan_line(line, &fixed);
    // Valid JSON that is not a record, or a record whose message or content
    // has another shape, is skipped like a line that is not JSON: one odd
    // line must not cost the turn its other events.
    if (!rec || rec->kind != base::JsonKind::kObject) return;
    if (span_is_text(base::json_member(*rec, "type"), "progress")) {
      // A sub-agent's calls and results reach the main transcript inside
      // progress records, each carrying one message line of the sub-agent.
      const std::optional<base::JsonSpan> data = base::json_member(*rec, "data");
      if (!data || data->kind != base::JsonKind::kObject ||
          !span_is_text(base::json_member(*data, "type"), "agent_progress")) {
        return;
      }
      const std::optional<base::JsonSpan> inner = base::json_member(*data, "message");
      if (inner && inner->kind == base::JsonKind::kObject) take_message(*inner, &*rec, out);
      return;
    }
    take_message(*rec, nullptr, out);
  });

  // Calls still waiting for their result are kept for the next text.
  for (const auto& [tid, index] : pending_here_) {
    if (!tid.empty() && out[index]["ok"].is_null()) pending_before_[tid] = {out[index], pending_line_here_[tid]};
  }
  pending_here_.clear();
  pending_line_here_.clear();

  std::vector<LedgerEvent> events;
  events.reserve(out.size());
  for (LedgerEvent& ev : out) {
    if (!ev["tid"].get_ref<const std::string&>().empty()) events.push_back(std::move(ev));
  }
  return events;
}

std::optional<std::int64_t> TranscriptParser::first_pending_line() const {
  std::optional<std::int64_t> first;
  for (const auto& [tid, call] : pending_before_) {
    if (!first || call.line_at < *first) first = call.line_at;
  }
  return first;
}

void TranscriptParser::take_message(const base::JsonSpan& rec, const base::JsonSpan* outer,
                                    std::vector<LedgerEvent>& out) {
  const std::optional<base::JsonSpan> msg = base::json_member(rec, "message");
  if (!msg || msg->kind != base::JsonKind::kObject) return;
  const std::optional<base::JsonSpan> content = base::json_member(*msg, "content");
  if (!content || content->kind != base::JsonKind::kArray) return;
  const std::optional<base::JsonSpan> type = base::json_member(rec, "type");
  if (span_is_text(type, "assistant")) {
    // A sub-agent's message without a time of its own takes its record's.
    std::optional<base::JsonSpan> ts = non_empty_member(rec, "timestamp");
    if (!ts && outer != nullptr) ts = non_empty_member(*outer, "timestamp");
    take_assistant_line(ts ? base::cp_head(as_text(base::json_value(*ts)), AT_CHARS) : std::string(), *content, out);
  } else if (span_is_text(type, "user")) {
    take_user_line(*content, out);
  }
}

void TranscriptParser::take_assistant_line(const std::string& at, const base::JsonSpan& content,
                                          std::vector<LedgerEvent>& out) {
  base::json_elements(content, [&](const base::JsonSpan& element) {
    if (element.kind != base::JsonKind::kObject || !span_is_text(base::json_member(element, "type"), "tool_use")) return;
    LedgerEvent ev = make_event(base::json_value(element), at);
    const std::string tid = ev["tid"].get<std::string>();
    pending_before_.erase(tid);
    pending_here_[tid] = out.size();
    pending_line_here_[tid] = line_at_;
    out.push_back(std::move(ev));
  });
}

void TranscriptParser::take_user_line(const base::JsonSpan& content, std::vector<LedgerEvent>& out) {
  base::json_elements(content, [&](const base::JsonSpan& element) {
    if (element.kind != base::JsonKind::kObject || !span_is_text(base::json_member(element, "type"), "tool_result")) {
      return;
    }
    const std::optional<base::JsonSpan> id = non_empty_member(element, "tool_use_id");
    const std::string tid = id ? as_text(base::json_value(*id)) : std::string();
    const bool ok = !non_empty_member(element, "is_error");
    if (auto here = pending_here_.find(tid); here != pending_here_.end()) {
      out[here->second]["ok"] = ok;
    } else if (auto before = pending_before_.find(tid); before != pending_before_.end()) {
      LedgerEvent ev = std::move(before->second.ev);
      pending_before_.erase(before);
      ev["ok"] = ok;
      pending_here_[tid] = out.size();
      out.push_back(std::move(ev));
    }
  });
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
      // Only a file of this project is read: an edit elsewhere (another
      // project, a secret outside) leaves nothing of it in this ledger.
      std::optional<std::string> file;
      if (const Json* stored = base::find(ev, "path"); stored != nullptr && root_) {
        const std::string named = resolve_norm(*root_, stored->get_ref<const std::string&>());
        auto [it, fresh] = below_root_.try_emplace(named);
        if (fresh) it->second = base::real_path_below(*root_, named);
        file = it->second;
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
