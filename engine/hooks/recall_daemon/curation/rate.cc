// Pin, forget, feedback and upsert: small curation writes on one stored
// entry, each an append to the entries log of the directory that holds it.
#include "engine/base/text.h"
#include "engine/hooks/_code_stamps/code_stamps.h"
#include "engine/hooks/_scoring/scoring.h"
#include "engine/hooks/recall_daemon/corpus/entry_dir_finder.h"
#include "engine/hooks/recall_daemon/curation/curation.h"
#include "engine/hooks/recall_daemon/ingest/records.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"

#include <algorithm>
#include <stdexcept>

namespace tamberlow::recall_daemon {

namespace {

// The directory whose log holds exactly this id; pin and forget take whole
// ids only, and an id that is not text names no entry.
std::optional<std::string> exact_dir(const std::string& root, const Json& entry_id) {
  if (!entry_id.is_string()) return std::nullopt;
  return EntryDirFinder(root).find(entry_id.get<std::string>());
}

Json refusal(std::string_view error) {
  Json r = Json::object();
  r["ok"] = false;
  r["error"] = error;
  return r;
}

bool retired(const Json& version) {
  const Json* to = base::find(version, "valid_to");
  return to != nullptr && base::truthy(*to);
}

Json applied(std::string_view what) {
  Json r = Json::object();
  r["ok"] = true;
  r["applied"] = what;
  return r;
}

// The salience a verdict starts from: DEFAULT_ENTRY_SALIENCE when the entry
// has none; one that is not a number fails the request.
double current_salience(const Json& e) {
  const Json* v = base::find(e, "salience");
  if (v == nullptr || v->is_null()) return DEFAULT_ENTRY_SALIENCE;
  std::optional<double> s = base::to_real(*v);
  if (!s) throw std::invalid_argument("entry salience is not a number: " + base::value_text(*v));
  return *s;
}

}  // namespace

Json Curation::pin(const Json&, const std::string& root, const Json& entry_id, bool value) {
  const std::optional<std::string> d = exact_dir(root, entry_id);
  if (!d) return refusal("unknown id");
  const std::string id = entry_id.get<std::string>();
  const std::string jp = entry_vault::jsonl_path(*d);
  // Looked up again under the lock every write to an entry holds: a pin
  // lands on the version a revision copies, or finds it retired.
  entry_vault::DirWriteLock hold(*d);
  const entry_vault::Record latest = entry_vault::latest_version(jp, id);
  if (!latest) return refusal("unknown id");  // erased since the look-up
  if (retired(*latest)) return refusal("not current");
  return {{"ok", entry_vault::append_pin(jp, id, value)}};
}

bool Curation::forget(const Json&, const std::string& root, const Json& entry_id) {
  const std::optional<std::string> d = exact_dir(root, entry_id);
  if (!d) return false;
  const std::string id = entry_id.get<std::string>();
  const std::string jp = entry_vault::jsonl_path(*d);
  entry_vault::DirWriteLock hold(*d);
  if (!entry_vault::log_has_version(jp, id)) return false;  // erased since the look-up
  return entry_vault::append_invalidation(jp, id);
}

Json Curation::feedback(const Json&, const std::string& root, const Json& entry_id, const Json& verdict) {
  const std::string v = base::lower(base::strip(verdict.is_null() ? std::string() : verdict.is_string()
                                                                     ? verdict.get<std::string>()
                                                                     : base::value_text(verdict)));
  if (v != "helpful" && v != "wrong" && v != "stale") return refusal("verdict must be helpful|wrong|stale");

  EntryDirFinder logs(root);
  const std::optional<std::string> id = logs.resolve(entry_id);
  if (!id) return refusal("unknown id");
  const std::optional<std::string> d = logs.find(*id);
  if (!d) return refusal("unknown id");
  const std::string jp = entry_vault::jsonl_path(*d);
  // The entry is checked, and the salience read, in the log as it is under
  // the directory's write lock: two verdicts at once on one entry (or a
  // verdict beside ingestion) must not both start from the same old value,
  // and a verdict on an entry erased or retired meanwhile writes nothing.
  entry_vault::DirWriteLock write_lock(*d);
  const entry_vault::Record latest = entry_vault::latest_version(jp, *id);
  if (!latest) return refusal("unknown id");
  if (retired(*latest)) return refusal("not current");
  const Json& e = *latest;

  Json record = Json::object();
  record["feedback"] = *id;
  record["verdict"] = v;
  record["at"] = scoring::_now_iso();
  entry_vault::_append_raw(jp, record);

  if (v == "helpful") {
    entry_vault::append_salience(jp, *id, std::min(current_salience(e) + HELPFUL_BOOST, HELPFUL_CAP));
    entry_vault::append_use(jp, *id);
    code_stamps::rebaseline(jp, e, code_stamps::root_for_mem_dir(*d));
    return applied("reinforced");
  }
  if (v == "wrong") {
    entry_vault::append_invalidation(jp, *id, WRONG_VERDICT_REASON);
    return applied("retired");
  }
  entry_vault::append_salience(jp, *id, std::max(current_salience(e) * STALE_FACTOR, STALE_FLOOR));
  return applied("decayed");
}

bool Curation::upsert(const std::string& mem_dir, const Json& entry) {
  // A field no reader could use would be set aside at every load; the
  // client hears which one instead.
  if (std::optional<std::string> why = entry_vault::malformed_entry(entry)) throw std::invalid_argument(*why);
  // Beside an erase of the same id, wholly before it or after it.
  entry_vault::DirWriteLock hold(mem_dir);
  return entry_vault::append_entry(entry_vault::jsonl_path(mem_dir), entry);
}

}  // namespace tamberlow::recall_daemon
