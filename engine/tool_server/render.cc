/*
 * Picks the text form of a daemon reply and builds it. _render tries its rules in a fixed order:
 * JSON for verbose requests, "get", errors and replies that are not maps, then a prose block, then
 * the first record list it finds, and JSON again when nothing fits. A list takes its length from
 * list_cap and its lines from _line, which splits memories from other records; one GitCache serves
 * all lines of a rendering. Lookups go through field, which turns an absent key into null, so the
 * rules can test a value's type directly.
 */
#include "engine/tool_server/render.h"

#include "engine/base/json_text.h"
#include "engine/base/text.h"
#include "engine/tool_server/tool_catalogue.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <vector>

namespace tamberlow::tool_server {
namespace {

// Where a reply keeps its records, in the order they are looked for.
constexpr std::string_view kRenderListKeys[] = {"entries", "events", "results", "items", "timeline", "history"};

const Json kNull;

// A field's value shown as text: a text as it is, anything else (numbers,
// booleans, null, lists, maps) as its JSON text.
std::string text_of(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return json_text(v);
}

// The result refers into `obj` or to kNull, so `obj` must outlive it. An absent key and a key
// holding null look the same to the caller.
const Json& field(const Json& obj, std::string_view key) {
  const Json* v = base::find(obj, key);
  return v != nullptr ? *v : kNull;
}

// The first of `keys` whose value is truthy, as text; "" when none is.
std::string first_truthy(const Json& obj, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    const Json& v = field(obj, key);
    if (base::truthy(v)) return text_of(v);
  }
  return "";
}

std::string two_decimals(double d) { return fmt::format("{:.2f}", d); }

// When, what, which file and whether it passed, for a ledger event, a
// timeline item or any other record that is not a memory.
std::string other_line(const Json& e) {
  const std::string when = first_truthy(e, {"when", "date", "ts", "commit"});
  const std::string kind = first_truthy(e, {"kind", "action", "op"});
  const Json& file_v = field(e, "file");
  const std::string file = base::truthy(file_v) ? text_of(file_v) : "";
  std::string outcome;
  if (const Json& ok = field(e, "ok"); !ok.is_null()) outcome = base::truthy(ok) ? " PASS" : " FAIL";
  // The blanks are added even around empty parts and only the ends are stripped, so a record with
  // a kind and an outcome but no file reads "command  PASS" with two blanks.
  return base::strip(when + " " + kind + " " + file + outcome);
}

std::string memory_line(const Json& e, const Json& root, GitCache* gitcache) {
  std::string line;
  if (const Json& id = field(e, "id"); base::truthy(id)) line += "[m:" + text_of(id) + "] ";
  // Stripping comes first so that line breaks at the ends vanish; one_line then only has to
  // replace the inner ones, which keeps one record on one line.
  if (const Json& text = field(e, "text"); !text.is_null()) line += base::one_line(base::strip(text_of(text)));

  std::vector<std::string> meta;
  if (const Json& type = field(e, "type"); base::truthy(type)) meta.push_back(text_of(type));
  // Only real numbers count: a salience of "0.9" or true is left out, while 0 is shown as 0.00.
  if (const Json& sal = field(e, "salience"); sal.is_number()) meta.push_back(two_decimals(sal.get<double>()));
  if (std::string uses = first_truthy(e, {"helpful_count", "uses", "used"}); !uses.empty()) meta.push_back(uses + "×");
  if (const Json& score = field(e, "score"); score.is_number()) meta.push_back("score " + two_decimals(score.get<double>()));
  if (!meta.empty()) line += " · " + base::join(meta, " · ");

  std::vector<std::string> marks;
  if (base::truthy(field(e, "pinned"))) marks.push_back("📌");
  if (const Json& pol = field(e, "polarity"); pol.is_string() && pol.get_ref<const std::string&>() == "avoid")
    marks.push_back("⚠AVOID");
  if (base::truthy(field(e, "code_changed"))) marks.push_back("⚠verify");
  if (gitcache != nullptr) {
    if (auto mark = _code_state(root, field(e, "files"), *gitcache); mark && !mark->empty()) marks.push_back("⚑" + *mark);
  }
  if (!marks.empty()) line += " " + base::join(marks, " ");
  return line;
}

// A whole number written out that does not fit in 64 bits: its sign.
std::optional<int> oversized_whole_number(const Json& v) {
  // list_cap asks only after base::to_int has failed, so an unsigned number that gets here is
  // taken as too large and not converted.
  if (v.is_number_unsigned()) return 1;
  if (v.is_number_float()) {
    const double d = v.get<double>();
    return d > 0 ? 1 : -1;
  }
  if (!v.is_string()) return std::nullopt;
  const std::string s = base::strip(v.get_ref<const std::string&>());
  // `i` is where the digits must start: 1 after a sign, otherwise 0. Reaching the end at once
  // means an empty text or a lone sign, which is no number.
  std::size_t i = s.empty() || (s[0] != '+' && s[0] != '-') ? 0 : 1;
  if (i == s.size()) return std::nullopt;
  for (std::size_t j = i; j < s.size(); ++j) {
    if (s[j] < '0' || s[j] > '9') return std::nullopt;
  }
  return s[0] == '-' ? -1 : 1;
}

std::string render_list(std::string_view name, const Json& list, const Json& args) {
  const long long cap = list_cap(name, field(args, "limit"));
  const long long len = static_cast<long long>(list.size());
  // A negative cap drops records from the end: 30 records with -3 show 27, with -40 none. `len` is
  // never negative, so adding even the smallest long long cannot overflow.
  const long long shown = cap >= 0 ? std::min(cap, len) : std::max(0LL, len + cap);

  // One cache per rendering: git runs at most once for all shown records.
  GitCache cache;
  const Json& root = field(args, "root");
  std::vector<std::string> lines;
  for (long long i = 0; i < shown; ++i) {
    std::string line = _line(list[static_cast<std::size_t>(i)], root, &cache);
    if (!line.empty()) lines.push_back(std::move(line));
  }
  std::string body = lines.empty() ? std::string(EMPTY_LIST) : base::join(lines, "\n");
  // Counts what the cap cut off, not records whose line came out empty: 4 records under a limit of
  // 3 give "+1 more" even if one of the three was dropped.
  if (len > shown)
    body += fmt::format("\n… +{} more — raise `limit`, or `get(id)` for full detail", len - shown);
  return body;
}

std::string render_block(const Json& resp) {
  const std::string& block = resp["block"].get_ref<const std::string&>();
  std::string text = block.empty() ? std::string(EMPTY_BLOCK) : block;
  if (const Json& followups = field(resp, "followups"); base::truthy(followups)) {
    std::vector<std::string> items;
    if (followups.is_array()) {
      for (const auto& q : followups) items.push_back(text_of(q));
    } else {
      items.push_back(text_of(followups));
    }
    text += std::string(FOLLOWUPS_PREFIX) + base::join(items, "; ");
  }
  return text;
}

}  // namespace

