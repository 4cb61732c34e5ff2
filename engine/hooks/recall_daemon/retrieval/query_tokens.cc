// The query's identifiers, and the entries whose texts hold them: each token
// is looked for in every distinct word of a directory (or in one buffer of
// the texts).
#include "engine/hooks/recall_daemon/retrieval/query_tokens.h"

#include "engine/base/regex.h"
#include "engine/hooks/recall_daemon/common/config.h"

#include <algorithm>
#include <cstring>

namespace tamberlow::recall_daemon {

std::vector<std::string> query_identifiers(const std::string& query) {
  static const base::Regex re("[A-Za-z_][A-Za-z0-9_./]{3,}");
  std::vector<std::string> out;
  for (const base::Match& m : re.find_all(query)) {
    std::string word = m.str();
    std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::tolower(c); });
    if (kLexStop().contains(word)) continue;
    if (std::find(out.begin(), out.end(), word) == out.end()) out.push_back(std::move(word));
  }
  return out;
}

std::vector<std::uint32_t> query_token_counts(const LoadedEntries& entries, const std::vector<std::string>& tokens) {
  const std::size_t n = entries.size();
  std::vector<std::uint32_t> found(n, 0);
  if (!entries.segments.empty()) {
    // Whole slots: their word indexes give the entries holding each token.
    std::vector<std::uint32_t> seen(n, static_cast<std::uint32_t>(tokens.size()));
    for (std::size_t k = 0; k < tokens.size(); ++k) {
      for (const LoadedEntries::Segment& seg : entries.segments) {
        seg.index->lexicon.each_holding(tokens[k], [&](std::uint32_t pos) {
          const std::size_t i = seg.begin + pos;
          if (seen[i] == k) return;
          seen[i] = static_cast<std::uint32_t>(k);
          ++found[i];
        });
      }
    }
    return found;
  }
  // Any other list: every text in one buffer, each followed by a line
  // break. A token holds no line break, so a match never spans two texts,
  // and one scan per token beats a search per text.
  std::vector<std::size_t> start(n + 1);
  std::string buf;
  std::size_t total = 0;
  for (const EntryFacts* f : entries.facts) total += f->text_lower.size() + 1;
  buf.reserve(total);
  for (std::size_t i = 0; i < n; ++i) {
    start[i] = buf.size();
    buf += entries.facts[i]->text_lower;
    buf += '\n';
  }
  start[n] = buf.size();
  for (const std::string& t : tokens) {
    std::size_t pos = 0;
    while (pos < buf.size()) {
      const void* m = ::memmem(buf.data() + pos, buf.size() - pos, t.data(), t.size());
      if (m == nullptr) break;
      const std::size_t off = static_cast<std::size_t>(static_cast<const char*>(m) - buf.data());
      const std::size_t i = static_cast<std::size_t>(std::upper_bound(start.begin(), start.end(), off) - start.begin()) - 1;
      ++found[i];
      pos = start[i + 1];  // each token counts once per text
    }
  }
  return found;
}

}  // namespace tamberlow::recall_daemon
