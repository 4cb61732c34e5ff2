#include "engine/inhouse/_relation_web/graph_memo.h"

#include "engine/base/fd_read.h"
#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/base/keyed_memos.h"
#include "engine/base/line_reader.h"
#include "engine/base/open_file.h"
#include "engine/base/path_identity.h"
#include "engine/base/time.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <unordered_map>

namespace tamberlow::relation_web::internal {

namespace {

// Bytes before the resume point compared on a tail read: a file rewritten in
// place to a larger size is read whole again rather than misread.
constexpr std::size_t kTailCheckBytes = 64;

struct Ident {
  dev_t dev = 0;
  ino_t ino = 0;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const Ident&) const = default;
};

Ident ident_of(const struct stat& st) {
  return {st.st_dev, st.st_ino, static_cast<std::int64_t>(st.st_size),
          base::nanoseconds_of(st.st_mtim)};
}

struct Entry {
  std::mutex mu;
  bool valid = false;
  Ident ident;
  // Where a tail read starts: where the last line not ended begins, so a
  // line still being written is read again once it is whole; or, when that
  // line is too long to be an edge, the end of what was passed over of it.
  std::int64_t resume = 0;
  // That long line's first byte (-1 for none): a tail read passes over the
  // rest of it without looking back through it.
  std::int64_t passing_from = -1;
  // Up to kTailCheckBytes bytes of the file ending at `resume`.
  std::string tail;
  // The lines that end before `resume` (or `passing_from`), and those plus
  // a last line without "\n" (the same state when there is none).
  std::shared_ptr<const GraphState> complete;
  std::shared_ptr<const GraphState> state;
};

base::KeyedMemos<Entry>& graph_memos() {
  static auto* m = new base::KeyedMemos<Entry>(GRAPH_MEMO_CAP);  // never destroyed: threads may outlive exit
  return *m;
}

std::shared_ptr<Entry> entry_of(const std::string& path) { return graph_memos().of(base::file_key(path)); }

void forget(const std::string& path) { graph_memos().forget(base::file_key(path)); }

const std::shared_ptr<const GraphState>& empty_state() {
  static const std::shared_ptr<const GraphState> empty = std::make_shared<const GraphState>();
  return empty;
}

// The edge a line holds: a JSON object; nothing for any other line.
std::optional<Json> edge_of(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::optional<Json> v = base::parse_json(text);
  if (!v || !v->is_object()) return std::nullopt;
  return v;
}

void add_line(GraphState& st, std::string_view text) {
  if (text.empty()) return;
  auto line = std::make_shared<GraphLine>();
  line->text = std::string(text);
  if (std::optional<Json> v = edge_of(text)) {
    line->edge = std::move(*v);
    st.edges.push_back(&*line->edge);
  }
  st.lines.push_back(std::move(line));
}

void add_unread(GraphState& st, const Unread& bytes) {
  auto line = std::make_shared<GraphLine>();
  line->unread = bytes;
  st.lines.push_back(std::move(line));
}

// The bytes [max(0, at - kTailCheckBytes), at); nothing on a read error.
std::optional<std::string> tail_before(int fd, std::int64_t at) {
  return base::read_range(fd, std::max<std::int64_t>(at - static_cast<std::int64_t>(kTailCheckBytes), 0), at);
}

void say_passed_over(const std::string& path, const base::PassedOver& passed) {
  base::say_passed_over(path, passed, "edge");
}

[[noreturn]] void fail(int err, const std::string& path) {
  throw std::system_error(err ? err : EIO, std::generic_category(), "cannot read " + path);
}

}  // namespace

