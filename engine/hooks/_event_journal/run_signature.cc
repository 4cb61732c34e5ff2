/*
 * Reduces a shell command to a short text that stays equal across reruns. Both public functions
 * first pass the command through command_head, which keeps the first pipeline stage of what runs.
 * norm_run_sig then looks for a test runner among the words and, when it finds one, builds the
 * signature from the runner and its path-like arguments; otherwise the words themselves become the
 * signature. _oneoff_stdin matches the same head against a single pattern.
 */
#include "engine/hooks/_event_journal/run_signature.h"

#include "engine/base/md5.h"
#include "engine/base/text.h"

#include <algorithm>
#include <optional>
#include <set>
#include <vector>

namespace tamberlow::event_journal {

// Anchored at both ends, so a script name, an option such as "-c" or a directory in front of the
// program makes the match fail.
const base::Regex kOneoffStdinRe(R"(^(?:python[0-9.]*|bash|sh|zsh|node|ruby|perl|cat|tee)(?:\s+-)?$)");

namespace {

const base::Regex kLeadingCd(R"(^cd\s+\S+\s*(?:&&|;)\s*)");
const base::Regex kPipeOrRedirect(R"(\s*[|><])");
const base::Regex kEnvAssignment(R"(^\w+=)");

bool is_prefix_word(std::string_view t) {
  return t == "python" || t == "python3" || t == "-m" || t == "sudo" || t == "env";
}

// The part of a command that names what runs: without leading "cd" lines,
// without one leading "cd <dir> &&" (or ";"), and only the first pipeline
// stage before any redirection.
std::string command_head(std::string_view cmd) {
  std::string c = base::strip(cmd);
  const std::vector<std::string> lines = base::split_on(c, "\n");
  // Counts the leading lines that start with "cd "; if nothing is left after them, the full text
  // stays.
  std::size_t first = 0;
  while (first < lines.size() && base::starts_with(base::strip(lines[first]), "cd ")) ++first;
  const std::string rest =
      base::strip(base::join(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(first), lines.end()), "\n"));
  // A single "cd ... && run" line keeps its text; the step below handles it.
  if (!rest.empty()) c = rest;
  if (auto m = kLeadingCd.match_at_start(c)) c.erase(0, m->end());
  // Takes only blanks before the sign, so "git status 2>&1" leaves "git status 2".
  if (auto m = kPipeOrRedirect.search(c)) c.resize(m->start());
  return base::strip(c);
}

std::string_view base_name(std::string_view token) {
  const std::size_t slash = token.rfind('/');
  return slash == std::string_view::npos ? token : token.substr(slash + 1);
}

// A test target: the token before its first "::", without trailing "/".
std::string target_of(std::string_view token) {
  std::string_view t = token.substr(0, token.find("::"));
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  return std::string(t);
}

}  // namespace

std::string norm_run_sig(std::string_view cmd) {
  const std::vector<std::string> tokens = base::split_ws(command_head(cmd));
  std::optional<std::string> runner;
  std::size_t i = 0;
  while (!runner && i < tokens.size()) {
    const std::string& t = tokens[i];
    if (kEnvAssignment.match_at_start(t) || is_prefix_word(t)) {
      ++i;
      continue;
    }
    const std::string_view base = base_name(t);
    if (base == "py.test" || std::find(kTestRunners.begin(), kTestRunners.end(), base) != kTestRunners.end()) {
      runner = (base == "py.test") ? std::string("pytest") : std::string(base);
      ++i;
    } else if ((base == "go" || base == "cargo") && i + 1 < tokens.size() && tokens[i + 1] == "test") {
      runner = std::string(base) + " test";
      i += 2;
    } else {
      // Unknown words are stepped over, so the runner in "npx jest src/app.test.js" is still
      // found.
      ++i;
    }
  }
  if (runner) {
    // The set sorts and removes duplicates, so neither argument order nor a repeated target
    // changes the signature.
    std::set<std::string> targets;
    while (i < tokens.size()) {
      const std::string& t = tokens[i];
      if (base::starts_with(t, "-")) {
        // "-k <expr>" and "-p <plugin>" take the next token with them.
        i += (t == "-k" || t == "-p") ? 2 : 1;
        continue;
      }
      if (t.find('/') != std::string::npos || base::ends_with(t, ".py")) targets.insert(target_of(t));
      ++i;
    }
    return "test:" + *runner + "|" + base::join(std::vector<std::string>(targets.begin(), targets.end()), ",");
  }
  const std::string norm = base::join(tokens, " ");
  if (base::cp_len(norm) <= RUN_SIG_PLAIN_MAX_CHARS) return "cmd:" + norm;
  // The digest covers the whole text, so long commands that share their first 120 characters still
  // get different signatures.
  return "cmd:" + base::cp_head(norm, RUN_SIG_HEAD_CHARS) + "~" + base::md5_hex(norm).substr(0, RUN_SIG_DIGEST_DIGITS);
}

bool _oneoff_stdin(std::string_view cmd) { return kOneoffStdinRe.contains(command_head(cmd)); }

}  // namespace tamberlow::event_journal
