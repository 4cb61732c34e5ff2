/*
 * Turns the members of ledger events into the text that views show. A member is read as text, cut
 * to a number of code points, and followed by a mark that tells what was left out. first_recorded
 * pairs a text with the length the ledger keeps of it, so that block_body and line_body can tell a
 * cut made here from one that may have been made when the event was recorded. Many helpers return
 * views into a scratch string given by the caller, which must outlive the view and not be
 * rewritten while it is in use.
 */
#include "engine/hooks/_event_journal/view_text.h"

#include "engine/hooks/_event_journal/ledger_views.h"

#include "engine/base/text.h"

#include <fmt/format.h>

#include <climits>
#include <cstdint>
#include <iterator>

namespace tamberlow::event_journal::views {

namespace {

// The members an event's text joins, in order.
constexpr std::string_view kTextMembers[] = {"cmd", "path", "symbol", "new", "old", "result"};

// member() returns a reference, so the null it gives for an absent key has to outlive the call.
const base::Json& null_value() {
  static const base::Json null = nullptr;
  return null;
}

}  // namespace

FieldValue member(const LedgerRecord& e, std::string_view key) { return e.get(key); }

const base::Json& member(const base::Json& e, std::string_view key) {
  const base::Json* v = base::find(e, key);
  return v ? *v : null_value();
}

// The result points into `v` when that is a string, else into `scratch`; the next use of the same
// scratch string may overwrite it.
std::string_view text_of(const base::Json& v, std::string& scratch) {
  if (v.is_string()) return v.get_ref<const std::string&>();
  scratch = value_text(v);
  return scratch;
}

std::string_view text_of(const FieldValue& v, std::string& scratch) {
  if (v.is_string()) return v.str();
  scratch = value_text(v);
  return scratch;
}

std::string_view text_or_empty(const base::Json& v, std::string& scratch) {
  if (!truthy(v)) return {};
  return text_of(v, scratch);
}

std::string_view text_or_empty(const FieldValue& v, std::string& scratch) {
  if (!v.truthy()) return {};
  return text_of(v, scratch);
}

std::string first_text(const LedgerRecord& e, std::initializer_list<std::string_view> keys) {
  std::string scratch;
  for (std::string_view key : keys) {
    const std::string_view t = text_or_empty(member(e, key), scratch);
    // Copied out here, because the view may point into the local scratch string.
    if (!t.empty()) return std::string(t);
  }
  return {};
}

namespace {

// Code points of the text under `key` that the ledger keeps of an event
// (0: it keeps the text whole, or the text is not the ledger's own).
std::size_t recorded_chars(const LedgerRecord& e, std::string_view key) {
  if (key == "new" || key == "old") return EDIT_TEXT_CHARS;
  if (key == "path") return PATH_CHARS;
  if (key != "cmd") return 0;
  // The limit of a command depends on the kind of event; an "ev" that is not a string counts as an
  // empty kind.
  const FieldValue ev = member(e, "ev");
  return cmd_chars(ev.is_string() ? ev.str() : std::string_view());
}

}  // namespace

RecordedText first_recorded(const LedgerRecord& e, std::initializer_list<std::string_view> keys) {
  std::string scratch;
  for (std::string_view key : keys) {
    const std::string_view t = text_or_empty(member(e, key), scratch);
    // The limit belongs to the key that supplied the text. A text found under "tool" gets 0, so
    // its mark never speaks of the record.
    if (!t.empty()) return {std::string(t), recorded_chars(e, key)};
  }
  return {};
}

namespace {

// The code points of `s` a cut at n keeps: SIZE_MAX for no cut.
std::size_t kept_by(std::string_view s, std::optional<long long> n) {
  // SIZE_MAX lets the callers compare as usual: no text is longer, so nothing is cut or marked.
  if (!n) return SIZE_MAX;
  if (*n >= 0) return static_cast<std::size_t>(*n);
  // A negative n drops code points from the end: -3 on a text of 10 keeps 7. Only this case has to
  // count the text.
  return first_count(base::cp_len(s), *n);
}

std::string head(std::string_view s, std::size_t keep) {
  // A text never has more code points than bytes, so a `keep` of at least the byte size means the
  // whole text.
  return keep >= s.size() ? std::string(s) : base::cp_head(s, keep);
}

// The mark of a body cut to `keep` code points, else of one the ledger may
// have cut.
std::string body_mark(const RecordedText& body, std::size_t keep) {
  return body.kept > 0 ? captured_cut_mark(body.text, keep, body.kept) : cut_mark(body.text, keep);
}

template <typename V>
std::string shown_time_of(const V& at) {
  std::string scratch;
  std::string out = base::cp_head(text_or_empty(at, scratch), TIME_CHARS);
  for (char& c : out) {
    if (c == 'T') c = ' ';
  }
  return out;
}

}  // namespace

std::string shown_time(const base::Json& at) { return shown_time_of(at); }
std::string shown_time(const FieldValue& at) { return shown_time_of(at); }

std::string cut(std::string_view s, long long n) {
  if (n >= 0) return base::cp_head(s, static_cast<std::size_t>(n));
  return base::cp_slice(s, 0, n);
}

std::size_t first_count(std::size_t size, long long k) {
  if (k >= 0) return static_cast<unsigned long long>(k) < size ? static_cast<std::size_t>(k) : size;
  // Negating LLONG_MIN would overflow, so its magnitude is built in unsigned arithmetic. With size
  // 10, k = -3 gives 7 and k = -12 gives 0.
  const unsigned long long drop = k == LLONG_MIN ? static_cast<unsigned long long>(LLONG_MAX) + 1 : static_cast<unsigned long long>(-k);
  return drop >= size ? 0 : size - static_cast<std::size_t>(drop);
}

std::string indented(std::string_view s) { return base::replace_all(s, "\n", BODY_NEWLINE); }

std::string cut_with_mark(std::string_view s, std::optional<long long> n) {
  const std::size_t keep = kept_by(s, n);
  // The mark is made from the whole text, not from the head, since it states the full length.
  return head(s, keep) + cut_mark(s, keep);
}

std::string block_body(const RecordedText& body, std::optional<long long> n) {
  const std::size_t keep = kept_by(body.text, n);
  // The mark is worked out on the text before its newlines are replaced, so the counts refer to
  // the event's own characters.
  return indented(head(body.text, keep)) + body_mark(body, keep);
}

std::string line_body(const RecordedText& body, std::optional<long long> n) {
  const std::size_t keep = kept_by(body.text, n);
  return one_line(head(body.text, keep)) + body_mark(body, keep);
}

// A null outcome gives no mark at all, so a call still without its result is not shown as failed.
std::string_view outcome_mark(const base::Json& ok, std::string_view ok_mark, std::string_view fail_mark) {
  if (ok.is_null()) return {};
  return truthy(ok) ? ok_mark : fail_mark;
}

std::string_view outcome_mark(const FieldValue& ok, std::string_view ok_mark, std::string_view fail_mark) {
  if (ok.is_null()) return {};
  return ok.truthy() ? ok_mark : fail_mark;
}

bool is_int(const base::Json& v) { return v.is_number_integer(); }

__int128 step_key(const base::Json& step) {
  // Unsigned is tested first because is_number_integer is true for unsigned values too, and
  // reading those above INT64_MAX as signed would give a wrong number. The 128-bit key holds both
  // ranges, so -1 sorts below 0 and UINT64_MAX above every signed step.
  if (step.is_number_unsigned()) return static_cast<__int128>(step.get<std::uint64_t>());
  if (step.is_number_integer()) return static_cast<__int128>(step.get<std::int64_t>());
  return 0;
}

__int128 step_key(const FieldValue& step) {
  if (step.is_number_unsigned()) return static_cast<__int128>(step.get_uint());
  if (step.is_number_integer()) return static_cast<__int128>(step.get_int());
  return 0;
}

// Both branches join the same six members in the same order, so `parts` and kTextMembers must be
// changed together. An empty member still leaves its separator, which keeps the number of spaces
// at five.
std::string event_text(const LedgerRecord& e, const internal::RecordFields* f) {
  std::string joined;
  std::string scratch;
  if (f) {
    const std::string_view result = text_or_empty(member(e, "result"), scratch);
    joined.reserve(f->cmd.size() + f->path.size() + f->symbol.size() + f->new_text.size() + f->old_text.size() +
                   result.size() + 5);
    const std::string_view parts[] = {f->cmd, f->path, f->symbol, f->new_text, f->old_text, result};
    for (std::size_t i = 0; i < std::size(parts); ++i) {
      if (i) joined.push_back(' ');
      joined.append(parts[i]);
    }
    return base::lower(joined);
  }
  bool first = true;
  for (std::string_view key : kTextMembers) {
    if (!first) joined.push_back(' ');
    first = false;
    // append copies the text at once, so the scratch string is free for the next member.
    joined.append(text_or_empty(member(e, key), scratch));
  }
  return base::lower(joined);
}

}  // namespace tamberlow::event_journal::views

