// Relation-graph ends matched to ledger events: a JSON value as a hash key
// that compares as the values do. Internal to the graph views.
#pragma once

#include "engine/base/value.h"
#include "engine/hooks/_event_journal/ledger_record.h"

#include <deque>
#include <string>
#include <string_view>

namespace tamberlow::event_journal::views {

// A text by its text (viewed in place), a number by its value (true and
// false being 1 and 0), null as itself. Forms other than texts are kept
// behind a 0xFF byte, which no JSON text holds. A list or a map is no key:
// of() throws std::invalid_argument, as a lookup of one fails.
class GraphKeys {
 public:
  std::string_view of(const base::Json& v);
  // A record's member: a text viewed in the record.
  std::string_view of(const FieldValue& v);

 private:
  std::deque<std::string> arena_;
};

}  // namespace tamberlow::event_journal::views
