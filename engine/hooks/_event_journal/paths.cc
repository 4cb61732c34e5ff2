#include "engine/hooks/_event_journal/paths.h"

#include "engine/base/path_norm.h"
#include "engine/base/regex.h"
#include "engine/base/text.h"
#include "engine/hooks/_event_journal/text_scan.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

namespace tamberlow::event_journal {
namespace {

constexpr char kSep = '/';
constexpr std::string_view kMemDirMarker = "/.tamberlow/";
constexpr std::string_view kRootReplacement = ".";
constexpr std::string_view kHomeReplacement = "~";
// What may follow a needle in hand-written names for it to count.
constexpr std::string_view kCiBoundary = R"((?=/|$|[\s\"'`:;,)\]]))";

std::mutex g_home_real_mu;
std::optional<std::string> g_home_real;

bool is_abs(std::string_view p) { return !p.empty() && p.front() == kSep; }

// "/" (or "//") as a needle would turn every separator of every text into
// "." or "~"; a root or home that is the file-system root names nothing
// worth rewriting.
bool is_fs_root(std::string_view p) { return !p.empty() && p.find_first_not_of(kSep) == std::string_view::npos; }

std::string dashed(std::string_view p) {
  std::string out(p);
  std::replace(out.begin(), out.end(), kSep, '-');
  return out;
}

// A literal needle as a pattern: every ASCII character that is not a letter
// or digit is escaped, so a home such as "/home/a+b" matches as written.
std::string escape_literal(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 2);
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80 && !std::isalnum(b)) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Compiled case-insensitive needle patterns. The needles of one process are
// a handful of root and home forms, while a migration rewrites thousands of
// names with them, so each is compiled once; the bound only guards against a
// caller that cycles through many roots.
constexpr std::size_t kCiPatternCacheMax = 256;
std::mutex g_ci_mu;
std::unordered_map<std::string, std::shared_ptr<const base::Regex>> g_ci_patterns;

// nullptr for a needle that cannot be a pattern (not valid UTF-8): it cannot
// stand in valid text either, so there is nothing to rewrite.
std::shared_ptr<const base::Regex> ci_pattern(const std::string& needle) {
  std::lock_guard<std::mutex> lock(g_ci_mu);
  if (auto it = g_ci_patterns.find(needle); it != g_ci_patterns.end()) return it->second;
  std::shared_ptr<const base::Regex> re;
  try {
    re = std::make_shared<const base::Regex>(escape_literal(needle) + std::string(kCiBoundary), base::kIgnoreCase);
  } catch (const std::invalid_argument&) {
  }
  if (g_ci_patterns.size() >= kCiPatternCacheMax) g_ci_patterns.clear();
  g_ci_patterns.emplace(needle, re);
  return re;
}

void add_pair(NormRoots& roots, std::string needle, std::string_view replacement) {
  if (needle.empty()) return;
  roots.push_back({std::move(needle), std::string(replacement)});
}

}  // namespace

std::optional<std::string> root_for_mem_dir(std::string_view mem_dir) {
  const std::size_t at = mem_dir.find(kMemDirMarker);
  if (at == std::string_view::npos) return std::nullopt;
  return std::string(mem_dir.substr(0, at));
}

std::string kHomeReal() {
  std::lock_guard<std::mutex> lock(g_home_real_mu);
  if (!g_home_real) g_home_real = base::realpath_lenient(base::expand_user("~"));
  return *g_home_real;
}

void reset_home_real_for_tests() {
  std::lock_guard<std::mutex> lock(g_home_real_mu);
  g_home_real.reset();
}

NormRoots norm_roots(std::string_view root) {
  NormRoots roots;
  if (!root.empty()) {
    const std::string lexical = base::normpath(root);
    const std::string real = base::realpath_lenient(root);
    if (!is_fs_root(lexical)) add_pair(roots, lexical, kRootReplacement);
    if (real != lexical && !is_fs_root(real)) add_pair(roots, real, kRootReplacement);
  }
  const std::string home = base::expand_user("~");
  const std::string home_real = kHomeReal();
  std::vector<std::string> homes{home};
  if (home_real != home) homes.push_back(home_real);
  for (const std::string& h : homes) {
    if (is_fs_root(h)) continue;
    add_pair(roots, h, kHomeReplacement);
    add_pair(roots, dashed(h), kHomeReplacement);
  }
  std::stable_sort(roots.begin(), roots.end(), [](const NormPair& a, const NormPair& b) {
    return base::cp_len(a.needle) > base::cp_len(b.needle);
  });
  return roots;
}

std::string norm_path(std::string_view p, const NormRoots& roots) {
  if (!is_abs(p)) return std::string(p);
  const std::string q = base::normpath(p);
  for (const NormPair& pair : roots) {
    if (q == pair.needle) return pair.replacement;
    if (q.size() > pair.needle.size() && q.starts_with(pair.needle) && q[pair.needle.size()] == kSep) {
      return pair.replacement + q.substr(pair.needle.size());
    }
  }
  return std::string(p);
}

std::string norm_text(std::string_view s, const NormRoots& roots) {
  std::string text(s);
  for (const NormPair& pair : roots) {
    const std::string& needle = pair.needle;
    std::size_t at = text.find(needle);
    if (at == std::string::npos) continue;
    const bool path_like = needle.find(kSep) != std::string::npos;
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    while (at != std::string::npos) {
      const std::size_t end = at + needle.size();
      bool accept = end >= text.size();
      if (!accept) {
        const char32_t next = code_point_at(text, end);
        accept = !is_word_char(next) && !(path_like && next == U'-');
      }
      if (accept) {
        out.append(text, copied, at - copied);
        out.append(pair.replacement);
        copied = end;
        at = text.find(needle, end);
      } else {
        at = text.find(needle, at + 1);
      }
    }
    out.append(text, copied, std::string::npos);
    text = std::move(out);
  }
  return text;
}

std::string _norm_text_ci(std::string_view s, const NormRoots& roots) {
  std::string text(s);
  if (text.empty()) return text;
  for (const NormPair& pair : roots) {
    if (const std::shared_ptr<const base::Regex> re = ci_pattern(pair.needle)) text = re->replace(text, pair.replacement);
  }
  return text;
}

std::string norm_ref(std::string_view ref, const NormRoots& roots) {
  if (ref.empty()) return std::string(ref);
  std::string r = norm_path(ref, roots);
  if (r == ref && !is_abs(ref)) {
    for (const NormPair& pair : roots) {
      const std::size_t lead = pair.needle.find_first_not_of(kSep);
      if (lead == std::string::npos) continue;
      const std::string_view ns = std::string_view(pair.needle).substr(lead);
      if (ref == ns || (ref.starts_with(ns) && ref.size() > ns.size() && ref[ns.size()] == kSep)) {
        r = pair.replacement + std::string(ref.substr(ns.size()));
        break;
      }
    }
  }
  return norm_text(r, roots);
}

std::string resolve_norm(std::string_view root, std::string_view ref) {
  if (ref.empty()) return std::string(ref);
  if (ref == "~" || ref.starts_with("~/")) return base::expand_user(ref);
  if (ref == ".") return root.empty() ? std::string(".") : std::string(root);
  if (ref.starts_with("./")) ref.remove_prefix(2);
  if (is_abs(ref) || root.empty()) return std::string(ref);
  return base::join_path(root, ref);
}

}  // namespace tamberlow::event_journal
