// Reading the co-use file back: pair counts of its rows and counts records,
// whole or from a reader's last look.
#include "engine/base/json_scan.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"
#include "engine/inhouse/_entry_vault/internal.h"
#include "engine/inhouse/_entry_vault/rollup.h"

namespace tamberlow::entry_vault {

namespace {

using internal::for_each_line;

// The co-use rows and counts records in `data`, in their order.
std::vector<AssocRecord> assoc_records(std::string_view data) {
  std::vector<AssocRecord> out;
  for_each_line(data, [&](std::string_view line) {
    if (std::optional<std::vector<AssocCount>> folded = internal::parse_co_counts(line)) {
      out.push_back({{}, std::move(*folded)});
      return;
    }
    const std::optional<base::JsonSpan> rec = internal::object_line(line);
    if (!rec) return;
    const std::optional<base::JsonSpan> co = base::json_member(*rec, internal::kCoKey);
    if (co && co->kind == base::JsonKind::kArray) out.push_back({internal::row_ids(*co), {}});
  });
  return out;
}

}  // namespace

std::vector<AssocCount> count_assoc(const std::vector<AssocRecord>& records) {
  internal::PairCounter counter;
  for (const AssocRecord& r : records) counter.add(r);
  return counter.counts();
}

std::vector<AssocCount> load_assoc(const std::string& path) {
  auto data = internal::read_lines_if_exists(path);
  if (!data) return {};
  return count_assoc(assoc_records(*data));
}

std::optional<AssocTail> load_assoc_since(const std::string& path, long long from,
                                          std::optional<std::uint64_t> from_mark) {
  AssocTail out;
  std::uint64_t mark = 0;
  std::optional<std::string> tail = internal::read_from(path, from, &out.end, nullptr, &mark, &out.end_mark);
  if (!tail) return std::nullopt;
  if (from_mark && from > 0 && mark != *from_mark) return std::nullopt;
  out.records = assoc_records(*tail);
  return out;
}

}  // namespace tamberlow::entry_vault
