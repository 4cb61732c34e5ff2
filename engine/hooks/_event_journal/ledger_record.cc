/*
 * Turns JSON objects into packed byte runs and reads them back member by member. `pack` writes
 * each member as a key byte, a tag and the value's bytes, and closes the record with `kEnd`;
 * `Cursor::next` decodes that same layout, so the two must change together. Lookups and `to_json`
 * all walk the record through that cursor from its first byte. Texts come back as views into the
 * block and lists or objects as pointers into the packer's deque, so both must outlive the values
 * read.
 */
#include "engine/hooks/_event_journal/ledger_record.h"

#include <cstring>
#include <iterator>
#include <stdexcept>

namespace tamberlow::event_journal {

namespace {

using namespace record_bytes;

// Low seven bits go first, with the top bit set on every byte but the last, as `read_length`
// expects. 300 (0x12c) becomes 0xac 0x02; a length below 128 takes one byte.
void put_length(std::string& out, std::size_t n) {
  while (n >= 0x80) {
    out.push_back(static_cast<char>((n & 0x7f) | 0x80));
    n >>= 7;
  }
  out.push_back(static_cast<char>(n));
}

template <typename T>
void put_raw(std::string& out, T v) {
  char b[sizeof(T)];
  // Values follow keys and texts of any length, so they sit at unaligned offsets; memcpy reads and
  // writes them where a cast pointer would be undefined.
  std::memcpy(b, &v, sizeof(T));
  out.append(b, sizeof(T));
}

template <typename T>
T get_raw(const char*& p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  p += sizeof(T);
  return v;
}

// A known key is stored as its index plus one, which leaves 0 for `kSpelledKey`: "ev" is 1 and
// "step" is 11. The table must stay at 254 entries or fewer, or a key would collide with `kEnd`.
void put_key(std::string& out, std::string_view key) {
  for (std::size_t i = 0; i < std::size(kKnownKeys); ++i) {
    if (kKnownKeys[i] == key) {
      out.push_back(static_cast<char>(i + 1));
      return;
    }
  }
  out.push_back(static_cast<char>(kSpelledKey));
  put_length(out, key.size());
  out.append(key);
}

}  // namespace

base::Json FieldValue::to_json() const {
  switch (kind_) {
    case Kind::kNull: return nullptr;
    case Kind::kBool: return num_.b;
    case Kind::kInt: return num_.i;
    case Kind::kUint: return num_.u;
    case Kind::kFloat: return num_.d;
    case Kind::kText: return std::string(text_);
    case Kind::kOther: return *other_;
  }
  return nullptr;
}

bool FieldValue::operator==(const FieldValue& o) const {
  // Texts compare without building JSON, and a text never equals another kind. The rest goes
  // through JSON so that 1 equals 1.0.
  if (kind_ == Kind::kText || o.kind_ == Kind::kText) return kind_ == o.kind_ && text_ == o.text_;
  return to_json() == o.to_json();
}

bool FieldValue::truthy() const {
  switch (kind_) {
    case Kind::kNull: return false;
    case Kind::kBool: return num_.b;
    case Kind::kInt: return num_.i != 0;
    case Kind::kUint: return num_.u != 0;
    case Kind::kFloat: return num_.d != 0.0;
    case Kind::kText: return !text_.empty();
    case Kind::kOther: return base::truthy(*other_);
  }
  return false;
}

std::string value_text(const FieldValue& v) {
  if (v.is_string()) return std::string(v.str());
  if (v.kind() == FieldValue::Kind::kOther) return base::value_text(v.other_json());
  return base::value_text(v.to_json());
}

bool LedgerRecord::Cursor::next(std::string_view& key, FieldValue& value) {
  const auto k = static_cast<std::uint8_t>(*p++);
  if (k == kEnd) {
    // Stays on `kEnd`, so calling again after the end returns false again instead of reading into
    // the next record.
    --p;
    return false;
  }
  if (k == kSpelledKey) {
    const std::size_t n = read_length(p);
    key = std::string_view(p, n);
    p += n;
  } else {
    key = kKnownKeys[k - 1];
  }
  switch (static_cast<Tag>(*p++)) {
    case kNull: value = FieldValue(); break;
    case kFalse: value = FieldValue::boolean(false); break;
    case kTrue: value = FieldValue::boolean(true); break;
    case kInt: value = FieldValue::integer(get_raw<std::int64_t>(p)); break;
    case kUint: value = FieldValue::unsigned_integer(get_raw<std::uint64_t>(p)); break;
    case kFloat: value = FieldValue::real(get_raw<double>(p)); break;
    case kText: {
      const std::size_t n = read_length(p);
      value = FieldValue::text(std::string_view(p, n));
      p += n;
      break;
    }
    case kOther: value = FieldValue::other(get_raw<const base::Json*>(p)); break;
    case kStepSlot: value = FieldValue::integer(step); break;
  }
  return true;
}

bool LedgerRecord::find(std::string_view key, FieldValue& value) const {
  Cursor c{data_, step_};
  std::string_view k;
  while (c.next(k, value)) {
    if (k == key) return true;
  }
  // The scan has overwritten `value` with each member it passed, so the last one must be cleared.
  value = FieldValue();
  return false;
}

// A stored null and an absent key look the same here; `contains` tells them apart.
FieldValue LedgerRecord::get(std::string_view key) const {
  FieldValue v;
  find(key, v);
  return v;
}

bool LedgerRecord::contains(std::string_view key) const {
  FieldValue v;
  return find(key, v);
}

base::Json LedgerRecord::at(std::string_view key) const {
  FieldValue v;
  if (!find(key, v)) throw std::out_of_range("no member " + std::string(key));
  return v.to_json();
}

base::Json LedgerRecord::to_json() const {
  base::Json out = base::Json::object();
  each([&](std::string_view key, const FieldValue& v) { out[std::string(key)] = v.to_json(); });
  return out;
}

std::unique_ptr<char[]> RecordPacker::take_block() const {
  auto block = std::make_unique_for_overwrite<char[]>(bytes_.size());
  std::memcpy(block.get(), bytes_.data(), bytes_.size());
  return block;
}

// Returns an offset, not a pointer, because `bytes_` may reallocate as later records are appended.
std::size_t RecordPacker::pack(base::Json& obj, bool step_slot) {
  const std::size_t start = bytes_.size();
  bool step_placed = false;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& key = it.key();
    base::Json& v = it.value();
    put_key(bytes_, key);
    // The member's own value is dropped: with a slot, {"step": 1.5} reads back as the integer
    // given to `set_step`, in the same position.
    if (step_slot && key == "step") {
      bytes_.push_back(static_cast<char>(kStepSlot));
      step_placed = true;
      continue;
    }
    switch (v.type()) {
      case base::Json::value_t::null: bytes_.push_back(static_cast<char>(kNull)); break;
      case base::Json::value_t::boolean: bytes_.push_back(static_cast<char>(v.get<bool>() ? kTrue : kFalse)); break;
      case base::Json::value_t::number_integer:
        bytes_.push_back(static_cast<char>(kInt));
        put_raw(bytes_, v.get<std::int64_t>());
        break;
      case base::Json::value_t::number_unsigned:
        bytes_.push_back(static_cast<char>(kUint));
        put_raw(bytes_, v.get<std::uint64_t>());
        break;
      case base::Json::value_t::number_float:
        bytes_.push_back(static_cast<char>(kFloat));
        put_raw(bytes_, v.get<double>());
        break;
      case base::Json::value_t::string: {
        const std::string& s = v.get_ref<const std::string&>();
        bytes_.push_back(static_cast<char>(kText));
        put_length(bytes_, s.size());
        bytes_.append(s);
        break;
      }
      default:
        if (!others_) others_ = std::make_unique<std::deque<base::Json>>();
        // push_back on a deque leaves existing elements where they are, so addresses already
        // packed stay valid. The block holds this raw pointer, so it has meaning only within this
        // process.
        others_->push_back(std::move(v));
        bytes_.push_back(static_cast<char>(kOther));
        put_raw(bytes_, static_cast<const base::Json*>(&others_->back()));
        break;
    }
  }
  if (step_slot && !step_placed) {
    put_key(bytes_, "step");
    bytes_.push_back(static_cast<char>(kStepSlot));
  }
  bytes_.push_back(static_cast<char>(kEnd));
  return start;
}

}  // namespace tamberlow::event_journal
