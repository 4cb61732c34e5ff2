// Folding the records of an entries log into entry versions, the one way
// every reader of the log does it: records in log order, each side record
// changing the latest version of its id seen so far. Not part of the
// store's interface.
#pragma once

#include "engine/inhouse/_entry_vault/entry_vault.h"
#include "engine/inhouse/_entry_vault/internal.h"
#include "engine/inhouse/_entry_vault/uses_tally.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tamberlow::entry_vault::internal {

// Builds the versions of one log in one pass; side records change the latest
// version of their id seen so far.
class Folder {
 public:
  void add(Json rec);

  // The uses of each id go on its latest version.
  void add_uses(std::unordered_map<std::string, internal::UseCount> uses);

  Records take() { return std::move(out_); }

  // For a folder kept between reads: the versions so far, the position of
  // the latest version of an id, and where the positions whose version
  // changed (or stopped being the latest) are noted from now on.
  const Records& records() const { return out_; }
  std::optional<std::size_t> latest_index(const std::string& id) const {
    auto it = latest_.find(id);
    if (it == latest_.end()) return std::nullopt;
    return it->second;
  }
  void note_changes(std::vector<std::size_t>* touched) { touched_ = touched; }
  // Puts `r` in place of the version at position `i`: for a writer that
  // made the version a record it appends will fold into, so that the
  // record need not be folded again.
  void replace(std::size_t i, Record r) { out_[i] = std::move(r); }

 private:
  // The latest version of `id`, for a change. A version someone else
  // holds too is copied first: records handed out never change.
  Json* latest(const std::string& id);
  void add_version(const std::string& id, Json rec);
  void count_verdict(const std::string& id, const std::string& verdict);
  void apply_fields(const std::string& id, const Json& fields);

  Records out_;
  std::unordered_map<std::string, std::size_t> latest_;
  std::vector<std::size_t>* touched_ = nullptr;
};

// Folds the records of `data` into `folder`, parsing on a few threads when
// it is `parallel_from_bytes` long or longer.
void fold_text(Folder& folder, std::string_view data,
               std::size_t parallel_from_bytes = internal::PARALLEL_PARSE_BYTES);

}  // namespace tamberlow::entry_vault::internal
