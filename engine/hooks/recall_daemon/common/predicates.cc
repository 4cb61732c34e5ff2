/*
 * Answers the yes-or-no questions from three sources: the clock, switch files read afresh from the
 * data root on each call, and the text or JSON entry passed in. Text questions go to the shared
 * patterns, and missing or malformed input gets a fixed answer.
 */
#include "engine/hooks/recall_daemon/common/predicates.h"

#include "engine/base/files.h"
#include "engine/base/path_norm.h"
#include "engine/base/text.h"
#include "engine/base/time.h"
#include "engine/hooks/_statedir/statedir.h"
#include "engine/hooks/recall_daemon/common/config.h"
#include "engine/hooks/recall_daemon/common/patterns.h"
#include "engine/hooks/recall_daemon/common/switches.h"

#include <cmath>
#include <cstdint>

namespace tamberlow::recall_daemon {

double _monotonic() { return base::monotonic(); }

bool _live_recent(const base::Json& ts) {
  if (!base::truthy(ts)) return false;
  // "2024-05-01T10:00:00Z" becomes "2024-05-01T10:00:00+00:00" before parsing.
  const std::string text = base::replace_all(base::value_text(ts), "Z", "+00:00");
  std::optional<base::DateTime> t = base::parse_iso(text);
  if (!t) return false;
  // Whole microseconds, as the times are written, so that exactly
  // kLiveGapSec ago is still recent. A naive time's micros are its UTC
  // reading already.
  const auto now_us = static_cast<std::int64_t>(std::llround(base::now_unix() * 1e6));
  // A future time gives a negative difference and so passes. The cast comes before the
  // multiplication to do it in 64 bits.
  return now_us - t->micros <= static_cast<std::int64_t>(kLiveGapSec) * 1'000'000;
}

bool _live_capture_on() {
  const std::string root = statedir::tamberlow_data_root();
  // The file's existence alone decides, before the mode is looked at.
  if (base::file_exists(switch_path(root, "memory-disabled"))) return false;
  std::optional<std::string> mode = read_switch(switch_path(root, "memory-extraction-mode"));
  if (!mode) return true;
  return *mode != "off";
}

bool _is_scaffold_note(std::string_view text) {
  // Must precede the patterns: a summary that mentions a debug script would otherwise count as a
  // scaffold note.
  if (base::starts_with(base::lower(base::strip(text)), "session summary")) return false;
  // "debug script: the bug was a stale cache" matches both patterns, so it is no scaffold note.
  return kScaffoldNoteRe().contains(text) && !kScaffoldKeepRe().contains(text);
}

bool is_current_state_query(std::string_view query) { return kCurrentStateRe().contains(query); }

bool _is_session_summary_entry(const base::Json& e) {
  const base::Json* subject = base::find(e, "subject");
  const std::string subject_text = (subject != nullptr && base::truthy(*subject)) ? base::value_text(*subject) : "";
  if (base::starts_with(subject_text, "session:")) return true;
  const base::Json* tags = base::find(e, "tags");
  // The subject has already failed to decide, so absent or non-list tags mean no.
  if (tags == nullptr || !tags->is_array()) return false;
  for (const base::Json& t : *tags) {
    if (t.is_string() && t.get_ref<const std::string&>() == "session-summary") return true;
  }
  return false;
}

}  // namespace tamberlow::recall_daemon
