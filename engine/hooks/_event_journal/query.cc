#include "engine/hooks/_event_journal/query.h"

#include "engine/base/text.h"
#include "engine/hooks/_event_journal/paths.h"
#include "engine/hooks/_event_journal/record.h"

#include <algorithm>
#include <vector>

namespace tamberlow::event_journal {

namespace {

// Length of a stored "at" (YYYY-MM-DDTHH:MM:SS); `since` is cut to it.
constexpr std::size_t kAtChars = 19;

// Unicode lower case of `s`, written to `buf` only when it differs: ASCII
// byte by byte, anything else through the full mapping.
std::string_view lower_view(std::string_view s, std::string& buf) {
  bool ascii = true;
  bool upper = false;
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x80) {
      ascii = false;
      break;
    }
    upper = upper || (b >= 'A' && b <= 'Z');
  }
  if (!ascii) {
    buf = base::lower(s);
    return buf;
  }
  if (!upper) return s;
  buf.assign(s);
  for (char& c : buf) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return buf;
}

// A text field as the filters read it: "" when missing or empty, a text as
// it is, another value in its printed form (kept in `buf`).
std::string_view field_text(const LedgerEvent& e, std::string_view key, std::string& buf) {
  const base::Json* v = base::find(e, key);
  if (v == nullptr || !base::truthy(*v)) return {};
  if (v->is_string()) return v->get_ref<const std::string&>();
  buf = as_text(*v);
  return buf;
}

std::string_view at_text(const LedgerEvent& e) {
  const base::Json* v = base::find(e, "at");
  if (v == nullptr || !v->is_string()) return {};
  return v->get_ref<const std::string&>();
}

// The filters of one query, prepared once and applied per event.
class EventFilter {
 public:
  EventFilter(std::string_view mem_dir, const LedgerQuery& q) {
    if (base::truthy(q.kind)) {
      by_kind_ = true;
      if (q.kind.is_array()) {
        for (const base::Json& k : q.kind) kinds_.push_back(k);
      } else {
        kinds_.push_back(q.kind);
      }
    }
    if (base::truthy(q.file)) {
      by_file_ = true;
      const std::string raw = as_text(q.file);
      const NormRoots roots = norm_roots(root_for_mem_dir(mem_dir).value_or(""));
      for (const std::string& form : {raw, norm_path(raw, roots), norm_text(raw, roots)}) {
        std::string f = base::lower(form);
        if (std::find(frags_.begin(), frags_.end(), f) == frags_.end()) frags_.push_back(std::move(f));
      }
      const std::string lowered = base::lower(raw);
      const std::size_t slash = lowered.rfind('/');
      base_ = slash == std::string::npos ? lowered : lowered.substr(slash + 1);
    }
    if (base::truthy(q.since)) {
      by_since_ = true;
      cutoff_ = base::cp_head(as_text(q.since), kAtChars);
    }
    if (!q.ok.is_null()) {
      by_ok_ = true;
      ok_ = q.ok;
    }
  }

  bool keep(const LedgerEvent& e) {
    if (by_kind_ && !kind_matches(e)) return false;
    if (by_file_ && !file_matches(e)) return false;
    if (by_since_ && at_text(e) < cutoff_) return false;
    if (by_ok_ && !ok_matches(e)) return false;
    return true;
  }

 private:
  bool kind_matches(const LedgerEvent& e) const {
    const base::Json* ev = base::find(e, "ev");
    const base::Json none = nullptr;
    const base::Json& value = ev != nullptr ? *ev : none;
    return std::any_of(kinds_.begin(), kinds_.end(), [&](const base::Json& k) { return k == value; });
  }

  // Path first, then command, then symbol: each field is lower-cased only
  // when the ones before did not match.
  bool file_matches(const LedgerEvent& e) {
    const std::string_view path = lower_view(field_text(e, "path", raw_), low_);
    for (const std::string& f : frags_) {
      if (_path_matches(path, f, base_)) return true;
    }
    const std::string_view cmd = lower_view(field_text(e, "cmd", raw_), low_);
    for (const std::string& f : frags_) {
      if (cmd.find(f) != std::string_view::npos) return true;
    }
    const std::string_view symbol = lower_view(field_text(e, "symbol", raw_), low_);
    return std::find(frags_.begin(), frags_.end(), symbol) != frags_.end();
  }

  // Only the same boolean matches: an outcome not yet known never does, and
  // a filter value that is not a boolean keeps nothing.
  bool ok_matches(const LedgerEvent& e) const {
    if (!ok_.is_boolean()) return false;
    const base::Json* ok = base::find(e, "ok");
    return ok != nullptr && ok->is_boolean() && ok->get<bool>() == ok_.get<bool>();
  }

  bool by_kind_ = false;
  std::vector<base::Json> kinds_;
  bool by_file_ = false;
  std::vector<std::string> frags_;
  std::string base_;
  bool by_since_ = false;
  std::string cutoff_;
  bool by_ok_ = false;
  base::Json ok_;
  // Scratch for field texts and their lower case, reused across events.
  std::string raw_;
  std::string low_;
};

}  // namespace

bool _path_matches(std::string_view path, std::string_view frag, std::string_view base) {
  if (path.empty()) return false;
  bool base_is_segment = false;
  bool frag_is_segment = false;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view seg = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    base_is_segment = base_is_segment || (!base.empty() && seg == base);
    frag_is_segment = frag_is_segment || seg == frag;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (base_is_segment) return true;
  if (frag == path || frag_is_segment) return true;
  return path.size() > frag.size() && path.ends_with(frag) && path[path.size() - frag.size() - 1] == '/';
}

LedgerQueryResult query(std::string_view mem_dir, const LedgerQuery& q) {
  const ParsedLedger parsed = _parsed_ledger(ledger_path(mem_dir));
  LedgerQueryResult out;
  out.coverage = parsed.coverage;
  out.owner = parsed.owner;
  if (parsed.coverage.n == 0) return out;

  const EventList& source = q.drop_scaffold ? *parsed.durable : *parsed.all;
  EventFilter filter(mem_dir, q);
  if (q.limit > 0) {
    // The last N kept are found walking back from the end, so a short limit
    // over a long ledger looks at only the events it needs.
    const auto want = static_cast<std::size_t>(q.limit);
    for (auto it = source.rbegin(); it != source.rend() && out.events.size() < want; ++it) {
      if (filter.keep(**it)) out.events.push_back(*it);
    }
    std::reverse(out.events.begin(), out.events.end());
    return out;
  }
  for (const LedgerEvent* e : source) {
    if (filter.keep(*e)) out.events.push_back(e);
  }
  if (q.limit < 0) {
    const auto size = static_cast<long long>(out.events.size());
    const auto skip = static_cast<std::size_t>(q.limit <= -size ? size : -q.limit);
    out.events.erase(out.events.begin(), out.events.begin() + static_cast<std::ptrdiff_t>(skip));
  }
  return out;
}

}  // namespace tamberlow::event_journal
