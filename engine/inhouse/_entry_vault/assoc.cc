// Reading the co-use file back: its records, whole or from a reader's last
// look, and the pair counts they make.
#include "engine/inhouse/_entry_vault/entry_ids.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"
#include "engine/inhouse/_entry_vault/internal.h"
#include "engine/inhouse/_entry_vault/rollup.h"


namespace tamberlow::entry_vault {

namespace {

// The co-use records in `data`, in their order, with what they name of the
// entries of the log at `jp` only.
std::vector<AssocRecord> assoc_records(std::string_view data, const std::string& jp) {
  std::vector<AssocRecord> out;
  const internal::EntryIds entries(jp);
  internal::for_each_line(data, [&](std::string_view line) {
    std::optional<AssocRecord> r =
        internal::assoc_record(line, [&](std::string_view id) { return entries.contains(id); });
    if (!r) return;
    internal::keep_entries(*r, entries);
    out.push_back(std::move(*r));
  });
  return out;
}

}  // namespace

std::vector<AssocCount> load_assoc(const std::string& path) {
  auto data = internal::read_lines_if_exists(path);
  if (!data) return {};
  return count_assoc(assoc_records(*data, jsonl_path(internal::parent_dir(path))));
}

std::optional<AssocTail> each_assoc_since(const std::string& path, long long from,
                                          std::optional<std::uint64_t> from_mark,
                                          const std::function<void(const AssocRecord&)>& fn) {
  AssocTail out;
  // A record stands for the entries among the ids it names: only those are
  // kept as it is read (the entries as they are once the bytes to read are
  // measured, at the first line).
  internal::EntryIdsWhenAsked entries(jsonl_path(internal::parent_dir(path)));
  const internal::IdFilter keep = [&](std::string_view id) { return entries.contains(id); };
  AssocRecord plain;  // one record for every older build's block row, its texts' room reused
  const auto taken = [&](AssocRecord& r) {
    if (internal::block_row(r)) out.block_row_ids += r.row.size();
    internal::keep_entries(r, entries.get());
    fn(r);
  };
  const auto record = [&](std::string_view line) {
    // Such rows first: they are most of an older build's file.
    if (internal::parse_plain_row(line, plain)) return taken(plain);
    if (std::optional<AssocRecord> r = internal::parsed_assoc_record(line, keep)) {
      if (r->kind == AssocRecord::Kind::kSet && r->of.empty()) out.list_bytes += static_cast<long long>(line.size()) + 1;
      taken(*r);
    }
  };
  if (!internal::each_line_from(path, from, from_mark, record, &out.end, &out.end_mark)) return std::nullopt;
  return out;
}

std::optional<AssocTail> load_assoc_since(const std::string& path, long long from,
                                          std::optional<std::uint64_t> from_mark) {
  std::vector<AssocRecord> records;
  std::optional<AssocTail> out =
      each_assoc_since(path, from, from_mark, [&](const AssocRecord& r) { records.push_back(r); });
  if (out) out->records = std::move(records);
  return out;
}

}  // namespace tamberlow::entry_vault
