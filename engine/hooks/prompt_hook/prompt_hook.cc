#include "engine/hooks/prompt_hook/prompt_hook.h"

#include "engine/base/fd_write.h"
#include "engine/base/fd_read.h"
#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/base/process.h"
#include "engine/base/text.h"
#include "engine/hooks/_socket_shim/no_answer.h"
#include "engine/hooks/_socket_shim/request.h"
#include "engine/hooks/_socket_shim/socket_shim.h"
#include "engine/hooks/prompt_hook/deadlines.h"
#include "engine/hooks/prompt_hook/hook_log.h"
#include "engine/hooks/prompt_hook/hook_switches.h"
#include "engine/hooks/prompt_hook/load_hold.h"
#include "engine/hooks/prompt_hook/model_hold.h"
#include "engine/hooks/prompt_hook/transcript_tail.h"
#include "engine/hooks/prompt_hook/voice.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

namespace tamberlow::prompt_hook {

using base::Json;
namespace hs = hook_switches;
namespace ss = socket_shim;

const char* const kInjectHeader =
    "## Shared channel memory\n"
    "Shared by every Claude agent in this channel; each line ends with its id ([m:...]). "
    "\u26A0\uFE0F AVOID lines are recorded dead ends \u2014 do not retry them. "
    "\"(code changed since \u2014 verify)\" means the referenced file changed after this was learned: "
    "check before trusting, then tamberlow-memory feedback(id, helpful) if still true (re-baselines it). "
    "Wrong \u2192 feedback(id, wrong); outdated but the topic matters \u2192 revise(id, corrected text); "
    "decisively useful \u2192 feedback(id, helpful).\n"
    "\n";

Json retrieve_request(const std::string& query, const std::string& ws_id, const std::string& root,
                      const std::string& context) {
  Json req = Json::object();
  req["op"] = "retrieve";
  req["ws"] = ws_id;
  req["root"] = root;
  req["query"] = query;
  req["context"] = context;
  const char* agent = std::getenv(hs::AGENT_ID_VAR);
  req["agent"] = agent != nullptr ? Json(agent) : Json(nullptr);
  return req;
}

namespace {

// A reply that counts as an answer, with the block to inject ("" for none).
Retrieved answered(std::string block) { return {std::move(block), true, false, ""}; }
// No answer, or none the hook can use, and why.
Retrieved unanswered(std::string why) { return {"", false, false, std::move(why)}; }

}  // namespace

Retrieved read_reply(const Json& reply) {
  constexpr const char* unusable = "the memory daemon's reply holds no usable block";
  if (!reply.is_object()) return unanswered(unusable);
  if (const Json* paused = base::find(reply, "paused"); paused != nullptr && base::truthy(*paused)) {
    return answered("");
  }
  if (const Json* error = base::find(reply, "error"); error != nullptr) {
    std::string why =
        "the memory daemon answered " + (error->is_string() ? error->get<std::string>() : base::dump_compact(*error));
    for (const char* key : {"hint", "reason"}) {
      if (const Json* more = base::find(reply, key); more != nullptr && more->is_string()) {
        why += ": " + more->get<std::string>();
      }
    }
    return unanswered(std::move(why));
  }
  const Json* block = base::find(reply, "block");
  if (block == nullptr || !base::truthy(*block)) return answered("");
  if (!block->is_string()) return unanswered(unusable);
  return answered(base::strip(block->get<std::string>()));
}

namespace {

// The bytes `c` (a code point) takes inside a request line, where non-ASCII
// is written as \u escapes (two of them beyond the BMP).
std::size_t escaped_size(char32_t c) {
  if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') return 2;
  if (c < 0x20) return 6;
  if (c < 0x80) return 1;
  return c < 0x10000 ? 6 : 12;
}

// The longest head of `text` whose escaped form takes at most `budget` bytes.
std::string head_within(const std::string& text, std::size_t budget) {
  std::size_t used = 0, chars = 0;
  for (const char32_t c : base::to_u32(text)) {
    used += escaped_size(c);
    if (used > budget) break;
    ++chars;
  }
  return base::cp_head(text, chars);
}

}  // namespace

std::string capped_request_line(const std::string& query, const std::string& ws_id, const std::string& root,
                                const std::string& context) {
  std::string line = ss::request_line(retrieve_request(query, ws_id, root, context));
  if (line.size() <= ss::REQUEST_CAP) return line;
  const std::size_t frame = ss::request_line(retrieve_request("", ws_id, root, context)).size();
  if (frame >= ss::REQUEST_CAP) return line;  // nothing of the query would fit
  std::string cut = head_within(query, ss::REQUEST_CAP - frame);
  for (;;) {
    line = ss::request_line(retrieve_request(cut, ws_id, root, context));
    if (line.size() <= ss::REQUEST_CAP || cut.empty()) return line;
    // Every character takes at least one byte of the line.
    const std::size_t excess = line.size() - ss::REQUEST_CAP;
    const std::size_t chars = base::cp_len(cut);
    cut = base::cp_head(cut, chars > excess ? chars - excess : 0);
  }
}

std::string long_prompt_reason(const std::string& sock, std::size_t prompt_bytes, double timeout) {
  return fmt::format(
      "the memory daemon at {} did not answer within {:g} s for a prompt of {} KB: ranking a prompt this long can "
      "take longer than the hook waits, so this prompt got no memory \u2014 shorter prompts are answered as "
      "before (if they time out too, the daemon is busy: read its log)",
      sock, timeout, (prompt_bytes + 999) / 1000);
}

Retrieved _server_retrieve(const std::string& prompt, const std::string& ws_id, const std::string& root) {
  std::optional<std::string> sock = hs::_memory_sock_path(root);
  if (!sock || sock->empty()) return unanswered("the daemon socket's path cannot be worked out");
  if (std::optional<std::string> why = ss::unreachable_socket_reason(*sock)) return unanswered(std::move(*why));
  bool sent = false;
  // One deadline for the whole exchange, however its steps share it: a
  // daemon that takes the connection late, or trickles its answer, holds
  // the prompt no longer than a silent one.
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(exchange_deadline_sec()));
  const auto time_left = [&] {
    const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
    if (!(left > 0)) throw ss::OsError(ETIMEDOUT, "timed out");
    return left;
  };
  std::optional<ModelHoldProbe> probe;
  try {
    ss::TransportConnection conn = ss::connect(*sock, time_left());
    // The context size is read only now: a switch flipped while the daemon
    // was being reached still counts for this prompt.
    std::string line;
    try {
      line = capped_request_line(prompt, ws_id, root, hs::_context_size());
    } catch (...) {
      conn.close();
      return {"", false, true, ""};  // an own failure
    }
    conn.settimeout(time_left());
    conn.sendall(line);
    sent = true;
    // Why a prompt waits is asked beside it, before the deadline, so that
    // the question keeps the deadline too.
    probe.emplace(*sock, deadline);
    std::string buf = ss::read_until_newline(conn, REPLY_CAP, time_left());
    conn.close();
    ss::refuse_cut_at_cap(buf, REPLY_CAP);
    return read_reply(ss::parse_reply(buf, ss::ReplyParse::kWholeBuffer));
  } catch (const ss::OsError& e) {
    // A daemon loading the project, or waiting on a model server, is said
    // so, with the server.
    if (e.code() == ETIMEDOUT && sent) {
      if (std::optional<std::string> held = probe ? hold_reason(*probe, exchange_deadline_sec(), root) : std::nullopt) {
        return unanswered(std::move(*held));
      }
    }
    // A long prompt sent whole and left unanswered is the likelier cause of
    // the wait than a stuck daemon, and only that prompt goes without.
    if (e.code() == ETIMEDOUT && sent && prompt.size() >= LONG_PROMPT_BYTES) {
      return unanswered(long_prompt_reason(*sock, prompt.size(), exchange_deadline_sec()));
    }
    // Refused, missing, another user's socket, a time-out, a daemon that
    // went away: all mean no answer this time.
    return unanswered(ss::no_answer_reason(*sock, e, exchange_deadline_sec()));
  } catch (const std::exception& e) {
    return unanswered("the memory daemon at " + *sock + " sent a reply that cannot be read: " + e.what());
  } catch (...) {
    return {};
  }
}

