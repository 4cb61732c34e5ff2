// Hard erase: one entry removed for good from every file of its memory
// directory. Each JSON Lines file goes through base::rewrite_lines (the
// graph through relation_web::rewrite_graph_ahead), which edit the file and
// write and sync the result outside its path lock and hold the lock only for
// the lines appended meanwhile and the rename, so retrieval's use appends
// and ingestion's entry appends wait for a short write, never for the whole
// edit, and none of them is lost. Writers that read the entry before the
// erase and write after it are kept from naming it again by the note the
// erase leaves (base/erased_ids.h). Copies live writers make of a file
// from what they read before it are waited for (base::held_copies).
#include "engine/base/erased_ids.h"
#include "engine/base/files.h"
#include "engine/base/folder_pin.h"
#include "engine/base/json_scan.h"
#include "engine/base/json_text.h"
#include "engine/base/line_rewrite.h"
#include "engine/base/log.h"
#include "engine/base/path_identity.h"
#include "engine/base/text.h"
#include "engine/base/threads.h"
#include "engine/hooks/_embedding_cache/embedding_cache.h"
#include "engine/hooks/recall_daemon/curation/curation.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"
#include "engine/inhouse/_relation_web/relation_web.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <system_error>

namespace tamberlow::recall_daemon {
namespace {

using base::LineEdit;

constexpr std::string_view kByKey = "by";
constexpr std::string_view kCoKey = "co";
constexpr std::string_view kSetOfRowKey = "set";  // the set a co-use row stands for besides its list
constexpr std::string_view kFactIdKey = "fact_id";
constexpr std::string_view kSupersedesKey = "supersedes";
constexpr std::string_view kUseKey = "use";
// A file's modification time may lag the clock by a tick or so: a copy
// written right before the erase began counts as written since.
constexpr auto kClockSlack = std::chrono::seconds(1);

// A changed record as the store writes its lines.
std::string record_line(const Json& rec) { return base::dump_spaced(rec, base::NonAscii::kKeep); }

// Whether a checked JSON string span holds exactly `text`.
bool span_is(const base::JsonSpan& s, std::string_view text) {
  if (s.kind != base::JsonKind::kString) return false;
  const std::string_view raw = s.text.substr(1, s.text.size() - 2);
  if (raw.find('\\') == std::string_view::npos) return raw == text;
  return base::json_string(s) == text;
}

// Whether an object span names `id` under one of ref_keys. Of a key given
// twice the last value counts, as in the parsed record.
bool names_entry(const base::JsonSpan& obj, std::string_view id) {
  std::array<std::optional<base::JsonSpan>, ref_keys.size()> last;
  base::json_members(obj, [&](std::string_view key, const base::JsonSpan& value) {
    for (std::size_t k = 0; k < ref_keys.size(); ++k) {
      if (key == ref_keys[k]) last[k] = value;
    }
  });
  for (const std::optional<base::JsonSpan>& v : last) {
    if (v && span_is(*v, id)) return true;
  }
  return false;
}

// A line may hold the id only if it holds its bytes or an escape.
bool may_hold(std::string_view line, std::string_view id) {
  return line.find(id) != std::string_view::npos || line.find('\\') != std::string_view::npos;
}

// A record of another entry that still names the id after its own lines
// are gone, changed so that it does not: a supersedes list loses the id,
// and a reason "<kind>:<id>" (an invalidation by a revision or a merge
// into the erased entry) keeps only its kind.
std::optional<std::string> without_mentions(const base::JsonSpan& obj, std::string_view id) {
  const std::optional<base::JsonSpan> sup = base::json_member(obj, kSupersedesKey);
  const std::optional<base::JsonSpan> by = base::json_member(obj, kByKey);
  bool in_list = false;
  if (sup && sup->kind == base::JsonKind::kArray) {
    base::json_elements(*sup, [&](const base::JsonSpan& v) { in_list = in_list || span_is(v, id); });
  }
  std::optional<std::string> kind;
  if (by && by->kind == base::JsonKind::kString) {
    const std::string reason = base::json_string(*by);
    const std::size_t colon = reason.find(':');
    if (colon != std::string::npos && std::string_view(reason).substr(colon + 1) == id) kind = reason.substr(0, colon);
  }
  if (!in_list && !kind) return std::nullopt;
  Json rec = base::json_value(obj);
  if (in_list) {
    Json& list = rec[std::string(kSupersedesKey)];
    list.erase(std::remove(list.begin(), list.end(), Json(std::string(id))), list.end());
    if (list.empty()) list = nullptr;
  }
  if (kind) rec[std::string(kByKey)] = *kind;
  return record_line(rec);
}

// One line of the entries log. Lines the store cannot read as a record
// (blank, broken, not an object) go; so does every record naming the id,
// except another entry that superseded it, which loses only that link.
LineEdit erase_from_log(std::string_view line, const std::string& id, const std::string& jp) {
  if (!base::is_valid_utf8(line)) {
    throw entry_vault::DecodeError("entries log holds bytes that are not UTF-8: " + jp);
  }
  std::optional<base::JsonSpan> root = base::json_root(line);
  if (!root || root->kind != base::JsonKind::kObject) return LineEdit::drop();
  if (!may_hold(line, id)) return LineEdit::keep();
  if (!names_entry(*root, id)) {
    std::optional<std::string> changed = without_mentions(*root, id);
    return changed ? LineEdit::replace(std::move(*changed)) : LineEdit::keep();
  }
  Json rec = base::json_value(*root);
  const Json* own = base::find(rec, "id");
  const Json* sup = base::find(rec, kSupersedesKey);
  const bool other_entry = own != nullptr && base::truthy(*own) && !(own->is_string() && *own == id);
  if (other_entry && sup != nullptr && sup->is_string() && *sup == id) {
    rec[std::string(kSupersedesKey)] = nullptr;
    return LineEdit::replace(record_line(rec));
  }
  return LineEdit::drop();
}

// A roll-up record of the uses or co-use file with the id taken out
// (entry_vault::rollup_without): gone when nothing is left of it, kept as
// it is when it never held the id.
LineEdit without_id(std::string_view line, std::string folded) {
  if (folded.empty()) return LineEdit::drop();
  if (folded == line) return LineEdit::keep();
  return LineEdit::replace(std::move(folded));
}

// One line of the uses file: a use of the entry (its "use" is the id) goes;
// a roll-up loses the id. An id that is also a key ("use", "at") or a part
// of another id names nothing else.
LineEdit erase_from_uses(std::string_view line, const std::string& id, entry_vault::TraceEraser& eraser) {
  // Every declaration: a part names the ids it leaves out by prefixes of
  // those of the list declared above it.
  if (!line.starts_with("{\"set\"") && !may_hold(line, id)) return LineEdit::keep();
  if (std::optional<std::string> folded = eraser.edit(line)) return without_id(line, std::move(*folded));
  std::optional<base::JsonSpan> root = base::json_root(line);
  if (!root || root->kind != base::JsonKind::kObject) return LineEdit::keep();
  const std::optional<base::JsonSpan> use = base::json_member(*root, kUseKey);
  return use && span_is(*use, id) ? LineEdit::drop() : LineEdit::keep();
}

// A co-use counts or co_sets record loses the pairs of the id, a set's
// declaration the id. One co-use row: the id leaves its "co" list, and a
// row left with fewer than two ids goes, unless it names a set, whose ids
// it still stands for. Every row with a list is written in the standard
// form. Lines that are no record, rows without "co" (or with null) and
// rows whose "co" is some other value stay as they are.
LineEdit erase_from_assoc(std::string_view line, const std::string& id, entry_vault::TraceEraser& eraser) {
  if (std::optional<std::string> folded = eraser.edit(line)) return without_id(line, std::move(*folded));
  std::optional<Json> rec = base::parse_json(line);
  if (!rec || !rec->is_object()) return LineEdit::keep();
  auto co = rec->find(kCoKey);
  if (co == rec->end() || co->is_null()) return LineEdit::keep();
  const Json* set = base::find(*rec, kSetOfRowKey);
  const bool names_set = set != nullptr && set->is_string() && !set->get_ref<const std::string&>().empty();
  if (!base::truthy(*co) && !names_set) return LineEdit::drop();  // an empty list left
  if (!co->is_array()) return LineEdit::keep();
  Json rest = Json::array();
  for (const Json& member : *co) {
    if (!(member.is_string() && member == id)) rest.push_back(member);
  }
  if (rest.size() < 2 && !names_set) return LineEdit::drop();
  *co = std::move(rest);
  return LineEdit::replace(record_line(*rec));
}

// A step that must leave no trace of the entry: a failure stops the erase
// with an error naming the file.
void must(bool done, const std::string& path) {
  if (!done) throw std::runtime_error("erase could not rewrite " + path);
}

// The entry's id as the files write it: as it is, and JSON-escaped.
std::vector<std::string> id_as_written(const std::string& id) {
  std::vector<std::string> out{id};
  for (base::NonAscii how : {base::NonAscii::kKeep, base::NonAscii::kEscape}) {
    const std::string quoted = base::dump_spaced(Json(id), how);
    std::string inner = quoted.substr(1, quoted.size() - 2);
    if (std::find(out.begin(), out.end(), inner) == out.end()) out.push_back(std::move(inner));
  }
  return out;
}

// The files an erase from `d` rewrites: a temporary copy of one of them
// may hold the entry.
std::vector<std::string> rewritten_files(const std::string& d, const std::string& ring) {
  const std::string jp = entry_vault::jsonl_path(d);
  return {jp,
          entry_vault::uses_path(jp),
          entry_vault::assoc_path(d),
          relation_web::graph_path(d),
          entry_vault::view_path(d),
          embedding_cache::_embed_ids_path(d),
          ring};
}

// kDone once no live writer's copy of those files may hold the entry,
// else kCopyHeld naming one that may (said in the log too).
Erased copies_gone(const std::vector<std::string>& files, const std::string& id,
                   std::chrono::system_clock::time_point began) {
  const std::vector<std::string> held = base::held_copies(files, id_as_written(id), began, ERASE_COPIES_WAIT_SEC);
  if (held.empty()) return {Erased::kDone, {}};
  base::log_line("erase of " + id + " not done: " + held.front() +
                 ", a temporary file a live writer still holds, may hold a copy of it; erase it again once that "
                 "writer is done");
  return {Erased::kCopyHeld, held.front()};
}

}  // namespace

Erased Curation::erase(const Json& ws, const std::string& root, const std::string& entry_id) {
  if (entry_id.empty()) return {};
  const auto began = std::chrono::system_clock::now() - kClockSlack;
  const std::optional<std::string> found = corpus_._find_dir(root, ws, entry_id);
  if (!found || found->empty()) {
    // Erased already, maybe by an erase that found a copy still held: this
    // one waits for the copies again, and says so while one is there.
    for (const std::string_view ref : {"project", "user"}) {
      const std::string dir = entry_vault::dir_for_ref(root, ref);
      if (!base::was_erased(dir, entry_id)) continue;
      Erased copies = copies_gone(rewritten_files(dir, corpus_._injected_path(root)), entry_id, began);
      if (copies.kind == Erased::kCopyHeld) return copies;
    }
    return {};  // told as an unknown id: nothing of it is left
  }
  const std::string& d = *found;
  const std::string jp = entry_vault::jsonl_path(d);
  // Looked up, rewritten, noted and swept in one folder: the one the path
  // leads to now.
  const base::FolderPin folder(d);

  {
    // Every write to an entry looks it up under this lock (ingestion from
    // its load of the log, pin, forget, verdicts, revisions): none of them
    // sees the entry half erased, and none after the erase finds it.
    entry_vault::DirWriteLock hold(d);
    if (!entry_vault::log_has_version(jp, entry_id)) return {};  // another erase was first
    // From here on no writer, in this process or another, names the id
    // again, whatever it read before (base/erased_ids.h).
    base::EraseNote note(d, entry_id);
    // The derived files first and the log last: the log's rewrite is the
    // erase's commit point, so an erase stopped before it (by an error or a
    // kill) leaves the entry in place to be erased again, and nothing else
    // is left with a trace of it once it answers.
    base::run_together({
        [&] {
          const std::string path = entry_vault::uses_path(jp);
          entry_vault::TraceEraser eraser(entry_id);
          base::rewrite_lines(
              path, [&](std::string_view line) { return erase_from_uses(line, entry_id, eraser); },
              [&] { eraser.start(); });
        },
        [&] { must(embedding_cache::_remove_embed_vector(d, entry_id), embedding_cache::_embed_ids_path(d)); },
        [&] {
          relation_web::rewrite_graph_ahead(relation_web::graph_path(d), [&](const Json& edge) {
            const Json* fact = base::find(edge, kFactIdKey);
            return !(fact != nullptr && fact->is_string() && fact->get_ref<const std::string&>() == entry_id);
          });
        },
        [&] {
          entry_vault::TraceEraser eraser(entry_id);
          base::rewrite_lines(
              entry_vault::assoc_path(d), [&](std::string_view line) { return erase_from_assoc(line, entry_id, eraser); },
              [&] { eraser.start(); });
        },
        [&] { must(corpus_._forget_injected(root, entry_id), corpus_._injected_path(root)); },
    });
    try {
      // A line too long to be a record is one the store cannot read, and
      // goes as they do, unread.
      if (base::rewrite_lines(
              jp, [&](std::string_view line) { return erase_from_log(line, entry_id, jp); },
              base::LongLines::kDrop) == base::RewriteResult::kMissing) {
        return {};
      }
    } catch (const std::system_error& e) {
      // The client hears only that the entry stays; the reason is here.
      base::log_line("erase of " + entry_id + " not made: cannot write " + jp + " anew: " + e.what());
      return {};
    }
    note.done();
    // Rendered under the lock of the rewrite it reflects: an erase that
    // finished after this one cannot leave the view of the log before it.
    entry_vault::write_view(d);
  }
  corpus_._matcache.erase(base::folder_key(d));
  // Copies a killed writer left behind may hold the entry too, and so may
  // those a live writer (of this process or another) is making from what
  // it read before the erase: a compaction, a view, a fold of the uses.
  // Each drops its copy once it finds the file it read replaced; the erase
  // waits for that holding no lock they may need meanwhile.
  base::remove_stale_tmps_in(d);
  return copies_gone(rewritten_files(d, corpus_._injected_path(root)), entry_id, began);
}

}  // namespace tamberlow::recall_daemon
