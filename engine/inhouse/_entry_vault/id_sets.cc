#include "engine/inhouse/_entry_vault/id_sets.h"

#include "engine/base/hash.h"
#include "engine/base/json_scan.h"
#include "engine/base/json_text.h"
#include "engine/base/keyed_memos.h"
#include "engine/base/path_identity.h"
#include "engine/inhouse/_entry_vault/internal.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

namespace tamberlow::entry_vault::internal {

std::vector<std::string> as_id_set(std::vector<std::string> ids) {
  if (std::adjacent_find(ids.begin(), ids.end(), std::greater_equal<>()) == ids.end()) return ids;
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

std::string set_key(std::span<const std::string> set) {
  std::string joined;
  for (const std::string& id : set) {
    joined += id;
    joined += '\n';
  }
  return fmt::format("{:016x}", base::fnv1a64(joined));
}

namespace {

std::string json_quoted(std::string_view text) {
  return base::dump_spaced(base::Json(std::string(text)), base::NonAscii::kKeep);
}

// `"key": [text, ...]` of a declaration.
void append_texts(std::string& line, std::string_view key, std::span<const std::string> texts) {
  line += ", \"";
  line += key;
  line += "\": [";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) line += ", ";
    line += json_quoted(texts[i]);
  }
  line += "]";
}

// About the bytes a text takes written in a record (a choice of form, not
// a bound).
std::size_t written_bytes(std::string_view text) {
  std::size_t n = text.size() + 4;  // the quotes, ", "
  for (const char c : text) n += c == '"' || c == '\\' ? 1 : static_cast<unsigned char>(c) < 0x20 ? 5 : 0;
  return n;
}

// The texts of an array span, each a string that is not empty, those
// `keep` takes when it is given; nullopt when one is not such a string.
std::optional<std::vector<std::string>> texts_of(const base::JsonSpan& arr, const IdFilter& keep = {}) {
  if (arr.kind != base::JsonKind::kArray) return std::nullopt;
  std::vector<std::string> out;
  bool ok = true;
  base::json_elements(arr, [&](const base::JsonSpan& el) {
    if (el.kind != base::JsonKind::kString || el.text.size() <= 2) {
      ok = false;
    } else if (ok && !keep) {
      out.push_back(base::json_string(el));
    } else if (ok) {
      // A text without escapes is tested as it stands in the line.
      const std::string_view raw = el.text.substr(1, el.text.size() - 2);
      if (raw.find('\\') == std::string_view::npos) {
        if (keep(raw)) out.emplace_back(raw);
      } else if (std::string text = base::json_string(el); keep(text)) {
        out.push_back(std::move(text));
      }
    }
  });
  if (!ok) return std::nullopt;
  return out;
}

std::optional<std::string> text_of(const std::optional<base::JsonSpan>& s) {
  if (!s || s->kind != base::JsonKind::kString || s->text.size() <= 2) return std::nullopt;
  return base::json_string(*s);
}

}  // namespace

std::string encode_set(std::string_view key, std::span<const std::string> set) {
  std::string line = "{\"set\": " + json_quoted(key);
  append_texts(line, "ids", set);
  return line + "}";
}

std::string encode_part(std::string_view key, std::string_view of, std::span<const LeftOutName> but) {
  std::string line = "{\"set\": " + json_quoted(key) + ", \"of\": " + json_quoted(of) + ", \"but\": [";
  for (std::size_t i = 0; i < but.size(); ++i) {
    if (i > 0) line += ", ";
    if (but[i].whole) line += '[';
    line += json_quoted(but[i].text);
    if (but[i].whole) line += ']';
  }
  return line + "]}";
}

namespace {

// A list declared in the one form encode_set writes, its key and ids
// printable ASCII without escapes, none empty: read without a parse (an
// older build declared a list of thousands of ids for each block). nullopt
// for any other line, which the parse reads.
std::optional<SetDeclaration> plain_list(std::string_view line, const IdFilter& keep) {
  constexpr std::string_view kLead = "{\"set\": \"", kIds = "\", \"ids\": [", kNext = ", ", kEnd = "]}";
  if (!line.starts_with(kLead) || !line.ends_with(kEnd)) return std::nullopt;
  const std::size_t key_end = line.find('"', kLead.size());
  if (key_end == std::string_view::npos || key_end == kLead.size() || line.substr(key_end, kIds.size()) != kIds) {
    return std::nullopt;
  }
  SetDeclaration out;
  const std::string_view key = line.substr(kLead.size(), key_end - kLead.size());
  if (!plain_text(key)) return std::nullopt;
  std::size_t at = key_end + kIds.size();
  const std::size_t end = line.size() - kEnd.size();
  while (at < end) {
    if (line[at] != '"') return std::nullopt;
    const std::size_t close = line.find('"', at + 1);
    if (close == std::string_view::npos || close == at + 1 || close >= end) return std::nullopt;
    const std::string_view id = line.substr(at + 1, close - at - 1);
    if (!plain_text(id)) return std::nullopt;
    if (!keep || keep(id)) out.ids.emplace_back(id);
    at = close + 1;
    if (at == end) break;
    if (line.substr(at, kNext.size()) != kNext) return std::nullopt;
    at += kNext.size();
  }
  if (at != end) return std::nullopt;
  out.key = std::string(key);
  return out;
}

}  // namespace