std::string build_query(const std::string& prompt, const std::string& transcript_path) {
  if (base::cp_len(base::strip(prompt)) > SHORT_PROMPT_LIMIT) return prompt;
  std::string snippet = _last_assistant_snippet(transcript_path);
  if (snippet.empty()) return prompt;
  return prompt + CONTEXT_MARKER + snippet;
}

std::string render_output(const Retrieved& result, const std::string& voice) {
  std::string out;
  if (result.reached && !result.block.empty()) out = kInjectHeader + result.block;
  if (!voice.empty()) out = out.empty() ? voice : out + "\n\n" + voice;
  return out.empty() ? out : out + "\n";
}

std::string run(std::string_view input) {
  const Json payload = hs::parse_payload(input);
  const std::string voice = _voice_instruction(payload);
  if (hs::_memory_disabled() || hs::_inject_disabled()) return render_output({}, voice);

  const std::string ws_id = hs::workspace_id();
  const std::string root = hs::project_root(payload);
  std::string prompt = hs::payload_text(payload, "prompt");
  if (prompt.empty()) prompt = hs::payload_text(payload, "user_prompt");
  const std::string query = build_query(prompt, hs::payload_text(payload, "transcript_path"));

  const Retrieved result = _server_retrieve(query, ws_id, root);
  if (!result.own_failure) hs::_mark_unavailable(root, !result.reached);
  if (!result.why.empty()) hook_log::note(HOOK_NAME, result.why);
  return render_output(result, voice);
}

int main_program() {
  try {
    // The host may stop reading our output; that must not kill the hook.
    base::ignore_sigpipe();
    if (hs::subprocess()) return 0;
    const std::string out = run(base::read_json_input(STDIN_FILENO, input_deadline_sec()));
    if (!out.empty()) (void)base::write_all(STDOUT_FILENO, out.data(), out.size());
  } catch (...) {
    // Nothing partial was written: output goes out in one write at the end.
  }
  return 0;
}

}  // namespace tamberlow::prompt_hook
