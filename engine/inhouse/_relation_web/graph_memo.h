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
#pragma once

#include "engine/base/value.h"

#include <cstddef>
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

struct GraphLine {
  // The line as stored, without its "\n".
  std::string text;
  // The line's object, when it is one.
  std::optional<Json> edge;
};
using LinePtr = std::shared_ptr<const GraphLine>;

struct GraphState {
  // Every non-empty line, in file order.
  std::vector<LinePtr> lines;
  // The edges of `lines`, in file order.
  std::vector<const Json*> edges;
};

// The file as it stands now: an empty state when it does not exist. Throws
// std::system_error when it exists but cannot be read.
std::shared_ptr<const GraphState> current_graph(const std::string& path);

// Calls `each` with the edges of the file as it stands now, in file order,
// the edges current_graph would hold, without keeping them: the memo's
// parse when it has the file as it stands, else a parse of the file's bytes
// that is dropped as it goes (the memo is left as it was). Nothing for a
// missing file; throws std::system_error when it exists but cannot be read.
void visit_graph(const std::string& path, const std::function<void(const Json& edge)>& each);

// Tells the memo that this process has just replaced `path` with `text`,
// which is `lines`, each followed by "\n". Called under the path's lock.
void graph_written(const std::string& path, std::vector<LinePtr> lines, std::string_view text);

void clear_graph_memo();
std::size_t graph_memo_size();

}  // namespace tamberlow::relation_web::internal
