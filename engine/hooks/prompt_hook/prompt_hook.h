// The prompt hook: run by the agent host each time the user submits a
// prompt, with the hook payload on standard input. It asks the daemon for the
// memory that fits the prompt (one "retrieve" request) and prints it under a
// fixed header for the host to inject, together with the spoken-summary
// instruction when one applies. It keeps the project's "memory-unavailable"
// marker in step with whether the daemon answered.
//
// It lies on the path of every prompt, so it fails quietly: every path exits
// with status 0 and prints nothing but the parts described here.
#pragma once

#include "engine/base/value.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace tamberlow::prompt_hook {

extern const char* const kInjectHeader;

// This hook's name in the hooks' log (hook_log.h).
inline constexpr std::string_view HOOK_NAME = "prompt_hook";

inline constexpr std::size_t SHORT_PROMPT_LIMIT = 39;  // code points, after trimming
inline constexpr const char* CONTEXT_MARKER = "\n[conversation context] ";
inline constexpr double RETRIEVE_TIMEOUT = 2.0;
inline constexpr std::size_t REPLY_CAP = 4000000;
// A prompt from this many bytes on (a pasted log) that the daemon did not
// answer in time is said as such in the hooks' log, rather than as a busy
// or stuck daemon: ranking it may take longer than the hook waits.
inline constexpr std::size_t LONG_PROMPT_BYTES = 100000;

struct Retrieved {
  std::string block;     // "" unless the daemon answered with a usable block
  bool reached = false;  // the daemon gave an answer that counts as one
  // The request could not even be made on our side: that says nothing
  // about the daemon, so the unavailable marker is left as it is.
  bool own_failure = false;
  // Why nothing was reached or served, for the hooks' log (hook_log.h): no
  // answer from the daemon at its socket, or the error it answered. "" when
  // served, paused, or an own failure.
  std::string why;
};

// The request line for `query`, cut at a character boundary so that the
// whole line fits the daemon's request cap (a longer one would be refused
// as unreadable).
std::string capped_request_line(const std::string& query, const std::string& ws_id, const std::string& root,
                                const std::string& context);

// The retrieve request as sent: op, ws, root, query, context, agent (the
// agent id from TAMBERLOW_AGENT_ID, null when unset).
base::Json retrieve_request(const std::string& query, const std::string& ws_id, const std::string& root,
                            const std::string& context);

// What a daemon reply means for the hook. A truthy "paused" is the daemon's
// disabled gate: answered, nothing to inject. Any "error" is no answer, its
// text (with its "hint" or "reason") the why. A reply that is not an
// object, or whose block is neither text nor empty, counts as no answer
// too.
Retrieved read_reply(const base::Json& reply);

// One exchange with the daemon at the socket of `root`: connect, send the
// request and read the reply, all of it within the 2.0 s time-out
// (exchange_deadline_sec, deadlines.h), however the steps share it. Every failure of the transport or of
// the reply ends as an empty block not reached, with its why (for a prompt
// of LONG_PROMPT_BYTES or more sent whole and not answered in time, its
// size, long_prompt_reason); a request that cannot be built is an own
// failure.
Retrieved _server_retrieve(const std::string& prompt, const std::string& ws_id, const std::string& root);

// Why a prompt of `prompt_bytes` sent whole to the daemon at `sock` got no
// answer within `timeout` seconds: its length, and that shorter prompts are
// still answered.
std::string long_prompt_reason(const std::string& sock, std::size_t prompt_bytes, double timeout);

// The query for `prompt`: a prompt of at most 39 code points (trimmed) is
// followed by the end of the agent's last reply from the transcript.
std::string build_query(const std::string& prompt, const std::string& transcript_path);

// Standard output for the outcome: header and block, then the voice text.
// "" when nothing is to be printed.
std::string render_output(const Retrieved& result, const std::string& voice);

// Everything after the start-up skip test, for standard input `input`;
// returns what goes to standard output ("" for nothing). Why the daemon
// served nothing goes to the hooks' log.
std::string run(std::string_view input);

// The program: the skip and subprocess tests, then run() on standard input
// and one write of its output. Always 0.
int main_program();

}  // namespace tamberlow::prompt_hook
