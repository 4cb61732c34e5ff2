// Entry facts: what ranking, the time window, the file boost and the lexical
// step read of an entry (EntryFacts), and which entries of a directory hold
// which words (Lexicon), worked out once when the directory is loaded. An
// entry has some twenty keys and every prompt reads these of every loaded
// entry, so the loops that run over all of them read the facts, never the
// entries' JSON. Facts view the entry's record, which must outlive them;
// once built they are only read, by any thread.
#pragma once

#include "engine/hooks/recall_daemon/common/engine_state.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlow::recall_daemon {

// What ranking, the time window, the file boost and the lexical step read of
// an entry, worked out once when its directory is loaded: an entry has some
// twenty keys, and every prompt reads these of every entry. The texts view
// the entry's record, which must outlive the facts (a slot's index keeps
// the records it was made from), and `lowered`: copies of them were a
// quarter of a daemon's memory for entries at 100,000.
struct EntryFacts {
  bool has_id = false;  // `id` present and text
  bool pinned = false;  // `pinned` truthy
  // `salience` present but not a number: ranking must raise
  // salience_error(entry) for it.
  bool salience_bad = false;
  std::string_view id;
  // `salience` as the hybrid score reads it.
  double salience = 0.5;
  double prior = 0.5;  // kTypePrior of `type`
  // The reference time text: `valid_from` when truthy, else `created_at`
  // when truthy, else ""; a value that is not text counts as "".
  std::string_view stamp;
  // `stamp` in seconds since the epoch (a time without offset is UTC); NaN
  // when it does not parse.
  double epoch = std::numeric_limits<double>::quiet_NaN();
  // `text` lower-cased ("" when absent): the record's own text when that is
  // in lower case already, else `lowered`.
  std::string_view text_lower;
  std::unique_ptr<const std::string> lowered;
  std::vector<std::string> file_names;  // lower-cased last path components of `files`
};

// Why ranking cannot read the `salience` of an entry whose facts have
// salience_bad.
std::string salience_error(const Json& e);

// The facts of one entry, viewing `e`. `epoch_of` turns a reference text into epoch
// seconds (NaN when it does not parse).
EntryFacts entry_facts(const Json& e, const std::function<double(const std::string&)>& epoch_of);

// Epoch seconds of a reference time text; NaN when it does not parse.
double stamp_epoch(const std::string& stamp);

// The last path component of a reference, lower-cased.
std::string file_name_lower(std::string_view ref);

// The names of `text` written in camelCase or PascalCase: each maximal run
// of [A-Za-z0-9_./] with a capital that begins a part of it (after a small
// letter or a digit, or the last of capitals before two small letters),
// lower-cased, with "_" put in before each such capital, in order:
// "computeShippingRate" -> "compute_shipping_rate", "HTTPServer" ->
// "http_server", "s3Bucket" -> "s3_bucket"; "URLs", "NEW_CHECKOUT" and
// "Team" have none.
std::vector<std::string> camel_names(std::string_view text);

// Which entries of a directory hold which lexical words: every maximal run
// of [a-z0-9_./] of four or more bytes in the lower-cased texts, and every
// run of three letters but the commonest words that take no ending ("the",
// "and", "you" ...), with the ascending positions of the entries holding
// it. A query token (of the same characters, four or more) occurs in a
// text exactly when it occurs in one of the text's words, so matching a
// token costs a scan of the distinct words only.
struct Lexicon {
  std::vector<std::string> words;

  // Worked out on `parts` threads, each over a run of the entries; the
  // same lexicon for any number.
  static Lexicon of(const std::vector<EntryFacts>& facts, std::size_t parts = 1);
  // Whether a lexicon keeps `run`, a maximal run of [a-z0-9_./] of a
  // lower-cased text.
  static bool keeps(std::string_view run);
  // The camel_names of the texts of `records` instead (facts[i] belongs to
  // records[i]): the parts of such names, which the lower-cased words do
  // not show.
  static Lexicon names_of(std::span<const Entry> records, const std::vector<EntryFacts>& facts,
                          std::size_t parts = 1);
  // Calls `hit(position)` for every entry holding words[w], ascending.
  template <typename Fn>
  void each_position(std::size_t w, Fn&& hit) const {
    const std::uint8_t* at = gaps_.data() + starts_[w];
    const std::uint8_t* const end = gaps_.data() + starts_[w + 1];
    std::uint32_t pos = 0;
    while (at != end) {
      std::uint32_t gap = 0;
      for (int shift = 0;; shift += 7) {
        const std::uint8_t byte = *at++;
        gap |= static_cast<std::uint32_t>(byte & 0x7f) << shift;
        if ((byte & 0x80) == 0) break;
      }
      pos += gap;
      hit(pos);
    }
  }

 private:
  // The lexicon of `words`, each with its positions (ascending).
  static Lexicon encoded(std::vector<std::string> words, const std::vector<std::vector<std::uint32_t>>& postings);

  // Each word's positions as the gaps between them (the first from 0), seven
  // bits a byte: most gaps take one byte where a position took four, and
  // the words share one buffer instead of a list each.
  std::vector<std::uint8_t> gaps_;
  std::vector<std::uint32_t> starts_{0};  // word w's gaps: [starts_[w], starts_[w + 1])
};

}  // namespace tamberlow::recall_daemon