std::optional<SetDeclaration> parse_set(std::string_view line, const IdFilter& keep) {
  if (std::optional<SetDeclaration> plain = plain_list(line, keep)) return plain;
  // Most lines: a search, not a parse.
  const bool list = line.find("\"ids\"") != std::string_view::npos;
  if (!list && line.find("\"but\"") == std::string_view::npos) return std::nullopt;
  const std::optional<base::JsonSpan> root = object_line(line);
  if (!root) return std::nullopt;
  int members = 0;
  std::optional<base::JsonSpan> key, ids, of, but;
  base::json_members(*root, [&](std::string_view k, const base::JsonSpan& v) {
    ++members;
    if (k == kIdSetKey) key = v;
    else if (k == "ids") ids = v;
    else if (k == kPartOfKey) of = v;
    else if (k == kPartButKey) but = v;
  });
  SetDeclaration out;
  std::optional<std::string> k = text_of(key);
  if (!k) return std::nullopt;
  out.key = std::move(*k);
  if (members == 2 && ids) {
    std::optional<std::vector<std::string>> listed = texts_of(*ids, keep);
    if (!listed) return std::nullopt;
    out.ids = std::move(*listed);
    return out;
  }
  if (members != 3 || !but || but->kind != base::JsonKind::kArray) return std::nullopt;
  std::optional<std::string> base_key = text_of(of);
  if (!base_key) return std::nullopt;
  out.of = std::move(*base_key);
  bool ok = true;
  base::json_elements(*but, [&](const base::JsonSpan& el) {
    if (!ok) return;
    if (el.kind == base::JsonKind::kString && el.text.size() > 2) {
      out.but.push_back({base::json_string(el), false});
      return;
    }
    std::optional<std::vector<std::string>> whole = texts_of(el);
    ok = whole && whole->size() == 1;
    if (ok) out.but.push_back({std::move(whole->front()), true});
  });
  if (!ok) return std::nullopt;
  return out;
}

