// A ledger record as the parsed ledger holds it: its members packed one
// after the other in a byte block (texts decoded, numbers and flags in a few
// bytes), read in place. A memory directory's ledger can hold hundreds of
// thousands of records and the daemon keeps several ledgers parsed, so a
// record costs about the bytes of its line rather than a tree of JSON nodes.
//
// Reading a record gives what the JSON object of its line gives: the same
// members in the same order, each of the same type and value; `to_json`
// builds that object for a reply.
#pragma once

#include "engine/base/value.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

namespace tamberlow::event_journal {

// One member's value, viewed in the record that holds it (valid for as long
// as the record is). Absent members read as null.
class FieldValue {
 public:
  enum class Kind : std::uint8_t { kNull, kBool, kInt, kUint, kFloat, kText, kOther };

  FieldValue() = default;
  static FieldValue text(std::string_view s) { return FieldValue(Kind::kText, {}, s); }
  static FieldValue boolean(bool b) { return FieldValue(Kind::kBool, {.b = b}); }
  static FieldValue integer(std::int64_t i) { return FieldValue(Kind::kInt, {.i = i}); }
  static FieldValue unsigned_integer(std::uint64_t u) { return FieldValue(Kind::kUint, {.u = u}); }
  static FieldValue real(double d) { return FieldValue(Kind::kFloat, {.d = d}); }
  // A list or an object, kept as JSON beside the records.
  static FieldValue other(const base::Json* j) { return FieldValue(Kind::kOther, {}, {}, j); }

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }
  bool is_string() const { return kind_ == Kind::kText; }
  bool is_boolean() const { return kind_ == Kind::kBool; }
  bool is_number_integer() const { return kind_ == Kind::kInt || kind_ == Kind::kUint; }
  bool is_number_unsigned() const { return kind_ == Kind::kUint; }
  bool is_number_float() const { return kind_ == Kind::kFloat; }
  bool is_number() const { return is_number_integer() || is_number_float(); }

  // The text of a text value ("" for any other).
  std::string_view str() const { return text_; }
  bool get_bool() const { return num_.b; }
  std::int64_t get_int() const { return num_.i; }
  std::uint64_t get_uint() const { return num_.u; }
  double get_float() const { return num_.d; }
  // The value as a bool, number or text, as base::Json::get<T> reads it
  // from a value of that kind.
  template <typename T>
  T get() const {
    if constexpr (std::is_same_v<T, bool>) {
      return num_.b;
    } else if constexpr (std::is_same_v<T, std::string>) {
      return std::string(text_);
    } else {
      if (kind_ == Kind::kFloat) return static_cast<T>(num_.d);
      return kind_ == Kind::kUint ? static_cast<T>(num_.u) : static_cast<T>(num_.i);
    }
  }
  // The list or object of a kOther value.
  const base::Json& other_json() const { return *other_; }

  // The value as JSON.
  base::Json to_json() const;
  // Equality as JSON values compare (numbers by value, whatever their kind).
  bool operator==(const FieldValue& o) const;
  // The truthiness rule of base::truthy.
  bool truthy() const;

 private:
  union Number {
    bool b;
    std::int64_t i;
    std::uint64_t u;
    double d;
  };
  FieldValue(Kind kind, Number num, std::string_view text = {}, const base::Json* other = nullptr)
      : kind_(kind), num_(num), text_(text), other_(other) {}

  Kind kind_ = Kind::kNull;
  Number num_{};
  std::string_view text_;
  const base::Json* other_ = nullptr;
};

// base::value_text and base::truthy of the value; both names read JSON
// values and record members alike in the ledger's code.
std::string value_text(const FieldValue& v);
inline bool truthy(const FieldValue& v) { return v.truthy(); }
using base::truthy;
using base::value_text;

class LedgerRecord {
 public:
  // The value of `key` (null when absent).
  FieldValue get(std::string_view key) const;
  bool contains(std::string_view key) const;
  // The value of `key` as JSON; throws std::out_of_range when absent.
  base::Json at(std::string_view key) const;
  // Calls f(key, value) for every member, in order.
  template <typename F>
  void each(F&& f) const;
  // The record as the JSON object its line held (with its "step").
  base::Json to_json() const;

  // The "step" a record without an integer one of its own gets in the list.
  void set_step(std::int64_t step) { step_ = step; }
  std::int64_t assigned_step() const { return step_; }

 private:
  friend class RecordPacker;
  struct Cursor;
  // The value of `key` in `value` (null when absent); false when absent.
  bool find(std::string_view key, FieldValue& value) const;
  const char* data_ = nullptr;
  std::int64_t step_ = 0;
};

// Whether the host refused the tool call (its "ok" is false): what the call
// asked for did not happen.
inline bool host_refused(const LedgerRecord& e) {
  const FieldValue ok = e.get("ok");
  return ok.is_boolean() && !ok.get_bool();
}

// Lists and objects inside records, kept as JSON; a deque keeps their
// places as it grows.
using OtherValues = std::unique_ptr<std::deque<base::Json>>;

// Packs records into one block.
class RecordPacker {
 public:
  // Appends the members of `obj` (an object; its lists and objects are moved
  // out) and returns where they start. A record given `step_slot` reads its
  // "step" from its own field: that member (kept in its place, or added
  // last) is packed without a value.
  std::size_t pack(base::Json& obj, bool step_slot);
  std::size_t size() const { return bytes_.size(); }
  // The block, copied to exactly its size; records are placed in it with
  // `place`. The others must be kept as long as the records are.
  std::unique_ptr<char[]> take_block() const;
  OtherValues take_others() { return std::move(others_); }
  static void place(LedgerRecord& rec, const char* block, std::size_t offset) { rec.data_ = block + offset; }

 private:
  OtherValues others_;
  std::string bytes_;
};

// --- internals of the packed form ------------------------------------------------

namespace record_bytes {

// Member keys written as one byte; any other key is written out.
inline constexpr std::string_view kKnownKeys[] = {"ev",  "at",     "tool",     "ok",   "tid",   "path", "cmd",
                                                  "old", "new",    "symbol",   "step", "result"};
inline constexpr std::uint8_t kSpelledKey = 0;  // then a length and the key's bytes
inline constexpr std::uint8_t kEnd = 0xff;

enum Tag : std::uint8_t { kNull, kFalse, kTrue, kInt, kUint, kFloat, kText, kOther, kStepSlot };

// A length in 7-bit groups, low first.
inline std::size_t read_length(const char*& p) {
  std::size_t n = 0;
  for (int shift = 0;; shift += 7) {
    const auto b = static_cast<std::uint8_t>(*p++);
    n |= static_cast<std::size_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) return n;
  }
}

}  // namespace record_bytes

struct LedgerRecord::Cursor {
  const char* p;
  std::int64_t step;
  // Reads the next member; false at the end.
  bool next(std::string_view& key, FieldValue& value);
};

template <typename F>
void LedgerRecord::each(F&& f) const {
  Cursor c{data_, step_};
  std::string_view key;
  FieldValue value;
  while (c.next(key, value)) f(key, value);
}

}  // namespace tamberlow::event_journal
