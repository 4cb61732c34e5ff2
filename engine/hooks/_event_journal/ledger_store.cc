/*
 * Reads a ledger record into a flat RecordFields and stores the texts that queries scan.
 * read_fields walks the members once and hands most of them to a FieldReader, which returns a view
 * of the record's own string or prints the value into a slot of the caller's FieldTexts, so the
 * result lives only as long as the record and those texts. It leaves the lower-case fields empty.
 * TextArena hands out views into blocks it owns, made on reserve or when room finds the current
 * block too small.
 */
#include "engine/hooks/_event_journal/ledger_store.h"

#include "engine/base/json_text.h"
#include "engine/base/text.h"
#include "engine/base/value.h"
#include "engine/hooks/_event_journal/host_values.h"

#include <algorithm>
#include <cstring>

namespace tamberlow::event_journal::internal {

namespace {

enum TextSlot { kTidText, kEvText, kPathText, kCmdText, kSymbolText, kOldText, kNewText, kTextSlots };
static_assert(kTextSlots == kFieldTextSlots);

class FieldReader {
 public:
  explicit FieldReader(FieldTexts& texts) : texts_(texts) {}

  // A member as a text: itself when it is one, "" when empty, else printed.
  std::string_view text(TextSlot slot, const FieldValue& v) {
    if (v.is_string()) return v.str();
    if (!v.truthy()) return {};
    return keep(slot, as_text(v.to_json()));
  }

  std::string_view keep(TextSlot slot, std::string s) {
    // The array is made for the first printed value and stays in place on the heap, so views into
    // its slots survive a move of the FieldTexts pointer. Writing a slot again ends the view
    // returned for it before.
    if (!texts_) texts_ = std::make_unique<std::string[]>(kTextSlots);
    texts_[slot] = std::move(s);
    return texts_[slot];
  }

  static Presence presence(const FieldValue& v) {
    if (v.is_null()) return Presence::kMissing;
    return v.is_string() ? Presence::kText : Presence::kOther;
  }

 private:
  FieldTexts& texts_;
};

}  // namespace

RecordFields read_fields(const LedgerRecord& rec, FieldTexts& texts) {
  RecordFields f;
  FieldReader r(texts);
  rec.each([&](std::string_view key, const FieldValue& v) {
    if (key == "tid") {
      if (!v.truthy()) return;
      // A tid of another type is kept apart from every text tid.
      if (v.is_string()) {
        f.tid = v.str();
      } else {
        // A numeric tid 7 becomes the byte 1 followed by "7", which a text tid "7" does not equal.
        std::string printed(1, '\x01');
        printed.append(base::dump_compact(v.to_json()));
        f.tid = r.keep(kTidText, std::move(printed));
      }
    } else if (key == "ev") {
      f.ev_is = FieldReader::presence(v);
      f.ev = r.text(kEvText, v);
    } else if (key == "at") {
      if (v.is_string()) f.at = v.str();
    } else if (key == "path") {
      f.path_is = FieldReader::presence(v);
      f.path = r.text(kPathText, v);
    } else if (key == "cmd") {
      f.cmd = r.text(kCmdText, v);
    } else if (key == "symbol") {
      f.symbol = r.text(kSymbolText, v);
    } else if (key == "old") {
      f.old_is = FieldReader::presence(v);
      f.old_text = r.text(kOldText, v);
    } else if (key == "new") {
      f.new_text = r.text(kNewText, v);
    } else if (key == "ok") {
      // Only a boolean false gives 0: a numeric 0 reads as 2, and refused() stays false for it.
      f.ok = v.is_null() ? -1 : v.is_boolean() ? (v.get_bool() ? 1 : 0) : 2;
    } else if (key == "scaffold") {
      f.scaffold = v.truthy();
    } else if (key == "step") {
      f.has_step = v.is_number_integer();
    }
  });
  return f;
}

namespace {
// Blocks added beyond the reserved one (lower case can be longer than the
// text it comes from).
constexpr std::size_t kArenaOverflowBlock = 4096;
}  // namespace

void TextArena::reserve(std::size_t n) {
  if (n == 0) return;
  blocks_.push_back(std::make_unique_for_overwrite<char[]>(n));
  size_ = n;
  used_ = 0;
  held_ += n;
}

char* TextArena::room(std::size_t n) {
  // The tail of the old block is given up: with 90 of 100 bytes used, a request for 20 opens a
  // block of 4096. Views handed out earlier stay valid, since growing the vector moves the
  // pointers and not the blocks.
  if (blocks_.empty() || size_ - used_ < n) {
    size_ = std::max(kArenaOverflowBlock, n);
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(size_));
    used_ = 0;
    held_ += size_;
  }
  char* at = blocks_.back().get() + used_;
  used_ += n;
  return at;
}

std::string_view TextArena::copy(std::string_view s) {
  if (s.empty()) return {};
  char* at = room(s.size());
  std::memcpy(at, s.data(), s.size());
  return {at, s.size()};
}

bool TextArena::lowers_to_copy(std::string_view s) {
  return std::any_of(s.begin(), s.end(),
                     [](char c) { return (c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80; });
}

std::string_view TextArena::copy_lower(std::string_view s) {
  bool capital = false;
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      std::string lowered = base::lower(s);
      return lowered == s ? s : copy(lowered);
    }
    capital = capital || (c >= 'A' && c <= 'Z');
  }
  // Without a copy the result views the caller's memory, so `s` must outlive it.
  if (!capital) return s;
  char* at = room(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) at[i] = (s[i] >= 'A' && s[i] <= 'Z') ? static_cast<char>(s[i] - 'A' + 'a') : s[i];
  return {at, s.size()};
}

// The cast is unchecked: `owner` must point to a Snapshot.
const Snapshot& snapshot_of(const ParsedLedger& parsed) { return *static_cast<const Snapshot*>(parsed.owner.get()); }

}  // namespace tamberlow::event_journal::internal
