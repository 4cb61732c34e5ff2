/*
 * Supplies the two settings that need code at run time: the number of parallel extraction windows,
 * taken from the environment, and the stop-word set, split from one string. Both are built on
 * first use in function-local statics, so concurrent first callers wait for one initialisation and
 * later calls return the stored value.
 */
#include "engine/hooks/recall_daemon/common/config.h"

#include "engine/base/text.h"
#include "engine/base/value.h"

#include <climits>
#include <cstdlib>
#include <stdexcept>

namespace tamberlow::recall_daemon {

namespace {

// Split on white space into the set, exactly as the words are written.
constexpr std::string_view kLexStopText =
    "step steps state current which what when where that this with from have were been does used using "
    "given observation observations trajectory based value values will would could should about into "
    "over each other than then they them there their here what's implement implemented implementing "
    "implementation change changed changes edit exact action actions command commands method methods "
    "function functions class caused cause result results reason reasons issue issues before after "
    "during between whole following happens happen happened next last first show shows showed find "
    "finds found file files test tests code line lines call calls made make agent agents";

}  // namespace

std::optional<int> parse_extract_parallel(const char* value) {
  std::string_view text = (value == nullptr || *value == '\0') ? "2" : value;
  std::optional<long long> n = base::parse_int(text);
  if (!n) return std::nullopt;
  // Both bounds are applied while the number is still a long long, since the cast to int could
  // change a larger value: "-5" gives 1 and "99999999999" gives INT_MAX.
  if (*n < 1) return 1;
  if (*n > INT_MAX) return INT_MAX;
  return static_cast<int>(*n);
}

int EXTRACT_PARALLEL() {
  static const int value = [] {
    const char* raw = std::getenv("TAMBERLOW_EXTRACT_PARALLEL");
    std::optional<int> n = parse_extract_parallel(raw);
    if (!n) {
      // `raw` can't be null here: an unset variable parses as "2", so a failed parse means there
      // was text to quote. The throw leaves the static uninitialised, so a later call would read
      // the environment again.
      throw std::runtime_error("TAMBERLOW_EXTRACT_PARALLEL must be a whole number, not '" + std::string(raw) + "'");
    }
    return *n;
  }();
  return value;
}

const std::set<std::string, std::less<>>& kLexStop() {
  static const std::set<std::string, std::less<>> words = [] {
    std::set<std::string, std::less<>> out;
    // The literals of kLexStopText are joined without a separator, so each but the last must end
    // in a space, or two words would fuse into one entry.
    for (std::string& w : base::split_ws(kLexStopText)) out.insert(std::move(w));
    return out;
  }();
  return words;
}

}  // namespace tamberlow::recall_daemon
