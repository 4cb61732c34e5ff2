// Pieces every ledger view builds its text from: reading members of a
// record without copying them, the shown time, the block markers, cuts in
// code points, step values and the lower-cased event text that term
// searches scan. Internal to the views.
#pragma once

#include "engine/base/hash.h"
#include "engine/base/value.h"
#include "engine/hooks/_event_journal/ledger_store.h"
#include "engine/hooks/_event_journal/record.h"

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace tamberlow::event_journal::views {

// Block pieces.
inline constexpr std::string_view ITEM = "· ";
inline constexpr std::string_view BODY = "    → ";
inline constexpr std::string_view FAILED_OUTPUT = "    ✗ ";
inline constexpr std::string_view ARROW = " → ";
// A newline inside a body shown under its marker.
inline constexpr std::string_view BODY_NEWLINE = "\n      ";
// Characters of `at` shown as the time.
inline constexpr std::size_t TIME_CHARS = 16;

// Lets a map of std::string keys be searched with a string_view.
using base::TextHash;

// Lookup semantics: an absent member (or a JSON record that is not an
// object) reads as null.
FieldValue member(const LedgerRecord& e, std::string_view key);
const base::Json& member(const base::Json& e, std::string_view key);

// The text form of a value, viewed in place when it is a text; `scratch`
// holds the printed form of any other value.
std::string_view text_of(const base::Json& v, std::string& scratch);
std::string_view text_of(const FieldValue& v, std::string& scratch);
// "" for a false value (null, "", 0, false, empty), else its text form.
std::string_view text_or_empty(const base::Json& v, std::string& scratch);
std::string_view text_or_empty(const FieldValue& v, std::string& scratch);
inline std::string text_or_empty(const base::Json& v) {
  std::string scratch;
  return std::string(text_or_empty(v, scratch));
}
inline std::string text_or_empty(const FieldValue& v) {
  std::string scratch;
  return std::string(text_or_empty(v, scratch));
}

// The text form of the first of `keys` whose value is true; "" when none.
std::string first_text(const LedgerRecord& e, std::initializer_list<std::string_view> keys);

// A member's text and how many code points of it the ledger keeps (0: it
// keeps the text whole), so a view can mark a text the ledger may have cut.
struct RecordedText {
  std::string text;
  std::size_t kept = 0;
};
// The first of `keys` whose value is true; an empty text when none.
RecordedText first_recorded(const LedgerRecord& e, std::initializer_list<std::string_view> keys);

// The shown time: the first 16 characters of `at` ("" when false), each
// "T" a blank.
std::string shown_time(const base::Json& at);
std::string shown_time(const FieldValue& at);

// The first n code points; a negative n keeps all but the last |n|.
std::string cut(std::string_view s, long long n);
// How many of `size` items "the first k" keeps: a negative k keeps all but
// the last |k|.
std::size_t first_count(std::size_t size, long long k);

// Every "\n" followed by six blanks.
std::string indented(std::string_view s);

// The first n code points (a negative n keeps all but the last |n|; nullopt
// keeps all) and, when that cut something, the cut mark.
std::string cut_with_mark(std::string_view s, std::optional<long long> n);
// A body shown as a block under its marker: `body` cut as cut_with_mark cuts
// it, every "\n" followed by six blanks, then the mark of a cut it made, or
// else of one the ledger may have made.
std::string block_body(const RecordedText& body, std::optional<long long> n);
// `body` on one line, cut as cut_with_mark cuts it, with the same marks.
std::string line_body(const RecordedText& body, std::optional<long long> n);

// "" for a null outcome, `ok_mark` for a true one, `fail_mark` otherwise.
std::string_view outcome_mark(const base::Json& ok, std::string_view ok_mark, std::string_view fail_mark);
std::string_view outcome_mark(const FieldValue& ok, std::string_view ok_mark, std::string_view fail_mark);

// A JSON integer (not a float, text or boolean).
bool is_int(const base::Json& v);
inline bool is_int(const FieldValue& v) { return v.is_number_integer(); }
// Sort key of a step: its value when it is an integer, else 0. Wide enough
// for any integer JSON holds.
__int128 step_key(const base::Json& step);
__int128 step_key(const FieldValue& step);

// The lower-cased join, with single blanks, of an event's cmd, path, symbol,
// new, old and result (each "" when false); `f`, when given, holds the
// event's fields as the parsed ledger read them.
std::string event_text(const LedgerRecord& e, const internal::RecordFields* f = nullptr);

// Calls f(term) for every maximal run of [a-z0-9_./] of three or more bytes
// of an already lower-cased text. The alphabet is ASCII, so a byte scan
// finds exactly the character runs.
template <typename F>
void for_each_term(std::string_view lowered, F&& f) {
  auto in_alphabet = [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '/';
  };
  std::size_t i = 0;
  const std::size_t n = lowered.size();
  while (i < n) {
    if (!in_alphabet(static_cast<unsigned char>(lowered[i]))) {
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    while (j < n && in_alphabet(static_cast<unsigned char>(lowered[j]))) ++j;
    if (j - i >= 3) f(lowered.substr(i, j - i));
    i = j;
  }
}

}  // namespace tamberlow::event_journal::views
