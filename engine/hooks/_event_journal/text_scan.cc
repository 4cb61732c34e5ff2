/*
 * Decodes, classifies and trims UTF-8 text in place. Lengths come from the lead byte alone, and
 * decode_one then checks the slice, turning a broken one into U+FFFD. That is not white space, so
 * strip_view stops there. Its result points into the caller's bytes and must not outlive them.
 */
#include "engine/hooks/_event_journal/text_scan.h"

#include "engine/base/text.h"

#include <unicode/uchar.h>

#include <string>

namespace tamberlow::event_journal {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  return lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
}

// The code point of exactly the bytes in `seq`, or U+FFFD when they are not
// one well-formed sequence.
char32_t decode_one(std::string_view seq) {
  const std::u32string cps = base::to_u32(seq);
  if (cps.size() != 1 || !base::is_valid_utf8(seq)) return kReplacement;
  return cps.front();
}

}  // namespace

char32_t code_point_at(std::string_view s, std::size_t i) {
  // Needs i < s.size(). substr shortens a sequence cut off by the end, which then decodes to
  // U+FFFD.
  const auto lead = static_cast<unsigned char>(s[i]);
  if (lead < 0x80) return lead;
  return decode_one(s.substr(i, sequence_length(lead)));
}

bool is_word_char(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  const auto u = static_cast<UChar32>(c);
  // The numeric type also admits characters that are not decimal digits, such as U+00BD (one
  // half).
  return u_isalpha(u) || u_getIntPropertyValue(u, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

std::string_view strip_view(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const std::size_t len = sequence_length(static_cast<unsigned char>(s[begin]));
    if (begin + len > s.size() || !base::is_space(code_point_at(s, begin))) break;
    begin += len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // An ASCII last byte is a whole character; no need to decode it.
    const auto last = static_cast<unsigned char>(s[end - 1]);
    if (last < 0x80) {
      if (!base::is_space(last)) break;
      --end;
      continue;
    }
    // Steps back over at most three continuation bytes: for E3 80 80 (U+3000), start ends at end -
    // 3.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    if (!base::is_space(decode_one(s.substr(start, end - start)))) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

}  // namespace tamberlow::event_journal