std::string json_text(const Json& v) { return base::dump_spaced(v, base::NonAscii::kKeep); }

long long list_cap(std::string_view name, const Json& limit) {
  const auto& caps = RENDER_CAP();
  auto it = caps.find(name);
  const long long dflt = it == caps.end() ? DEFAULT_CAP : it->second;
  // Null, 0 and an empty text are no request at all and must be caught before the conversion, or a
  // limit of 0 would show nothing.
  if (!base::truthy(limit)) return dflt;
  // Only the upper side is bounded; negative values pass through for render_list to interpret.
  if (auto n = base::to_int(limit)) return std::min(*n, MAX_CAP);
  if (auto sign = oversized_whole_number(limit)) return *sign > 0 ? MAX_CAP : std::numeric_limits<long long>::min();
  return dflt;
}

std::string _render(std::string_view name, const Json& resp, const Json& args) {
  if (base::truthy(field(args, "verbose")) || name == "get") return json_text(resp);
  // The key alone decides, even with a null value. Testing it before the lists keeps a failed
  // reply with empty "entries" from reading as "(no matches)".
  if (!resp.is_object() || resp.contains("error")) return json_text(resp);
  // A reply with both a block and "entries" falls through to the list, so a history reply shows
  // its records and not the prose.
  if (field(resp, "block").is_string() && !resp.contains("entries")) return render_block(resp);
  for (auto key : kRenderListKeys) {
    const Json& list = field(resp, key);
    if (!list.is_array()) continue;
    std::string text = render_list(name, list, args);
    // The daemon's block says it in its last line; a list says it here.
    if (const Json& left_out = field(resp, USER_MEMORY_ERROR_KEY); left_out.is_string()) {
      text += "\n(the user's own memory is not shown: " + left_out.get<std::string>() + ")";
    }
    if (const Json& partial = field(resp, PARTIAL_RANKING_KEY); partial.is_string()) {
      text += "\n(" + partial.get<std::string>() + ")";
    }
    return text;
  }
  return json_text(resp);
}

std::string _line(const Json& e, const Json& root, GitCache* gitcache) {
  if (!e.is_object()) return text_of(e);
  // The key's presence makes a record a memory, so one whose text is null or empty still gets its
  // id, meta parts and marks.
  if (!e.contains("text")) return other_line(e);
  return memory_line(e, root, gitcache);
}

}  // namespace tamberlow::tool_server
