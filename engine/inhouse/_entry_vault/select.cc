/*
 * Turns entries into text for a reader: a plain view of them in the order given, or a context
 * block kept within limits. For the block, the core text is fitted first and its length charged,
 * then the entries are sorted by an Order key and offered one line at a time against a budget in
 * code points and a ReplyRoom in bytes. select_for_injection is the same selection with the byte
 * room unbounded.
 */
#include "engine/inhouse/_entry_vault/entry_vault.h"

#include "engine/base/reply_room.h"
#include "engine/base/text.h"

#include <algorithm>
#include <numeric>
#include <tuple>

namespace tamberlow::entry_vault {

namespace {

struct Order {
  bool pinned;
  bool boosted;
  double salience;
  std::string time;
};

Order order_of(const Json& e, const std::unordered_set<std::string>& boost_ids) {
  Order o;
  o.pinned = base::get_bool(e, "pinned", false);
  std::string id = base::get_str(e, "id");
  // An entry without an id is not boosted, even if the set holds an empty string.
  o.boosted = !id.empty() && boost_ids.contains(id);
  const Json* s = base::find(e, "salience");
  o.salience = s == nullptr ? 0.5 : base::to_real(*s).value_or(0.5);
  o.time = base::get_str(e, "valid_from");
  if (o.time.empty()) o.time = base::get_str(e, "created_at");
  return o;
}

}  // namespace

std::string core_for_block(std::string_view core_text, long long budget) {
  std::string core = base::strip(core_text);
  const long long room = std::max(budget, CORE_HEAD_MIN);
  if (static_cast<long long>(base::cp_len(core)) <= room) return core;
  // The marker and the line break before it.
  const long long text_room = room - static_cast<long long>(base::cp_len(CORE_CUT_MARKER)) - 1;
  std::string kept;
  long long used = 0;
  for (std::size_t pos = 0; pos < core.size();) {
    const std::size_t nl = core.find('\n', pos);
    const std::size_t end = nl == std::string::npos ? core.size() : nl;
    const std::string_view line(core.data() + pos, end - pos);
    // Each line after the first takes its line break too.
    const long long cost = static_cast<long long>(base::cp_len(line)) + (kept.empty() ? 0 : 1);
    // With a room of 300 the text gets 245: 27 lines of 8 take 8 + 26 * 9 = 242, and 9 more would
    // pass it.
    if (used + cost > text_room) {
      // The core is trimmed, so its first line is not blank and an empty `kept` means that this is
      // the first line: its head is shown rather than the marker alone.
      if (kept.empty()) kept = base::cp_head(line, static_cast<std::size_t>(text_room));
      break;
    }
    if (!kept.empty()) kept.push_back('\n');
    kept.append(line);
    used += cost;
    pos = end + 1;
  }
  // Blank lines may end the kept part and would otherwise stand between it and the marker.
  kept = base::strip(kept);
  if (!kept.empty()) kept.push_back('\n');
  return kept + std::string(CORE_CUT_MARKER);
}

std::string render_view(std::span<const Record> entries) {
  std::string out = "# Memory\n\n";
  std::size_t n = 0;
  for (const Record& e : entries) {
    // Null records are not counted, so a list of nothing else still gets the placeholder.
    if (!e) continue;
    out += _fmt_entry(*e);
    out += '\n';
    ++n;
  }
  if (n == 0) out += "_No current entries._\n";
  return out;
}

Selection select_within_room(std::span<const Record> entries, std::string_view core_text, long long budget,
                             const std::unordered_set<std::string>& boost_ids, std::size_t byte_cap) {
  std::vector<Order> keys;
  // Grows in step with `keys`: keys[k] belongs to entries[idx[k]], though null entries are passed
  // over.
  std::vector<std::size_t> idx;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!entries[i]) continue;
    keys.push_back(order_of(*entries[i], boost_ids));
    idx.push_back(i);
  }
  std::vector<std::size_t> order(idx.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const Order& x = keys[a];
    const Order& y = keys[b];
    return std::tie(x.pinned, x.boosted, x.salience, x.time) > std::tie(y.pinned, y.boosted, y.salience, y.time);
  });

  Selection out;
  std::vector<std::string> parts;
  base::ReplyRoom room(byte_cap);
  long long used = 0;
  std::string core = core_for_block(core_text, budget);
  if (!core.empty()) {
    used += static_cast<long long>(base::cp_len(core));
    // Added without a test, so the core goes in even at a byte cap of 0.
    room.add(core);
    parts.push_back(std::move(core));
  }
  for (std::size_t k : order) {
    std::string line = _fmt_entry(*entries[idx[k]]);
    long long cost = static_cast<long long>(base::cp_len(line)) + 1;
    // Skips rather than stops: with 49 of 62 used, a line costing 38 is passed over and a later
    // one costing 13 still goes in.
    if (used + cost > budget && !keys[k].pinned) continue;
    if (!room.take(line)) {
      // Pinned lines are exempt from the budget but not from the byte room, so the caller is told
      // how many did not fit.
      if (keys[k].pinned) ++out.pinned_left_out;
      continue;
    }
    used += cost;
    parts.push_back(std::move(line));
  }
  out.text = base::strip(base::join(parts, "\n"));
  return out;
}

std::string select_for_injection(std::span<const Record> entries, std::string_view core_text, long long budget,
                                 const std::unordered_set<std::string>& boost_ids) {
  return select_within_room(entries, core_text, budget, boost_ids, base::ReplyRoom::kUnbounded).text;
}

}  // namespace tamberlow::entry_vault
