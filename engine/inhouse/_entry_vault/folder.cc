// Folding an entries log's records into entry versions, on a few threads
// for a long log.
#include "engine/inhouse/_entry_vault/folder.h"

#include "engine/base/json_text.h"
#include "engine/base/threads.h"
#include "engine/base/time.h"

#include <algorithm>
#include <functional>

namespace tamberlow::entry_vault::internal {

namespace {

// The time a side record or version took effect: its "at", else now.
std::string effect_time(const Json& rec, std::string_view key) {
  if (const std::string* at = text_at(rec, key)) return *at;
  return base::now_iso();
}

// The records of the object lines of `data`, in order.
std::vector<Json> parse_objects(std::string_view data) {
  std::vector<Json> out;
  for_each_line(data, [&](std::string_view line) {
    auto rec = base::parse_json(line);  // refuses bytes that are not UTF-8
    // A line that does not parse, or holds something other than an object, is skipped without an
    // error.
    if (rec && rec->is_object()) out.push_back(std::move(*rec));
  });
  return out;
}

// `data` cut into `parts` runs of whole lines (each cut just after a
// newline), so the runs hold the lines of `data` between them.
std::vector<std::string_view> line_runs(std::string_view data, std::size_t parts) {
  std::vector<std::string_view> runs;
  std::size_t begin = 0;
  for (std::size_t p = 1; p < parts && begin < data.size(); ++p) {
    // Each search starts at an even share of the bytes, or at the end of the last run if that is
    // further on. With 100 bytes in 4 parts and the first newline from 25 on at 60, the first run
    // is bytes 0 to 60 and the next search starts at 61, not 50.
    const std::size_t nl = data.find('\n', std::max(begin, data.size() / parts * p));
    if (nl == std::string_view::npos) break;
    runs.push_back(data.substr(begin, nl + 1 - begin));
    begin = nl + 1;
  }
  // The rest goes in whatever its length, so there is at least one run and a last line without a
  // newline is kept.
  runs.push_back(data.substr(begin));
  return runs;
}

}  // namespace

// The order of the tests decides what a record is. One with an id is a version unless it is a
// field record, which falls through to the last branch. A side record whose id has no version yet
// changes nothing, so records must arrive in log order.
void Folder::add(Json rec) {
  if (const std::string* id = text_at(rec, "id"); id != nullptr && !internal::is_field_record(rec)) {
    // Copied because `id` points into `rec`, which is moved from on the next line.
    std::string key = *id;
    add_version(key, std::move(rec));
  } else if (const std::string* target = text_at(rec, internal::kInvalidateKey)) {
    if (Json* v = latest(*target); v != nullptr && !retired(*v)) (*v)["valid_to"] = effect_time(rec, "at");
  } else if (const std::string* target = text_at(rec, internal::kPinKey)) {
    // A pin record without a value pins; one whose value is false unpins.
    if (Json* v = latest(*target)) (*v)["pinned"] = base::truthy(rec.value("value", Json(true)));
  } else if (const std::string* target = text_at(rec, internal::kSalienceKey)) {
    auto it = rec.find("value");
    if (Json* v = latest(*target); v != nullptr && it != rec.end() && it->is_number()) {
      (*v)["salience"] = *it;
      internal::check_field(*v, "salience");
    }
  } else if (const std::string* target = text_at(rec, internal::kFeedbackKey)) {
    count_verdict(*target, base::get_str(rec, "verdict"));
  } else if (const std::string* target = text_at(rec, "id")) {
    apply_fields(*target, rec[std::string(internal::kSetKey)]);
  }
}

void Folder::add_uses(std::unordered_map<std::string, internal::UseCount> uses) {
  // Walking the ids that have a version means uses of other ids are dropped.
  for (const auto& [id, index] : latest_) {
    auto it = uses.find(id);
    if (it != uses.end()) apply_entry_uses(*out_[index], to_entry_uses(std::move(it->second)));
  }
}

Json* Folder::latest(const std::string& id) {
  auto it = latest_.find(id);
  if (it == latest_.end()) return nullptr;
  Record& r = out_[it->second];
  // A count above one means someone besides this folder holds the record. The copy takes its place
  // in out_, and the other holder keeps the old one.
  if (r.use_count() > 1) r = std::make_shared<Json>(*r);
  // Noted on lookup, before the caller decides whether to change anything, so a position can
  // appear twice or without a change.
  if (touched_ != nullptr) touched_->push_back(it->second);
  return r.get();
}

void Folder::add_version(const std::string& id, Json rec) {
  // A version that names earlier entries as replaced retires them.
  auto sup = rec.find("supersedes");
  if (sup != rec.end()) {
    auto retire = [&](const Json& target) {
      // A version that names its own id must not retire its predecessor this way; taking over the
      // slot below already replaces it.
      if (!target.is_string() || target.get_ref<const std::string&>() == id) return;
      Json* v = latest(target.get<std::string>());
      if (v != nullptr && !retired(*v)) (*v)["valid_to"] = effect_time(rec, "created_at");
    };
    if (sup->is_array()) {
      for (const auto& t : *sup) retire(t);
    } else {
      retire(*sup);
    }
  }
  internal::check_fields(rec);
  // out_.size() is the position the push_back at the end will fill, so nothing may be appended in
  // between. With three versions held and the id's latest at 1, position 1 is noted and the slot
  // becomes 3.
  auto [slot, fresh] = latest_.try_emplace(id, out_.size());
  if (!fresh) {
    if (touched_ != nullptr) touched_->push_back(slot->second);  // no longer the latest
    slot->second = out_.size();
  }
  out_.push_back(std::make_shared<Json>(std::move(rec)));
}

void Folder::count_verdict(const std::string& id, const std::string& verdict) {
  // Any other verdict gives a null key and counts nothing.
  const char* key = verdict == "helpful" ? "helpful_count" : verdict == "stale" ? "stale_count" : nullptr;
  Json* v = latest(id);
  if (key == nullptr || v == nullptr) return;
  (*v)[key] = base::get_int(*v, key, 0) + 1;
}

void Folder::apply_fields(const std::string& id, const Json& fields) {
  Json* v = latest(id);
  if (v == nullptr) return;
  for (auto it = fields.begin(); it != fields.end(); ++it) {
    // A field record cannot change the id, which latest_ is keyed by, nor set keys that start with
    // an underscore.
    if (it.key() == "id" || it.key().starts_with('_')) continue;
    (*v)[it.key()] = it.value();
    internal::check_field(*v, it.key());
  }
}

void fold_text(Folder& folder, std::string_view data, std::size_t parallel_from_bytes) {
  if (data.size() < parallel_from_bytes) {
    for_each_line(data, [&](std::string_view line) {
      auto rec = base::parse_json(line);  // refuses bytes that are not UTF-8
      if (rec && rec->is_object()) folder.add(std::move(*rec));
    });
    return;
  }
  const std::vector<std::string_view> runs = line_runs(data, internal::PARALLEL_PARSE_PARTS);
  // Sized before the steps run, so that each writes only its own element and needs no lock.
  std::vector<std::vector<Json>> parsed(runs.size());
  std::vector<std::function<void()>> steps;
  for (std::size_t k = 0; k < runs.size(); ++k) {
    steps.emplace_back([&parsed, &runs, k] { parsed[k] = parse_objects(runs[k]); });
  }
  base::run_together(steps);
  // Runs are folded one after another in log order, whichever was parsed first, so side records
  // meet the same latest versions as in the one-thread path.
  for (std::vector<Json>& run : parsed) {
    for (Json& rec : run) folder.add(std::move(rec));
    std::vector<Json>().swap(run);  // the moved-from husks go before the next run
  }
}

// Returns the versions in log order, replaced ones included, from a folder used once; no uses are
// added here.
std::vector<std::shared_ptr<Json>> fold_versions(std::string_view data, std::size_t parallel_from_bytes) {
  Folder folder;
  fold_text(folder, data, parallel_from_bytes);
  return folder.take();
}

}  // namespace tamberlow::entry_vault::internal
