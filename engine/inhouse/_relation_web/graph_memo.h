// The graph files this process has read, parsed once and kept.
//
// A graph file is appended to line by line and now and then rewritten whole,
// and it is read on every extract turn, so the parse of each file is kept
// with the file's identity (device, inode, size, modification time). An
// unchanged file then costs one open and one status call; a file that only
// grew is parsed from the end of its last complete line. Lines are shared
// between states: a line, and the edge parsed from it, keeps its address in
// every later state of the same path for as long as it stays in the file and
// the memo keeps the path.
//
// A line longer than any edge (base::RECORD_LINE_MAX) is damage, never an
// edge: it is passed over as it is read, never held, and said once in the
// log; its state keeps only where its bytes lie, so that a rewrite keeps
// them as they stood.
#pragma once

#include "engine/base/fd_read.h"
#include "engine/base/value.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlow::relation_web::internal {

using base::Json;

// Paths the memo holds at most; storing one more empties it first.
inline constexpr std::size_t GRAPH_MEMO_CAP = 8;

// The bytes [from, to) of a file: a line passed over unread, ended by its
// "\n" (the last of them) or not.
struct Unread {
  std::int64_t from = 0;
  std::int64_t to = 0;
  bool ended = true;
};

struct GraphLine {
  // The line as stored, without its "\n"; empty for a line passed over.
  std::string text;
  // The line's object, when it is one.
  std::optional<Json> edge;
  // For a line passed over: where it lies in the file of the state that
  // holds it.
  std::optional<Unread> unread;
};
using LinePtr = std::shared_ptr<const GraphLine>;

struct GraphState {
  // Every non-empty line, in file order.
  std::vector<LinePtr> lines;
  // The edges of `lines`, in file order.
  std::vector<const Json*> edges;
};

// The file as it stands now: an empty state when it does not exist. Throws
// std::system_error when it exists but cannot be read. With `fd`, it is
// left holding the file the state stands for (-1 for none), from which a
// rewrite copies the lines passed over.
std::shared_ptr<const GraphState> current_graph(const std::string& path, base::UniqueFd* fd = nullptr);

// Calls `each` with the edges of the file as it stands now, in file order,
// the edges current_graph would hold, without keeping them: the memo's
// parse when it has the file as it stands, else a parse of the file's bytes
// that is dropped as it goes (the memo is left as it was). Nothing for a
// missing file; throws std::system_error when it exists but cannot be read.
void visit_graph(const std::string& path, const std::function<void(const Json& edge)>& each);

// The bytes a tail read checks before it goes on: `tail`, the bytes before
// those of `added`, becomes the last of both.
void keep_tail(std::string& tail, std::string_view added);
// keep_tail of `length` zero bytes: a hole written.
void keep_tail_zeros(std::string& tail, std::int64_t length);

// Tells the memo that this process has just replaced `path` with `size`
// bytes that are `lines`, each followed by "\n" (the unread ones where their
// Unread says), and end with `tail` (keep_tail of every byte written).
// Called under the path's lock.
void graph_written(const std::string& path, std::vector<LinePtr> lines, std::int64_t size, std::string tail);

void clear_graph_memo();
std::size_t graph_memo_size();

}  // namespace tamberlow::relation_web::internal
