/*
 * Chooses the text about spoken summaries that is given to the agent for a prompt.
 * _voice_instruction looks for the marker under the data root: if it is there, the on text is
 * returned and the transcript is not read. Otherwise _voice_off asks _last_reply_has_voice_line,
 * which reads the end of the transcript. Exceptions caught on the way become an empty string or
 * false, so a failed lookup means no instruction.
 */
#include "engine/hooks/prompt_hook/voice.h"

#include "engine/base/fd_write.h"
#include "engine/base/files.h"
#include "engine/base/text.h"
#include "engine/hooks/_statedir/statedir.h"
#include "engine/hooks/prompt_hook/hook_switches.h"
#include "engine/hooks/prompt_hook/transcript_tail.h"

#include <cxxabi.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <typeinfo>

namespace tamberlow::prompt_hook {

const char* const VOICE_ON_TEXT =
    "[Tamberlow voice] The user hears your replies aloud. End every response with ONE final line: "
    "\U0001F50A followed by a plain-language summary of what you did or found \u2014 one or two sentences "
    "written to be HEARD (no code, no file paths, no markdown), longer only when the user explicitly "
    "asked for an in-depth explanation. Always the last line, on its own line, even when your turn ends "
    "by asking a question. Write this line in English regardless of the conversation language \u2014 the "
    "voice that reads it is English.";

const char* const VOICE_OFF_TEXT =
    "[Tamberlow voice] Voice output is OFF. Do not end your responses with the \U0001F50A spoken-summary "
    "line anymore \u2014 reply normally, with no final voice line, until instructed otherwise.";

namespace {

// Debug lines go to standard error only while the switch is on; a failed
// write is of no consequence to the hook.
void dbg(const std::string& message) {
  if (!hook_switches::env_nonempty(VOICE_DEBUG_VAR)) return;
  std::string line = "[voice-gate] " + message + "\n";
  (void)base::write_all(STDERR_FILENO, line.data(), line.size());
}

// "Kind('message')": the failure's type and its text.
std::string describe(const std::exception& e) {
  int status = 0;
  // __cxa_demangle returns a buffer from malloc, so the pointer needs free as its deleter. When
  // demangling fails, the raw type name is used instead.
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status),
                                              std::free);
  std::string kind = status == 0 && name ? name.get() : typeid(e).name();
  return kind + "('" + e.what() + "')";
}

}  // namespace

std::string _voice_instruction(const base::Json& payload) {
  try {
    const std::string& root = statedir::TAMBERLOW_ROOT();
    std::string marker = root;
    // Adds a separator only where one is missing: "/data" and "/data/" both give
    // "/data/tamberlow-setup-complete". An empty root gets no slash, which would otherwise point
    // the lookup at the filesystem root.
    if (!marker.empty() && marker.back() != '/') marker += '/';
    marker += SETUP_MARKER_FILE;
    if (!base::file_exists(marker)) {
      dbg("no setup-complete under " + root);
      return _voice_off(payload);
    }
    return VOICE_ON_TEXT;
  } catch (const std::exception& e) {
    dbg("error: " + describe(e));
  } catch (...) {
    dbg("error: unknown failure");
  }
  // Reached only after a caught exception, since both ordinary outcomes return inside the try.
  return "";
}

std::string _voice_off(const base::Json& payload) { return _last_reply_has_voice_line(payload) ? VOICE_OFF_TEXT : ""; }

bool _last_reply_has_voice_line(const base::Json& payload) {
  try {
    const std::string path = hook_switches::payload_text(payload, "transcript_path");
    if (path.empty()) return false;
    std::optional<TailText> window = read_tail_text(path, VOICE_WINDOW_BYTES);
    if (!window) return false;
    std::optional<std::string> text = last_assistant_text(window->view(), Shape::kStrict);
    if (!text || text->empty()) return false;
    std::string kept;
    // Each non-blank line overwrites the one before, so the last one wins: "Done.", sign line,
    // "PS" leaves "PS" and the answer is false.
    for (const std::string& line : base::split_lines(base::strip(*text))) {
      if (!base::strip(line).empty()) kept = line;
    }
    if (kept.empty()) return false;
    // The kept line still has its indentation, hence the lstrip. A sign further along the line
    // does not count.
    return base::starts_with(base::lstrip(kept), SPEAKER_SIGN);
  } catch (...) {
    return false;
  }
}

}  // namespace tamberlow::prompt_hook
