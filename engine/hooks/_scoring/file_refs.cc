// File references in free text: paths with any extension, and bare file
// names with a code extension.
#include <algorithm>
#include <unordered_set>

#include "engine/base/text.h"
#include "engine/hooks/_scoring/char_class.h"
#include "engine/hooks/_scoring/file_ref_scan.h"
#include "engine/hooks/_scoring/scoring.h"

namespace tamberlow::scoring {

namespace detail {

namespace {

// Character classes of the pattern
//   (?:(?:[\w.@~-]+/)+[\w.@-]+\.[\w-]{1,12}|\b[\w-]+\.(?:EXT)\b)
enum : std::uint8_t {
  kWord = 1,  // \w
  kSeg = 2,   // [\w.@~-]   folder segment
  kLast = 4,  // [\w.@-]    last segment
  kExt = 8,   // [\w-]      extension
};

constexpr std::int32_t kNone = -1;
constexpr std::int32_t kUnknown = -2;
constexpr std::int32_t kMaxExt = 12;

std::uint8_t class_of(char32_t c) {
  if (is_word_cp(c)) return kWord | kSeg | kLast | kExt;
  switch (c) {
    case U'.':
    case U'@':
      return kSeg | kLast;
    case U'-':
      return kSeg | kLast | kExt;
    case U'~':
      return kSeg;
    default:
      return 0;
  }
}

struct CodeExts {
  std::unordered_set<std::string_view> names;
  std::size_t longest = 0;
};

const CodeExts& code_exts() {
  static const CodeExts exts = [] {
    CodeExts e;
    std::string_view all = kCodeExt;
    while (!all.empty()) {
      const std::size_t bar = std::min(all.find('|'), all.size());
      e.names.insert(all.substr(0, bar));
      e.longest = std::max(e.longest, bar);
      all.remove_prefix(std::min(bar + 1, all.size()));
    }
    return e;
  }();
  return exts;
}

bool is_code_ext(std::u32string_view ext) {
  const CodeExts& exts = code_exts();
  if (ext.size() > exts.longest) return false;
  std::string ascii(ext.size(), '\0');
  for (std::size_t i = 0; i < ext.size(); ++i) {
    if (ext[i] >= 0x80) return false;
    ascii[i] = static_cast<char>(ext[i]);
  }
  return exts.names.count(ascii) != 0;
}

}  // namespace

FileRefScanner::FileRefScanner(std::string_view text) : text_(text) {
  // Both alternatives need a literal ".": without one there is nothing to find.
  if (text.find('.') == std::string_view::npos) return;
  cp_.reserve(text.size());
  off_.reserve(text.size() + 1);
  cls_.reserve(text.size() + 1);
  for (std::size_t i = 0; i < text.size();) {
    off_.push_back(i);
    const char32_t c = next_cp(text, i);
    cp_.push_back(c);
    cls_.push_back(class_of(c));
  }
  off_.push_back(text.size());
  cls_.push_back(0);
  n_ = static_cast<std::int32_t>(cp_.size());

  s_end_.resize(n_ + 1);
  l_end_.resize(n_ + 1);
  e_run_.resize(n_ + 1);
  w_run_.resize(n_ + 1);
  s_end_[n_] = l_end_[n_] = n_;
  e_run_[n_] = w_run_[n_] = 0;
  for (std::int32_t i = n_ - 1; i >= 0; --i) {
    s_end_[i] = (cls_[i] & kSeg) ? s_end_[i + 1] : i;
    l_end_[i] = (cls_[i] & kLast) ? l_end_[i + 1] : i;
    e_run_[i] = (cls_[i] & kExt) ? e_run_[i + 1] + 1 : 0;
    w_run_[i] = (cls_[i] & kWord) ? w_run_[i + 1] + 1 : 0;
  }
  last_dot_.resize(n_ + 1);
  std::int32_t last = kNone;
  for (std::int32_t i = 0; i <= n_; ++i) {
    if (i < n_ && cp_[i] == U'.' && (cls_[i + 1] & kExt)) last = i;
    last_dot_[i] = last;
  }
  memo_.assign(n_ + 1, kUnknown);
}

// `[\w.@-]+\.[\w-]{1,12}` at q: the greedy run backs off to the last "." in
// it that an extension character follows; the extension then takes up to 12.
std::int32_t FileRefScanner::tail_end(std::int32_t q) const {
  if (q >= n_) return kNone;
  const std::int32_t run_end = l_end_[q];
  if (run_end == q) return kNone;
  const std::int32_t dot = last_dot_[run_end - 1];
  if (dot < q + 1) return kNone;
  return dot + 1 + std::min(kMaxExt, e_run_[dot + 1]);
}

// At q, right after a "/": the folder group first tries one more segment
// (a full run of segment characters closed by "/"), and only when everything
// after it fails does the last segment start at q.
std::int32_t FileRefScanner::path_end_from(std::int32_t q) {
  std::vector<std::int32_t>& chain = chain_;
  chain.clear();
  std::int32_t at = q;
  std::int32_t deeper = kNone;
  while (true) {
    if (memo_[at] != kUnknown) {
      deeper = memo_[at];
      break;
    }
    chain.push_back(at);
    const std::int32_t seg_end = s_end_[at];
    if (at < n_ && seg_end > at && seg_end < n_ && cp_[seg_end] == U'/') {
      at = seg_end + 1;
      continue;
    }
    deeper = kNone;
    break;
  }
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (deeper == kNone) deeper = tail_end(*it);
    memo_[*it] = deeper;
  }
  return memo_[q];
}

// `\b[\w-]+\.(?:EXT)\b` at p: the run of [\w-] cannot give back a "." so it
// ends where the run ends; the trailing \b makes the extension exactly the
// word run after the ".".
std::int32_t FileRefScanner::bare_end(std::int32_t p) const {
  const bool before = p > 0 && (cls_[p - 1] & kWord);
  const bool here = (cls_[p] & kWord) != 0;
  if (before == here) return kNone;
  if (e_run_[p] == 0) return kNone;
  const std::int32_t dot = p + e_run_[p];
  if (dot >= n_ || cp_[dot] != U'.') return kNone;
  const std::int32_t len = w_run_[dot + 1];
  if (len == 0) return kNone;
  if (!is_code_ext(std::u32string_view(cp_.data() + dot + 1, len))) return kNone;
  return dot + 1 + len;
}

std::optional<std::pair<std::size_t, std::size_t>> FileRefScanner::next() {
  for (std::int32_t p = pos_; p < n_; ++p) {
    std::int32_t end = kNone;
    if (cls_[p] & kSeg) {
      const std::int32_t seg_end = s_end_[p];
      if (seg_end < n_ && cp_[seg_end] == U'/') end = path_end_from(seg_end + 1);
    }
    if (end == kNone) end = bare_end(p);
    if (end != kNone) {
      pos_ = end;
      return std::make_pair(off_[p], off_[end]);
    }
  }
  pos_ = n_;
  return std::nullopt;
}

std::vector<std::pair<std::size_t, std::size_t>> file_ref_matches(std::string_view text) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  FileRefScanner scan(text);
  while (auto m = scan.next()) out.push_back(*m);
  return out;
}

}  // namespace detail