std::shared_ptr<const GraphState> current_graph(const std::string& path, base::UniqueFd* held) {
  base::UniqueFd own;
  base::UniqueFd& f = held != nullptr ? *held : own;
  f.reset(base::open_file(path, O_RDONLY));
  if (f.get() < 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      forget(path);
      return empty_state();
    }
    fail(errno, path);
  }
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) fail(errno, path);
  const Ident id = ident_of(st);

  std::shared_ptr<Entry> e = entry_of(path);
  std::lock_guard<std::mutex> lock(e->mu);
  if (e->valid && e->ident == id) return e->state;

  // Extend the last parse when the same file only grew and still holds
  // what was read before the resume point.
  base::LineCursor cur;
  std::shared_ptr<const GraphState> base = empty_state();
  if (e->valid && e->ident.dev == id.dev && e->ident.ino == id.ino && id.size > e->ident.size) {
    const auto seen = tail_before(f.get(), e->resume);
    if (seen && *seen == e->tail) {
      cur.at = e->resume;
      cur.line_from = e->passing_from >= 0 ? e->passing_from : e->resume;
      cur.passing = e->passing_from >= 0;
      base = e->complete;
    }
  }
  auto complete = std::make_shared<GraphState>(*base);
  base::PassedOver passed;
  errno = 0;
  const bool read = base::read_lines(
      f.get(), id.size, base::RECORD_LINE_MAX, cur, [&](std::string_view line, std::int64_t) { add_line(*complete, line); },
      [&](const base::PassedOver::Span& s) {
        passed.spans.push_back(s);
        add_unread(*complete, {s.from, s.to, true});
      },
      /*at_end=*/false);
  if (!read) fail(errno, path);

  // The last line, not ended: one being written, or damage.
  std::shared_ptr<const GraphState> state = complete;
  if (cur.passing || !cur.pending.empty()) {
    auto with_torn = std::make_shared<GraphState>(*complete);
    if (cur.passing) {
      passed.spans.push_back({0, cur.line_from, cur.at, false});
      add_unread(*with_torn, {cur.line_from, cur.at, false});
    } else {
      add_line(*with_torn, cur.pending);
    }
    state = std::move(with_torn);
  }
  say_passed_over(path, passed);

  const std::int64_t resume = cur.passing ? cur.at : cur.line_from;
  std::optional<std::string> tail = tail_before(f.get(), resume);
  // A file that changed while it was read is not kept.
  e->valid = cur.at == id.size && tail.has_value();
  e->ident = id;
  e->resume = resume;
  e->passing_from = cur.passing ? cur.line_from : -1;
  e->tail = std::move(tail).value_or("");
  e->complete = std::move(complete);
  e->state = state;
  return state;
}

void visit_graph(const std::string& path, const std::function<void(const Json& edge)>& each) {
  const base::UniqueFd f(base::open_file(path, O_RDONLY));
  if (f.get() < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return;
    fail(errno, path);
  }
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) fail(errno, path);
  std::shared_ptr<const GraphState> held;
  if (std::shared_ptr<Entry> e = graph_memos().find(path)) {
    std::lock_guard<std::mutex> lock(e->mu);
    if (e->valid && e->ident == ident_of(st)) held = e->state;
  }
  if (held) {
    for (const Json* edge : held->edges) each(*edge);
    return;
  }
  base::PassedOver passed;
  errno = 0;
  const bool read = base::each_line(
      f.get(), 0, ident_of(st).size, base::RECORD_LINE_MAX,
      [&](std::string_view line, std::int64_t) {
        if (std::optional<Json> edge = edge_of(line)) each(*edge);
      },
      passed);
  if (!read) fail(errno, path);
  say_passed_over(path, passed);
}

void keep_tail(std::string& tail, std::string_view added) {
  if (added.size() >= kTailCheckBytes) {
    tail.assign(added.substr(added.size() - kTailCheckBytes));
    return;
  }
  tail += added;
  if (tail.size() > kTailCheckBytes) tail.erase(0, tail.size() - kTailCheckBytes);
}

void keep_tail_zeros(std::string& tail, std::int64_t length) {
  const std::int64_t kept = std::min(length, static_cast<std::int64_t>(kTailCheckBytes));
  keep_tail(tail, std::string(static_cast<std::size_t>(kept), '\0'));
}

void graph_written(const std::string& path, std::vector<LinePtr> lines, std::int64_t size, std::string tail) {
  struct stat st {};
  // Another process may have appended since the rename: then the next read
  // parses the file again.
  if (!base::file_status(path, st) || static_cast<std::int64_t>(st.st_size) != size) {
    forget(path);
    return;
  }
  auto state = std::make_shared<GraphState>();
  state->edges.reserve(lines.size());
  for (const LinePtr& l : lines) {
    if (l->edge) state->edges.push_back(&*l->edge);
  }
  state->lines = std::move(lines);

  std::shared_ptr<Entry> e = entry_of(path);
  std::lock_guard<std::mutex> lock(e->mu);
  e->valid = true;
  e->ident = ident_of(st);
  e->resume = size;
  e->passing_from = -1;
  e->tail = std::move(tail);
  e->complete = state;
  e->state = std::move(state);
}

void clear_graph_memo() { graph_memos().clear(); }

std::size_t graph_memo_size() { return graph_memos().size(); }

}  // namespace tamberlow::relation_web::internal
