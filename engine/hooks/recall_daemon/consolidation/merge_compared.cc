/*
 * Stores, for each memory directory, which entries the merge step has already compared, as a text
 * file of 64-bit keys under a head line. The writer puts the keys' count and a digest of their
 * lines in the head, and the reader accepts only that exact form. A list that fails one check is
 * dropped whole, so entries are compared again rather than skipped on damaged data.
 */
#include "engine/hooks/recall_daemon/consolidation/merge_compared.h"

#include "engine/base/hash.h"
#include "engine/base/log.h"
#include "engine/base/small_file.h"
#include "engine/hooks/recall_daemon/consolidation/consolidation.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>

namespace tamberlow::recall_daemon {

namespace {

constexpr std::string_view kComparedHead = "compared";
constexpr std::size_t kKeyDigits = 16;

// The check of the head line: the key digits of the lines' own digest.
std::string check_of(std::string_view lines) { return base::sha256_hex(lines).substr(0, kKeyDigits); }

// A key as the step writes it: 16 digits, "0a", not "0A".
std::optional<std::uint64_t> key_of_line(std::string_view line) {
  if (line.size() != kKeyDigits) return std::nullopt;
  for (const char c : line) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  std::uint64_t key = 0;
  // Sixteen hex digits fill exactly 64 bits, so this cannot overflow.
  std::from_chars(line.data(), line.data() + line.size(), key, 16);
  return key;
}

// The keys of `text` when it is exactly a file the step wrote.
std::optional<ComparedKeys> parse_compared(std::string_view text) {
  const std::size_t head_end = text.find('\n');
  if (head_end == std::string_view::npos) return std::nullopt;
  const std::string_view lines = text.substr(head_end + 1);
  ComparedKeys keys;
  std::optional<std::uint64_t> last;
  for (std::size_t at = 0; at < lines.size();) {
    const std::size_t nl = lines.find('\n', at);
    if (nl == std::string_view::npos) return std::nullopt;
    const std::optional<std::uint64_t> key = key_of_line(lines.substr(at, nl - at));
    // Equal keys are refused as well as falling ones, so the writer has to sort and deduplicate.
    if (!key || (last && *key <= *last)) return std::nullopt;
    keys.insert(*key);
    last = key;
    at = nl + 1;
  }
  // Checked last because the count comes from the parsed keys: two key lines need a head starting
  // "compared 2 ".
  if (text.substr(0, head_end) != fmt::format("{} {} {}", kComparedHead, keys.size(), check_of(lines))) {
    return std::nullopt;
  }
  return keys;
}

}  // namespace

// The derivation must stay stable between passes, or stored keys would no longer match their
// entries.
std::uint64_t compared_key(std::string_view id) {
  std::uint64_t key = 0;
  const std::string digest = base::sha256_hex(id);
  std::from_chars(digest.data(), digest.data() + kKeyDigits, key, 16);
  return key;
}

// No value means no usable list, unlike an empty set, which is a valid list; merge_step then
// writes the file anew.
std::optional<ComparedKeys> read_compared(const std::string& mem_dir) {
  const std::string path = mem_dir + "/" + std::string(MERGE_COMPARED_FILE);
  constexpr std::string_view then = "the merge step compares every entry again, then writes it anew";
  // Cleared so that the cause passed to say_unread is not left over from an earlier call.
  errno = 0;
  const std::optional<std::string> text =
      base::read_small_file(path, MERGE_COMPARED_MAX, "list of compared entries", then);
  if (!text) {
    base::say_unread(path, errno, then);
    return std::nullopt;
  }
  std::optional<ComparedKeys> keys = parse_compared(*text);
  if (!keys) {
    base::log_once(fmt::format("{} is not the list of compared entries the merge step wrote (two clones' lists "
                               "that git merged, or damage): {}",
                               path, then));
  }
  return keys;
}

bool write_compared(const std::string& mem_dir, std::vector<std::uint64_t> keys) {
  // Keys 10, 2, 10 become two lines, ending in 2 and a, under a count of 2.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::string lines;
  lines.reserve(keys.size() * (kKeyDigits + 1));
  for (const std::uint64_t key : keys) fmt::format_to(std::back_inserter(lines), "{:016x}\n", key);
  const std::string text = fmt::format("{} {} {}\n", kComparedHead, keys.size(), check_of(lines)) + lines;
  return replace_dir_file(mem_dir + "/" + std::string(MERGE_COMPARED_FILE), text);
}

}  // namespace tamberlow::recall_daemon
