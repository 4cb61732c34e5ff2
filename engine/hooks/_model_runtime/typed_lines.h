// The lines of a prompt its writer typed, as against those pasted into it:
// a question standing between two pasted logs is told from them by its
// form. A typed line reads as a sentence: it starts with a letter (or a
// list mark "- ", "* " or "> " and then a letter), not with a time stamp,
// a digit, a bracket or an indent, and of its three or more words at least
// two in three are plain words of letters (a trailing or leading
// punctuation mark aside), where a log, a trace or code is made of
// numbers, paths and dotted or bracketed names. A line mostly in a script
// written without spaces between words needs one word, not three.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace tamberlow::model_runtime {

// Whether `line` (without its line feed) reads as typed.
bool is_typed_line(std::string_view line);

// A line of a text: its bytes [begin, end), without the line feed.
struct LineSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// The typed lines of `text` that lie wholly within [from, to), in order.
std::vector<LineSpan> typed_lines_within(std::string_view text, std::size_t from, std::size_t to);

}  // namespace tamberlow::model_runtime
