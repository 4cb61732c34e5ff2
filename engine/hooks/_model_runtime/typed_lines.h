// The lines of a prompt its writer typed, as against those pasted into it:
// a question standing between two pasted logs is told from them by its
// form. A typed line reads as a sentence: it starts with a letter (or a
// list mark "- ", "* " or "> " and then a letter), not with a time stamp,
// a digit, a bracket or an indent, and of its three or more words at least
// two in three are plain words of letters (a trailing or leading
// punctuation mark aside), where a log, a trace or code is made of
// numbers, paths and dotted or bracketed names. A line mostly in a script
// written without spaces between words needs one word, not three. A line
// of one or two words ("continue", "Implement spotter-gqc") may be typed
// too, when it stands between two pastes.
//
// Of the lines a writer may have typed, some are a log's that read as
// sentences ("Connected to the primary database after a retry"); when
// not all can be kept, the likeliest part of the question goes first
// (typed_lines_first), never the shortest.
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

// The lines of `text` wholly within [from, to) that its writer may have
// typed: the typed lines, and the lines of one or two words that start
// with a letter and a plain word. The likeliest part of a question first:
//   1. those that ask or speak to someone (a "?" at their end, a first
//      word "why", "how", "what", "where", "which", "who" or "when", a
//      word such as "I", "my", "we", "you" or "please");
//   2. those whose first word opens the fewest other lines of the text
//      (a program's messages open alike: "Compiling", "Downloaded"), so
//      the other lines of a typed passage come before a log's;
//   3. those nearest the text's end, where a question is typed last.
std::vector<LineSpan> typed_lines_first(std::string_view text, std::size_t from, std::size_t to);

}  // namespace tamberlow::model_runtime
