// The net result: the last standing change of every file the record changed.
#include "engine/base/text.h"
#include "engine/hooks/_event_journal/ledger_views.h"
#include "engine/hooks/_event_journal/view_text.h"

#include <algorithm>
#include <unordered_map>

namespace tamberlow::event_journal {

namespace {

using views::member;

constexpr std::string_view kTitle =
    "## Net result (the LAST standing change per file — the record's final state of each touched file):";
// The durable record read: in effect all of it.
constexpr long long kEventsRead = 1000000;
// Earlier edits named per file, the lowest steps first.
constexpr std::size_t kSupersededShown = 8;

bool is_change(const base::Json& ev) {
  if (!ev.is_string()) return false;
  const std::string& kind = ev.get_ref<const std::string&>();
  return kind == "file_edit" || kind == "file_create";
}

// Every change of one path, in record order; the last one stands.
struct FileChanges {
  std::vector<const LedgerEvent*> changes;
};

}  // namespace

std::string durable_changes(std::string_view mem_dir, long long body_chars, long long cap) {
  LedgerQuery q;
  q.limit = kEventsRead;
  LedgerQueryResult read = query(mem_dir, q);

  // Paths in the order they were first changed; compared as exact texts.
  std::vector<FileChanges> files;
  std::unordered_map<std::string, std::size_t> file_of;
  std::string scratch;
  for (const LedgerEvent* e : read.events) {
    if (!is_change(member(*e, "ev"))) continue;
    const std::string_view path = views::text_or_empty(member(*e, "path"), scratch);
    if (path.empty()) continue;
    auto [it, fresh] = file_of.try_emplace(std::string(path), files.size());
    if (fresh) files.emplace_back();
    files[it->second].changes.push_back(e);
  }
  std::vector<const FileChanges*> win;
  for (const FileChanges& f : files) win.push_back(&f);
  std::stable_sort(win.begin(), win.end(), [](const FileChanges* a, const FileChanges* b) {
    return views::step_key(member(*a->changes.back(), "step")) < views::step_key(member(*b->changes.back(), "step"));
  });
  win.resize(views::first_count(win.size(), cap));
  if (win.empty()) return {};

  std::vector<std::string> lines{std::string(kTitle)};
  for (const FileChanges* f : win) {
    const LedgerEvent& c = *f->changes.back();
    const base::Json& step = member(c, "step");
    std::vector<__int128> earlier;
    for (const LedgerEvent* other : f->changes) {
      const base::Json& s = member(*other, "step");
      if (views::is_int(s) && s != step) earlier.push_back(views::step_key(s));
    }
    std::sort(earlier.begin(), earlier.end());
    std::string line = "[step " + base::value_text(step) + "] " + base::value_text(member(c, "path"));
    const base::Json& ok = member(c, "ok");
    if (ok.is_boolean() && !ok.get<bool>()) line += " [FAILED]";
    if (!earlier.empty()) {
      std::vector<std::string> shown;
      for (std::size_t i = 0; i < earlier.size() && i < kSupersededShown; ++i) {
        // Steps a JSON integer holds fit in 128 bits; print through the
        // record's own value to keep one text form.
        shown.push_back(base::value_text(earlier[i] < 0 ? base::Json(static_cast<std::int64_t>(earlier[i]))
                                                        : base::Json(static_cast<std::uint64_t>(earlier[i]))));
      }
      line += " (supersedes earlier edits at steps " + base::join(shown, ",") + ")";
    }
    lines.push_back(std::move(line));
    const std::string_view new_text = views::text_or_empty(member(c, "new"), scratch);
    if (!new_text.empty()) lines.push_back(std::string(views::BODY) + views::indented(views::cut(new_text, body_chars)));
  }
  return base::join(lines, "\n");
}

}  // namespace tamberlow::event_journal
