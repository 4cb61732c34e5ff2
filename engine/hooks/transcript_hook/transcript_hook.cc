/*
 * Runs one capture: tests the switches, parses the payload, takes the transcript's tail and
 * current goal, sends them to the daemon's socket and then moves the cursor. The cursor moves only
 * after a send that raised no error, so a run that ends early leaves the text to a later one.
 * Failures to reach the daemon are logged, and every outcome ends in status 0.
 */
#include "engine/hooks/transcript_hook/transcript_hook.h"

#include "engine/base/fd_read.h"
#include "engine/base/files.h"
#include "engine/hooks/_socket_shim/no_answer.h"
#include "engine/hooks/_socket_shim/request.h"
#include "engine/hooks/_statedir/host_transcripts.h"
#include "engine/hooks/prompt_hook/hook_log.h"
#include "engine/hooks/prompt_hook/hook_switches.h"
#include "engine/hooks/transcript_hook/capture_cursors.h"
#include "engine/hooks/transcript_hook/current_goal.h"

#include <optional>
#include <string_view>

namespace tamberlow::transcript_hook {

namespace {

namespace sw = hook_switches;

int run(int input_fd) {
  if (sw::subprocess()) return 0;
  if (sw::_memory_disabled()) return 0;
  const std::string ws = sw::workspace_id();
  if (sw::autocapture_off()) return 0;
  if (sw::_extraction_mode() == "off") return 0;

  // A read error counts like undecodable input: an empty payload.
  const Json payload = sw::parse_payload(base::read_json_input(input_fd, sw::STDIN_DEADLINE_SEC));
  const std::string root = sw::project_root(payload);
  const std::string transcript_path = sw::payload_text(payload, "transcript_path");

  Tail tail = _tail(transcript_path);
  // With no text to send, the run ends before the socket is looked up, so nothing is logged and
  // the cursor stays.
  if (tail.text.empty()) return 0;
  const std::string goal = _current_goal(transcript_path, tail.text);

  std::optional<std::string> sock = sw::_sock(root);
  if (!sock || sock->empty()) {
    hook_log::note(HOOK_NAME, "the daemon socket's path cannot be worked out");
    return 0;
  }
  // A socket path already known to be unusable ends the run here with its reason logged, before a
  // request is built.
  if (std::optional<std::string> why = socket_shim::unreachable_socket_reason(*sock)) {
    hook_log::note(HOOK_NAME, *why);
    return 0;
  }

  const std::optional<std::string> folder = statedir::host_folder_of(transcript_path);
  try {
    socket_shim::send_only(*sock, extract_request(ws, root, tail.text, transcript_path, goal, folder),
                           CONNECT_TIMEOUT_SEC);
  } catch (const socket_shim::OsError& e) {
    // Not handed over: the cursor stays, and the text is offered again at
    // the next run.
    hook_log::note(HOOK_NAME, socket_shim::no_answer_reason(*sock, e, CONNECT_TIMEOUT_SEC));
    return 0;
  }
  const HandedTo to{root, ws, folder};
  // Records the size that came with the tail, not a fresh one: if the tail was taken at 5000 bytes
  // and the file has since grown to 5600, the last 600 still count as new.
  _commit_cursor(transcript_path, tail.size, &to);
  return 0;
}

}  // namespace

Json extract_request(const std::string& ws, const std::string& root, const std::string& transcript,
                     const std::string& transcript_path, const std::string& goal,
                     const std::optional<std::string>& folder) {
  Json req = Json::object();
  req["op"] = EXTRACT_OP;
  req["ws"] = ws;
  req["root"] = root;
  req["transcript"] = transcript;
  req["transcript_path"] = transcript_path;
  req["goal"] = goal;
  // Without a folder the key is left out altogether, not sent as null.
  if (folder) req["transcript_folder"] = *folder;
  return req;
}

// An exception other than the OsError handled in run ends up here unlogged; if it came from the
// send, the cursor has not moved.
int main_program(int input_fd) {
  try {
    return run(input_fd);
  } catch (...) {
    // A hook must never disturb the host, whatever went wrong.
    return 0;
  }
}

}  // namespace tamberlow::transcript_hook