namespace tamberlow::event_journal {

std::string cut_mark(std::string_view text, std::size_t chars) {
  // Bytes bound code points from above: most texts need no count.
  if (text.size() <= chars) return {};
  const std::size_t length = base::cp_len(text);
  if (length <= chars) return {};
  // Cutting a text of 1200 code points to 400 gives "400 of 1200 characters".
  return " … [cut: " + std::to_string(chars) + " of " + std::to_string(length) + " characters]";
}

std::string cut_marked(std::string_view text, std::size_t chars) {
  std::string mark = cut_mark(text, chars);
  if (mark.empty()) return std::string(text);
  return base::cp_head(text, chars) + mark;
}

// The cut comes before the line is flattened, so `chars` counts characters of the original text.
std::string one_line(std::string_view text, std::size_t chars) { return one_line(cut_marked(text, chars)); }

std::string kept_mark(std::string_view text, std::size_t kept) {
  // A text shorter than the limit cannot have been cut by it; one of exactly that length may have
  // been. A `kept` of 0 would mark even an empty text, which is why body_mark checks for it first.
  if (base::cp_len(text) < kept) return {};
  return fmt::format(" … [cut: the record keeps the first {} characters]", kept);
}

std::string captured_cut_mark(std::string_view text, std::size_t chars, std::size_t kept,
                              std::optional<std::string_view> as_recorded) {
  std::string mark = cut_mark(text, chars);
  // The length test needs the text as the ledger holds it; a caller whose `text` has been changed
  // since passes that form separately.
  const std::string_view recorded = as_recorded.value_or(text);
  if (mark.empty()) return kept_mark(recorded, kept);
  // A text exactly as long as the ledger keeps may have been cut there: its
  // length is the record's, not the text's. A longer one (another writer's)
  // is whole.
  if (base::cp_len(recorded) != kept) return mark;
  // With 80 characters shown of a text exactly as long as a 400-character limit, this reads "80
  // shown; the record keeps the first 400 characters" and claims no total.
  return fmt::format(" … [cut: {} shown; the record keeps the first {} characters]", chars, kept);
}

std::string recorded_text(std::string_view text, std::size_t kept, std::optional<std::size_t> chars) {
  if (!chars) return std::string(text) + kept_mark(text, kept);
  return base::cp_head(text, *chars) + captured_cut_mark(text, *chars, kept);
}
std::string recorded_cmd(std::string_view cmd, std::string_view kind, std::optional<std::size_t> chars) {
  return recorded_text(cmd, cmd_chars(kind), chars);
}
std::string recorded_path(std::string_view path, std::optional<std::size_t> chars) {
  return recorded_text(path, PATH_CHARS, chars);
}

std::string_view failed_mark(const LedgerRecord& e) { return host_refused(e) ? FAILED_MARK : std::string_view(); }

// An event without a command shows its path, and without either its tool name. No `chars` means no
// cut here, though the mark for the ledger's own limit can still follow.
std::string shown_action(const LedgerRecord& e, std::optional<std::size_t> chars) {
  return views::line_body(views::first_recorded(e, {"cmd", "path", "tool"}),
                          chars ? std::optional<long long>(static_cast<long long>(*chars)) : std::nullopt);
}

}  // namespace tamberlow::event_journal
