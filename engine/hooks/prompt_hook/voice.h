// The spoken-summary line instruction. When the user has replies read aloud
// (the setup marker exists in the data root) the agent is told on every
// prompt to end each reply with one line starting with the speaker sign.
// When voice is not set up, it is told to stop, but only while its last reply
// still ends with such a line, so the stop notice is not repeated forever.
// No state of its own: the marker's presence and the transcript decide.
#pragma once

#include "engine/base/value.h"

#include <cstddef>
#include <string>

namespace tamberlow::prompt_hook {

inline constexpr const char* SETUP_MARKER_FILE = "tamberlow-setup-complete";
inline constexpr const char* VOICE_DEBUG_VAR = "TAMBERLOW_VOICE_DEBUG";
inline constexpr std::size_t VOICE_WINDOW_BYTES = 1000000;
inline constexpr const char* SPEAKER_SIGN = "\U0001F50A";

extern const char* const VOICE_ON_TEXT;
extern const char* const VOICE_OFF_TEXT;

// The voice-on text, the voice-off text or "". Writes "[voice-gate] ..."
// lines to standard error while TAMBERLOW_VOICE_DEBUG is non-empty.
std::string _voice_instruction(const base::Json& payload);

// The voice-off text when the last reply still ends with the line, else "".
std::string _voice_off(const base::Json& payload);

// Whether the last non-blank line of the agent's last written reply (in the
// transcript's last 1,000,000 bytes) begins with the speaker sign. Any
// failure, a record of an unexpected shape among them, answers false.
bool _last_reply_has_voice_line(const base::Json& payload);

}  // namespace tamberlow::prompt_hook
