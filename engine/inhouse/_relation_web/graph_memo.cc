#include "engine/inhouse/_relation_web/graph_memo.h"

#include "engine/base/fd_read.h"
#include "engine/base/json_text.h"
#include "engine/base/keyed_memos.h"
#include "engine/base/open_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

struct Entry {
  std::mutex mu;
  bool valid = false;
  Ident ident;
  // The end of the last complete line: a tail read starts here, so a line
  // still being written is read again once it is whole.
  std::int64_t resume = 0;
  // Up to kTailCheckBytes bytes of the file ending at `resume`.
  std::string tail;
  // The lines that end before `resume`, and those plus a last line without
  // "\n" (the same state when there is none).
  std::shared_ptr<const GraphState> complete;
  std::shared_ptr<const GraphState> state;
};

base::KeyedMemos<Entry>& graph_memos() {
  static auto* m = new base::KeyedMemos<Entry>(GRAPH_MEMO_CAP);  // never destroyed: threads may outlive exit
  return *m;
}

std::shared_ptr<Entry> entry_of(const std::string& path) { return graph_memos().of(path); }

void forget(const std::string& path) { graph_memos().forget(path); }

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

// Calls `each(line)` for every line of `text`, a last line without "\n" too.
template <typename Fn>
void each_line(std::string_view text, Fn&& each) {
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    each(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
}

std::string last_bytes(std::string_view before, std::string_view added) {
  if (added.size() >= kTailCheckBytes) return std::string(added.substr(added.size() - kTailCheckBytes));
  std::string out(before);
  out += added;
  if (out.size() > kTailCheckBytes) out.erase(0, out.size() - kTailCheckBytes);
  return out;
}

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

[[noreturn]] void fail(int err, const std::string& path) {
  throw std::system_error(err ? err : EIO, std::generic_category(), "cannot read " + path);
}

}  // namespace

std::shared_ptr<const GraphState> current_graph(const std::string& path) {
  Fd f{base::open_file(path, O_RDONLY)};
  if (f.fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      forget(path);
      return empty_state();
    }
    fail(errno, path);
  }
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) fail(errno, path);
  const Ident id = ident_of(st);

  std::shared_ptr<Entry> e = entry_of(path);
  std::lock_guard<std::mutex> lock(e->mu);
  if (e->valid && e->ident == id) return e->state;

  // Extend the last parse when the same file only grew and still holds
  // what was read before the resume point.
  std::int64_t from = 0;
  std::shared_ptr<const GraphState> base = empty_state();
  std::string tail_before;
  if (e->valid && e->ident.dev == id.dev && e->ident.ino == id.ino && id.size > e->ident.size) {
    const auto seen = base::read_range(f.fd, e->resume - static_cast<std::int64_t>(e->tail.size()), e->resume);
    if (seen && *seen == e->tail) {
      from = e->resume;
      base = e->complete;
      tail_before = e->tail;
    }
  }
  errno = 0;
  const std::optional<std::string> bytes = base::read_range(f.fd, from, id.size);
  if (!bytes) fail(errno, path);

  const std::size_t last_nl = bytes->rfind('\n');
  const std::size_t complete_len = last_nl == std::string::npos ? 0 : last_nl + 1;
  auto complete = std::make_shared<GraphState>(*base);
  const std::string_view text(*bytes);
  each_line(text.substr(0, complete_len), [&](std::string_view line) { add_line(*complete, line); });
  std::shared_ptr<const GraphState> state = complete;
  if (complete_len < text.size()) {
    auto with_torn = std::make_shared<GraphState>(*complete);
    add_line(*with_torn, text.substr(complete_len));
    state = std::move(with_torn);
  }

  // A file that changed while it was read is not kept.
  e->valid = static_cast<std::int64_t>(bytes->size()) == id.size - from;
  e->ident = id;
  e->resume = from + static_cast<std::int64_t>(complete_len);
  e->tail = last_bytes(tail_before, text.substr(0, complete_len));
  e->complete = std::move(complete);
  e->state = state;
  return state;
}

void visit_graph(const std::string& path, const std::function<void(const Json& edge)>& each) {
  Fd f{base::open_file(path, O_RDONLY)};
  if (f.fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return;
    fail(errno, path);
  }
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) fail(errno, path);
  std::shared_ptr<const GraphState> held;
  if (std::shared_ptr<Entry> e = graph_memos().find(path)) {
    std::lock_guard<std::mutex> lock(e->mu);
    if (e->valid && e->ident == ident_of(st)) held = e->state;
  }
  if (held) {
    for (const Json* edge : held->edges) each(*edge);
    return;
  }
  errno = 0;
  const std::optional<std::string> bytes = base::read_range(f.fd, 0, ident_of(st).size);
  if (!bytes) fail(errno, path);
  each_line(*bytes, [&](std::string_view line) {
    if (std::optional<Json> edge = edge_of(line)) each(*edge);
  });
}

void graph_written(const std::string& path, std::vector<LinePtr> lines, std::string_view text) {
  struct stat st {};
  // Another process may have appended since the rename: then the next read
  // parses the file again.
  if (::stat(path.c_str(), &st) != 0 || static_cast<std::size_t>(st.st_size) != text.size()) {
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
  e->resume = static_cast<std::int64_t>(text.size());
  e->tail = last_bytes("", text);
  e->complete = state;
  e->state = std::move(state);
}

void clear_graph_memo() { graph_memos().clear(); }

std::size_t graph_memo_size() { return graph_memos().size(); }

}  // namespace tamberlow::relation_web::internal
