// The net result: the last standing change of every file the record changed.
// A change the host refused changed nothing: it neither stands nor
// supersedes, so a file's last standing change is its last applied one, and
// a file whose every change was refused is not listed.
#include "engine/base/text.h"
#include "engine/hooks/_event_journal/ledger_store.h"
#include "engine/hooks/_event_journal/ledger_views.h"
#include "engine/hooks/_event_journal/view_text.h"

#include <algorithm>
#include <unordered_map>

namespace tamberlow::event_journal {

namespace {

using views::member;

constexpr std::string_view kNetResultTitle =
    "## Net result (the LAST standing change per file — the record's final state of each touched file):";
// The durable record read: in effect all of it.
constexpr long long kNetResultEventsRead = 1000000;
// Earlier edits named per file, the lowest steps first.
constexpr std::size_t kSupersededShown = 8;

bool is_change(const internal::RecordFields& f) {
  return f.ev_is == internal::Presence::kText && (f.ev == "file_edit" || f.ev == "file_create");
}

// Every applied change of one path, in record order; the last one stands.
struct FileChanges {
  std::vector<const LedgerRecord*> changes;
  std::size_t last_at = 0;  // the place of the last one in the record
};

// The changes of one kind made after the last one a view lists.
struct KindAfter {
  std::string_view kind;
  std::size_t all = 0;      // every call, those the host refused included
  std::size_t applied = 0;  // those whose "ok" is true
};

// The line that ends a view which left files out: how many, and the
// `events` calls that list what they became, one per change kind as the
// tool's "kind" takes one. Each call's limit reaches back to the last
// change listed, so every change it lists is one of the files left out.
// A call the host refused changed nothing, and may be of a file listed
// above: when the host refused one, the calls keep to what it applied
// ("ok" true), unless the outcome of a change is not known yet, which
// only the calls without "ok" list.
std::string left_out_line(std::size_t files, const FieldValue& last_step, const std::vector<KindAfter>& after,
                          bool applied_only) {
  const bool one = files == 1;
  std::vector<std::string> calls;
  for (const KindAfter& k : after) {
    const std::size_t limit = applied_only ? k.applied : k.all;
    if (limit == 0) continue;
    calls.push_back("{\"kind\": \"" + std::string(k.kind) + "\", " + (applied_only ? "\"ok\": true, " : "") +
                    "\"limit\": " + std::to_string(limit) + "}");
  }
  return "(" + std::to_string(files) + " more changed " + (one ? "file is" : "files are") + " not listed: " +
         (one ? "its last change came" : "their last changes came") + " after step " + value_text(last_step) +
         "; `events` " + base::join(calls, " and ") + (calls.size() == 1 ? " lists" : " list") +
         " every file change made since)";
}

}  // namespace

std::string durable_changes(std::string_view mem_dir, long long body_chars, long long cap) {
  LedgerQuery q;
  q.limit = kNetResultEventsRead;
  const internal::FieldedQueryResult read = internal::query_with_fields(mem_dir, q);
  const EventList& events = read.result.events;

  // Paths in the order they were first changed; compared as exact texts
  // (viewed in the records, which `read` keeps).
  std::vector<FileChanges> files;
  std::unordered_map<std::string_view, std::size_t> file_of;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const internal::RecordFields& f = *read.fields[i];
    if (!is_change(f) || f.path.empty() || host_refused(*events[i])) continue;
    auto [it, fresh] = file_of.try_emplace(f.path, files.size());
    if (fresh) files.emplace_back();
    files[it->second].changes.push_back(events[i]);
    files[it->second].last_at = i;
  }
  // By the step of the last change, earliest first.
  std::vector<std::pair<__int128, const FileChanges*>> by_step;
  for (const FileChanges& f : files) by_step.emplace_back(views::step_key(member(*f.changes.back(), "step")), &f);
  std::stable_sort(by_step.begin(), by_step.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<const FileChanges*> win;
  for (std::size_t i = 0; i < views::first_count(by_step.size(), cap); ++i) win.push_back(by_step[i].second);
  if (win.empty()) return {};
  std::size_t last_listed = 0;
  for (const FileChanges* f : win) last_listed = std::max(last_listed, f->last_at);

  std::vector<std::string> lines{std::string(kNetResultTitle)};
  for (const FileChanges* f : win) {
    const LedgerRecord& c = *f->changes.back();
    const auto& step = member(c, "step");
    std::vector<__int128> earlier;
    for (const LedgerRecord* other : f->changes) {
      const auto& s = member(*other, "step");
      if (views::is_int(s) && s != step) earlier.push_back(views::step_key(s));
    }
    std::sort(earlier.begin(), earlier.end());
    std::string line = "[step " + value_text(step) + "] " + one_line(recorded_path(value_text(member(c, "path"))));
    if (!earlier.empty()) {
      std::vector<std::string> shown;
      for (std::size_t i = 0; i < earlier.size() && i < kSupersededShown; ++i) {
        // Steps a JSON integer holds fit in 128 bits; print through the
        // record's own value to keep one text form.
        shown.push_back(value_text(earlier[i] < 0 ? base::Json(static_cast<std::int64_t>(earlier[i]))
                                                  : base::Json(static_cast<std::uint64_t>(earlier[i]))));
      }
      line += " (supersedes earlier edits at steps " + base::join(shown, ",") + ")";
    }
    lines.push_back(std::move(line));
    const views::RecordedText body = views::first_recorded(c, {"new"});
    if (!body.text.empty()) lines.push_back(std::string(views::BODY) + views::block_body(body, body_chars));
  }
  if (win.size() < files.size()) {
    std::vector<KindAfter> after = {{"file_edit"}, {"file_create"}};
    bool refused = false, unknown = false;
    for (std::size_t i = last_listed + 1; i < events.size(); ++i) {
      const internal::RecordFields& f = *read.fields[i];
      if (!is_change(f)) continue;
      KindAfter& k = f.ev == after[0].kind ? after[0] : after[1];
      ++k.all;
      k.applied += f.ok == 1 ? 1 : 0;
      refused = refused || f.refused();
      unknown = unknown || (f.ok != 0 && f.ok != 1);
    }
    lines.push_back(left_out_line(files.size() - win.size(), member(*events[last_listed], "step"), after,
                                  refused && !unknown));
  }
  return base::join(lines, "\n");
}

}  // namespace tamberlow::event_journal
