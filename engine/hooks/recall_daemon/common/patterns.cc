/*
 * Compiles each pattern in a function-local static, so the first call pays for it, concurrent
 * first callers wait for that one construction, and later calls return the same object. Long
 * patterns are adjacent raw strings joined into one, so a "|" ending a piece separates its last
 * alternative from the next piece.
 */
#include "engine/hooks/recall_daemon/common/patterns.h"

namespace tamberlow::recall_daemon {

// The last alternative spans two pieces: "debug_parser" and the dot match in one, "py" in the
// other. The closing \b then rejects "debug_parser.pyc".
const base::Regex& kScaffoldNoteRe() {
  static const base::Regex re(
      R"(\bdebug(?:ging)?\s+script\b|\bdebug\s+print(?:\s+statement)?\b|\breproduction\s+script\b|)"
      R"(\brepro\s+script\b|(?:^|\s)(?:the|a|this)\s+(?:temporary|throwaway|test)\s+(?:script|file)\b|)"
      R"(SYNTAX_ERROR_TO_TEST|/(?:tmp|temp)/|)"
      R"(\b(?:debug_\w+|reproduce\w*|test_reproduction\w*|test_fix\w*|final_test\w*|bug_repro\w*|minimal_repro\w*)\.)"
      R"((?:py|js|ts|sh|rb)\b)",
      base::kIgnoreCase);
  return re;
}

const base::Regex& kScaffoldKeepRe() {
  static const base::Regex re(R"(\broot cause\b|\bthe fix\b|\bfixed by\b|\bthe bug (?:is|was)\b)", base::kIgnoreCase);
  return re;
}

const base::Regex& kCurrentStateRe() {
  static const base::Regex re(
      R"(\bcurrent (?:state|value|version|status|contents?)\b|\bstate of the\b|\blast step (?:when|where)\b|)"
      R"(\blatest (?:state|value|version|change)\b|\bmost recent(?:ly)?\b|\bas of (?:step|now|today)\b|)"
      R"(\bup to (?:step|that point|now)\b|\bwhat (?:is|was) .{0,40}\bnow\b|\bhidden state\b|)"
      R"(\bstill (?:present|there|failing|broken)\b)",
      base::kIgnoreCase);
  return re;
}

// Stems such as "caus" and "resolv" have no closing \b, so "caused" and "causing" both match.
const base::Regex& kCausalQRe() {
  static const base::Regex re(
      R"(\b(?:which|what)\b.{0,30}\b(?:step|edit|change|action|commit)\b.{0,40})"
      R"(\b(?:caus|led\s+to|resolv|fix(?:ed|es|ing)?|trigger|introduc|result(?:ed)?\s+in|broke|solv|address)|)"
      R"(\bwhat\s+(?:fix|fixed|resolved|caused|broke|solved)\b|\broot\s+cause\b)",
      base::kIgnoreCase);
  return re;
}

const QueryFileMatcher& kQueryFileRe() {
  static const QueryFileMatcher matcher;
  return matcher;
}

}  // namespace tamberlow::recall_daemon
