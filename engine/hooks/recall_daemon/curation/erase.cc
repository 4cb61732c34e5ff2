// Hard erase: one entry removed for good from every file of its memory
// directory. Each JSON Lines file goes through base::rewrite_lines (the
// graph through relation_web::rewrite_graph_ahead), which edit the file and
// write and sync the result outside its path lock and hold the lock only for
// the lines appended meanwhile and the rename, so retrieval's use appends
// and ingestion's entry appends wait for a short write, never for the whole
// edit, and none of them is lost.
#include "engine/base/files.h"
#include "engine/base/json_scan.h"
#include "engine/base/json_text.h"
#include "engine/base/line_rewrite.h"
#include "engine/base/path_identity.h"
#include "engine/base/text.h"
#include "engine/base/threads.h"
#include "engine/hooks/_embedding_cache/embedding_cache.h"
#include "engine/hooks/recall_daemon/curation/curation.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"
#include "engine/inhouse/_relation_web/relation_web.h"

#include <optional>
#include <system_error>

namespace tamberlow::recall_daemon {
namespace {

using base::LineEdit;

constexpr std::string_view kCoKey = "co";
constexpr std::string_view kFactIdKey = "fact_id";
constexpr std::string_view kSupersedesKey = "supersedes";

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

// One line of the entries log. Lines the store cannot read as a record
// (blank, broken, not an object) go; so does every record naming the id,
// except another entry that superseded it, which loses only that link.
LineEdit erase_from_log(std::string_view line, const std::string& id, const std::string& jp) {
  if (!base::is_valid_utf8(line)) {
    throw entry_vault::DecodeError("entries log holds bytes that are not UTF-8: " + jp);
  }
  std::optional<base::JsonSpan> root = base::json_root(line);
  if (!root || root->kind != base::JsonKind::kObject) return LineEdit::drop();
  if (!names_entry(*root, id)) return LineEdit::keep();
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
// (entry_vault::rollup_without): gone when nothing is left of it; any
// other line naming the id goes.
LineEdit without_id(std::optional<std::string> folded) {
  if (!folded || folded->empty()) return LineEdit::drop();
  return LineEdit::replace(std::move(*folded));
}

// A co-use counts record loses the pairs of the id. One co-use row: the id
// leaves its "co" list, and a row left with fewer than two ids goes. Every
// row with a list is written in the standard form.
// Lines that are no record, rows without "co" (or with null) and rows whose
// "co" is some other value stay as they are.
LineEdit erase_from_assoc(std::string_view line, const std::string& id) {
  if (std::optional<std::string> folded = entry_vault::rollup_without(line, id)) return without_id(std::move(folded));
  std::optional<Json> rec = base::parse_json(line);
  if (!rec || !rec->is_object()) return LineEdit::keep();
  auto co = rec->find(kCoKey);
  if (co == rec->end() || co->is_null()) return LineEdit::keep();
  if (!base::truthy(*co)) return LineEdit::drop();  // an empty list left
  if (!co->is_array()) return LineEdit::keep();
  Json rest = Json::array();
  for (const Json& member : *co) {
    if (!(member.is_string() && member == id)) rest.push_back(member);
  }
  if (rest.size() < 2) return LineEdit::drop();
  *co = std::move(rest);
  return LineEdit::replace(record_line(*rec));
}

// Runs one step whose file-system errors are swallowed: the entry is gone
// from the log already, and what is left here is derived data.
template <typename Step>
void best_effort(Step&& step) {
  try {
    step();
  } catch (const std::system_error&) {
  }
}

}  // namespace

bool Curation::erase(const Json& ws, const std::string& root, const std::string& entry_id) {
  if (entry_id.empty()) return false;
  const std::optional<std::string> found = corpus_._find_dir(root, ws, entry_id);
  if (!found || found->empty()) return false;
  const std::string& d = *found;
  const std::string jp = entry_vault::jsonl_path(d);

  try {
    // Ingestion decides from its load of the log what to append: an erase
    // between the two would see its entry come back as a later version.
    entry_vault::DirWriteLock hold(d);
    auto done = base::rewrite_lines(jp, [&](std::string_view line) { return erase_from_log(line, entry_id, jp); });
    if (done == base::RewriteResult::kMissing) return false;
  } catch (const std::system_error&) {
    return false;
  }

  // The entry is gone from the log: what is left is derived data, one file
  // per step, and no step reads what another writes. They run at once, so an
  // erase waits for its longest rewrite rather than for all of them in turn;
  // each file is still replaced whole or not at all.
  const std::string quoted = "\"" + entry_id + "\"";
  base::run_together({
      [&] {
        best_effort([&] {
          base::rewrite_lines(entry_vault::uses_path(jp), [&](std::string_view line) {
            if (line.find(quoted) == std::string_view::npos) return LineEdit::keep();
            return without_id(entry_vault::rollup_without(line, entry_id));
          });
        });
      },
      [&] {
        embedding_cache::_remove_embed_vector(d, entry_id);
        corpus_._matcache.erase(base::canonical_dir(d));
      },
      [&] {
        best_effort([&] {
          relation_web::rewrite_graph_ahead(relation_web::graph_path(d), [&](const Json& edge) {
            const Json* fact = base::find(edge, kFactIdKey);
            return !(fact != nullptr && fact->is_string() && fact->get_ref<const std::string&>() == entry_id);
          });
        });
      },
      [&] {
        best_effort([&] {
          base::rewrite_lines(entry_vault::assoc_path(d),
                              [&](std::string_view line) { return erase_from_assoc(line, entry_id); });
        });
      },
      [&] {
        best_effort([&] {
          // Rendered from the log's lines: the records and the uses file
          // are not needed for ids and texts.
          base::atomic_write(entry_vault::view_path(d), entry_vault::render_log_view(jp), base::TmpName::kUnique);
        });
      },
  });
  return true;
}

}  // namespace tamberlow::recall_daemon
