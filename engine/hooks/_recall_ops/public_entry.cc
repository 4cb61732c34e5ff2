/*
 * Prepares what replies may carry: entries without their runtime keys, and caller text cut to a
 * bounded length.
 */
#include "engine/base/text.h"
#include "engine/hooks/_event_journal/ledger_views.h"
#include "engine/hooks/_recall_ops/recall_ops.h"

namespace tamberlow::recall_ops {

Json public_entry(const Json& e) {
  Json out = Json::object();
  if (!e.is_object()) return out;
  for (const auto& [key, value] : e.items()) {
    if (!key.starts_with('_')) out[key] = value;
  }
  return out;
}

std::string echoed(std::string_view text) { return event_journal::one_line(text, ECHO_CHARS); }

std::string echoed_repr(const Json& value) {
  if (!value.is_string()) return echoed(base::repr(value));
  const std::string& text = value.get_ref<const std::string&>();
  // Measured on the unquoted text, so added quotes and escapes don't use up the limit; an empty
  // mark means nothing was cut.
  const std::string mark = event_journal::cut_mark(text, ECHO_CHARS);
  if (mark.empty()) return base::repr(value);
  return base::repr(Json(base::cp_head(text, ECHO_CHARS))) + mark;
}

}  // namespace tamberlow::recall_ops