namespace {

constexpr std::string_view kEdgePunct = ".,;:)('\"`";

// Drops a trailing ":<line>" or ":<from>-<to>".
std::string drop_line_suffix(std::string ref) {
  const std::size_t colon = ref.rfind(':');
  if (colon == std::string::npos) return ref;
  auto digits = [&](std::size_t i) {
    std::size_t j = i;
    while (j < ref.size() && ref[j] >= '0' && ref[j] <= '9') ++j;
    return j;
  };
  std::size_t i = digits(colon + 1);
  if (i == colon + 1) return ref;
  if (i < ref.size() && ref[i] == '-') {
    const std::size_t j = digits(i + 1);
    if (j == i + 1) return ref;
    i = j;
  }
  if (i == ref.size()) ref.resize(colon);
  return ref;
}

}  // namespace

std::vector<std::string> extract_file_refs(std::string_view text, int cap) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  detail::FileRefScanner scan(text);
  while (auto m = scan.next()) {
    std::string ref = base::strip_chars(text.substr(m->first, m->second - m->first), kEdgePunct);
    const std::size_t lead = ref.find_first_not_of("~/");
    ref.erase(0, lead == std::string::npos ? ref.size() : lead);
    ref = drop_line_suffix(std::move(ref));
    if (base::cp_len(ref) < 4 || std::count(ref.begin(), ref.end(), '.') > 4) continue;
    if (seen.insert(ref).second) out.push_back(ref);
    if (static_cast<long long>(out.size()) >= cap) break;
  }
  return out;
}

}  // namespace tamberlow::scoring
