// Lexical comparison of texts, and spreading a ranked list over its sources.
#include <algorithm>
#include <map>
#include <stdexcept>

#include "engine/base/text.h"
#include "engine/hooks/_scoring/char_class.h"
#include "engine/hooks/_scoring/scoring.h"

namespace tamberlow::scoring {

namespace {

using base::Json;

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Appends the code point's UTF-8 bytes.
void put_cp(std::string& out, std::string_view src, std::size_t from, std::size_t to) {
  out.append(src.substr(from, to - from));
}

Json source_of(const Json* entry) {
  if (entry == nullptr || !entry->is_object()) throw std::invalid_argument("entry is not a map");
  const Json* prov = base::find(*entry, "provenance");
  if (prov == nullptr || !base::truthy(*prov)) return Json("");
  if (!prov->is_object()) throw std::invalid_argument("provenance is not a map");
  for (std::string_view key : {"channel", "session"}) {
    const Json* v = base::find(*prov, key);
    if (v != nullptr && base::truthy(*v)) return *v;
  }
  return Json("");
}

}  // namespace

std::string _norm_text(std::string_view s) {
  std::string lowered;
  if (detail::is_ascii(s)) {
    lowered.resize(s.size());
    std::transform(s.begin(), s.end(), lowered.begin(), ascii_lower);
  } else {
    lowered = base::lower(s);
  }
  std::string out;
  out.reserve(lowered.size());
  bool in_run = false;
  for (char c : lowered) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (keep) {
      if (!in_run && !out.empty()) out += ' ';
      out += c;
    }
    in_run = keep;
  }
  return out;
}

namespace {

// Words reserved up front: those of any ordinary text. A text of megabytes
// (a hostile query) grows its list as words turn up instead of reserving
// four times its own size in one block.
constexpr std::size_t kWordsReserved = 1024;

// The distinct words of `t`, sorted, as views into `buf`.
std::vector<std::string_view> token_views(std::string_view t, std::string& buf) {
  // Every character that is not a letter or digit becomes a blank; the rest
  // is lower-cased; words are the blank-separated runs.
  buf.clear();
  buf.reserve(t.size());
  const bool ascii = detail::is_ascii(t);
  if (ascii) {
    for (char c : t) buf += ascii_alnum(c) ? ascii_lower(c) : ' ';
  } else {
    for (std::size_t i = 0; i < t.size();) {
      const std::size_t from = i;
      const char32_t c = detail::next_cp(t, i);
      if (detail::is_alnum_cp(c)) {
        put_cp(buf, t, from, i);
      } else {
        buf += ' ';
      }
    }
    buf = base::lower(buf);
  }
  std::vector<std::string_view> words;
  words.reserve(std::min(buf.size() / 4 + 1, kWordsReserved));
  std::size_t i = 0;
  while (i < buf.size()) {
    while (i < buf.size() && buf[i] == ' ') ++i;
    std::size_t j = i;
    while (j < buf.size() && buf[j] != ' ') ++j;
    const std::string_view w(buf.data() + i, j - i);
    if (w.size() >= 3 && (ascii || base::cp_len(w) >= 3)) words.push_back(w);
    i = j;
  }
  std::sort(words.begin(), words.end());
  words.erase(std::unique(words.begin(), words.end()), words.end());
  return words;
}

}  // namespace

std::vector<std::string> _tokens(std::string_view t) {
  std::string buf;
  const std::vector<std::string_view> views = token_views(t, buf);
  return std::vector<std::string>(views.begin(), views.end());
}

namespace {

// Jaccard index of two sorted lists of distinct items; 0.0 when either is
// empty.
template <typename T>
double sorted_jaccard(const std::vector<T>& a, const std::vector<T>& b) {
  if (a.empty() || b.empty()) return 0.0;
  std::size_t both = 0;
  for (auto ia = a.begin(), ib = b.begin(); ia != a.end() && ib != b.end();) {
    if (*ia < *ib) {
      ++ia;
    } else if (*ib < *ia) {
      ++ib;
    } else {
      ++both, ++ia, ++ib;
    }
  }
  return static_cast<double>(both) / static_cast<double>(a.size() + b.size() - both);
}

}  // namespace

double text_sim(std::string_view a, std::string_view b) {
  std::string buf_a;
  std::string buf_b;
  return sorted_jaccard(token_views(a, buf_a), token_views(b, buf_b));
}

TokenSet TokenSets::of(std::string_view text) {
  TokenSet out;
  for (std::string& w : _tokens(text)) {
    auto [it, added] = ids_.try_emplace(std::move(w), static_cast<int>(ids_.size()));
    out.push_back(it->second);
  }
  std::sort(out.begin(), out.end());
  return out;
}

double token_sim(const TokenSet& a, const TokenSet& b) { return sorted_jaccard(a, b); }

RankedEntries diversify_ranked(const RankedEntries& ranked, int per_source) {
  RankedEntries head;
  RankedEntries overflow;
  std::map<Json, int> seen;
  for (const RankedEntry& item : ranked) {
    Json ch = source_of(item.entry);
    int& n = seen[ch];
    if (n < per_source) {
      head.push_back(item);
      ++n;
    } else {
      overflow.push_back(item);
    }
  }
  head.insert(head.end(), overflow.begin(), overflow.end());
  return head;
}

}  // namespace tamberlow::scoring
