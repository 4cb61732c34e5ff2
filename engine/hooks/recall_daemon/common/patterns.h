// The daemon's text patterns, compiled once and shared by every thread (a
// compiled pattern keeps no state between searches). Each is searched for
// anywhere in a text; none runs in multi-line or dot-all mode, so "." stops
// at a line break and "^" is the start of the whole text; \w, \s and \b are
// Unicode-aware.
#pragma once

#include "engine/base/regex.h"
#include "engine/hooks/recall_daemon/common/query_file_re.h"

namespace tamberlow::recall_daemon {

// Notes about throwaway debugging or reproduction scripts (case ignored).
const base::Regex& kScaffoldNoteRe();
// Words that make such a note worth keeping after all (case ignored).
const base::Regex& kScaffoldKeepRe();
// Questions about the current or latest state (case ignored).
const base::Regex& kCurrentStateRe();
// Questions about which step or change caused, fixed or broke something
// (case ignored).
const base::Regex& kCausalQRe();
// File names with a known extension (case significant); a linear matcher of
// the same pattern, see query_file_re.h.
const QueryFileMatcher& kQueryFileRe();

}  // namespace tamberlow::recall_daemon