namespace {

std::size_t common_prefix(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  std::size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

}  // namespace

std::vector<LeftOutName> left_out_names(std::span<const std::string> set, std::span<const std::string> left_out) {
  std::vector<LeftOutName> out;
  out.reserve(left_out.size());
  for (const std::string& id : left_out) {
    const auto at = std::lower_bound(set.begin(), set.end(), id);
    std::size_t shared = 0;
    if (at != set.begin()) shared = common_prefix(id, *(at - 1));
    if (at != set.end() && at + 1 != set.end()) shared = std::max(shared, common_prefix(id, *(at + 1)));
    if (shared >= id.size()) {
      out.push_back({id, true});  // it begins another id
      continue;
    }
    std::size_t len = shared + 1;
    // Whole characters: a prefix is written as a text.
    while (len < id.size() && (static_cast<unsigned char>(id[len]) & 0xC0) == 0x80) ++len;
    out.push_back({id.substr(0, len), false});
  }
  return out;
}

std::vector<std::uint32_t> left_out_places(std::span<const std::string> set, std::span<const LeftOutName> names) {
  std::vector<std::uint32_t> out;
  out.reserve(names.size());
  for (const LeftOutName& n : names) {
    const auto at = std::lower_bound(set.begin(), set.end(), n.text);
    if (at == set.end() || !at->starts_with(n.text)) continue;
    if (n.whole ? *at != n.text : at + 1 != set.end() && (at + 1)->starts_with(n.text)) continue;
    out.push_back(static_cast<std::uint32_t>(at - set.begin()));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<ListFamily> list_families(std::span<const std::vector<std::string>* const> lists) {
  std::vector<ListFamily> out;
  std::vector<std::unordered_set<std::string_view>> held;  // each family's ids
  for (std::size_t k = 0; k < lists.size(); ++k) {
    const std::vector<std::string>& list = *lists[k];
    std::size_t f = 0;
    for (; f < out.size(); ++f) {
      const std::size_t shared = static_cast<std::size_t>(
          std::count_if(list.begin(), list.end(), [&](const std::string& id) { return held[f].contains(id); }));
      if (2 * shared >= list.size()) break;
    }
    if (f == out.size()) {
      out.emplace_back();
      held.emplace_back();
    }
    out[f].lists.push_back(k);
    held[f].insert(list.begin(), list.end());
  }
  for (std::size_t f = 0; f < out.size(); ++f) {
    out[f].all.assign(held[f].begin(), held[f].end());
    std::sort(out[f].all.begin(), out[f].all.end());
  }
  return out;
}

std::vector<std::uint32_t> places_left_out(std::span<const std::string> all, std::span<const std::string> list) {
  std::vector<std::uint32_t> out;
  std::size_t k = 0;
  for (std::uint32_t i = 0; i < all.size(); ++i) {
    while (k < list.size() && list[k] < all[i]) ++k;
    if (k == list.size() || list[k] != all[i]) out.push_back(i);
  }
  return out;
}

std::size_t list_bytes(std::span<const std::string> list) {
  std::size_t n = 40;  // the key and the keys' names
  for (const std::string& id : list) n += written_bytes(id);
  return n;
}

std::size_t part_bytes(std::span<const std::string> all, std::span<const std::uint32_t> left_out) {
  std::vector<std::string> ids;
  ids.reserve(left_out.size());
  for (const std::uint32_t at : left_out) ids.push_back(all[at]);
  std::size_t n = 60;  // the two keys and the keys' names
  for (const LeftOutName& name : left_out_names(all, ids)) n += written_bytes(name.text) + (name.whole ? 2 : 0);
  return n;
}

namespace {

std::uint64_t names_hash(std::span<const LeftOutName> but) {
  std::string joined;
  for (const LeftOutName& n : but) joined.append(n.text).append(n.whole ? "\n1" : "\n0");
  return base::fnv1a64(joined);
}

// What the appenders of one file have read of its declarations: for the
// latest declaration of each key, what it declares.
struct KnownSets {
  struct Known {
    bool part = false;
    // A list: the set_key of its ids when they are a set as written
    // (ascending, each once), else "".
    std::string holds;
    // A part: the set it is part of, a hash of its names, and whether
    // that set's latest declaration above it was the list its key says.
    std::string of;
    std::uint64_t but = 0;
    bool of_exact = false;
  };

  std::mutex mu;
  ReadProgress read;
  std::unordered_map<std::string, Known> known;

  bool declared_list(const std::string& key) const {
    auto it = known.find(key);
    return it != known.end() && !it->second.part && it->second.holds == key;
  }

  void take(SetDeclaration d) {
    Known k;
    if (d.part()) {
      k.part = true;
      k.but = names_hash(d.but);
      k.of_exact = declared_list(d.of);
      k.of = std::move(d.of);
    } else if (std::adjacent_find(d.ids.begin(), d.ids.end(), std::greater_equal<>()) == d.ids.end()) {
      k.holds = set_key(d.ids);
    }
    known[std::move(d.key)] = std::move(k);
  }

  void catch_up(const std::string& path) {
    // A file written anew has every declaration read again.
    read_appended_lines(read, path, [&] { known.clear(); }, [&](std::string_view line) {
      if (!line.starts_with("{\"set\"")) return;  // as encode_set and encode_part write them
      if (std::optional<SetDeclaration> d = parse_set(line)) take(std::move(*d));
    });
  }
};

std::shared_ptr<KnownSets> known_sets_of(const std::string& path) {
  // One slot per file a daemon has written blocks to; a daemon serving
  // more projects than this starts over, reading each file once more.
  static auto* known = new base::KeyedMemos<KnownSets>(1024);
  return known->of(base::file_key(path));
}

}  // namespace

SetToName set_to_name(const std::string& path, std::span<const std::string> pinned, std::span<const std::string> shown) {
  const std::shared_ptr<KnownSets> known = known_sets_of(path);
  std::lock_guard<std::mutex> g(known->mu);
  known->catch_up(path);
  const std::string all = set_key(pinned);
  const auto list = [&](const std::string& key, std::span<const std::string> ids) {
    return known->declared_list(key) ? std::string() : encode_set(key, ids) + "\n";
  };
  if (shown.size() == pinned.size()) return {all, list(all, pinned)};

  SetToName out{set_key(shown), {}};
  std::vector<std::string> left_out;
  std::set_difference(pinned.begin(), pinned.end(), shown.begin(), shown.end(), std::back_inserter(left_out));
  const std::vector<LeftOutName> but = left_out_names(pinned, left_out);
  std::size_t part_bytes = 0, list_bytes = 0;
  for (const LeftOutName& n : but) part_bytes += written_bytes(n.text) + (n.whole ? 2 : 0);
  for (const std::string& id : shown) list_bytes += written_bytes(id);
  if (list_bytes <= part_bytes) {
    out.declarations = list(out.key, shown);
    return out;
  }
  out.declarations = list(all, pinned);
  auto it = known->known.find(out.key);
  const bool declared = it != known->known.end() && it->second.part && it->second.of == all && it->second.of_exact &&
                        it->second.but == names_hash(but);
  // A set declared again here makes a new part of it too.
  if (!declared || !out.declarations.empty()) out.declarations += encode_part(out.key, all, but) + "\n";
  return out;
}

}  // namespace tamberlow::entry_vault::internal
