/*
 * Asks the daemon for a briefing over its memory socket and puts the text into a block of the
 * project's AGENTS.md. refresh_inject runs the steps in order: file path, inject flag, request,
 * choice of text, write. A missing daemon, a failed call or a reply without text leaves the
 * previous block as it was.
 */
#include "engine/base/json_text.h"
#include "engine/base/text.h"
#include "engine/hooks/_host_wiring/host_wiring.h"
#include "engine/hooks/_socket_shim/request.h"
#include "engine/hooks/_statedir/statedir.h"

#include <sys/stat.h>

namespace tamberlow::host_wiring {

namespace {

namespace ss = socket_shim;

constexpr std::string_view kCodexAgent = "codex";
constexpr std::string_view kInjectFile = "AGENTS.md";

// Where the briefing may sit in a reply, in order of preference.
constexpr const char* kReplyKeys[] = {"block", "text", "briefing"};
constexpr const char* kInnerKeys[] = {"block", "text"};

// With no truthy value the result is an empty string, which refresh_inject then drops as an empty
// body.
template <std::size_t N>
Json first_truthy(const Json& obj, const char* const (&keys)[N]) {
  for (const char* k : keys) {
    if (const Json* v = base::find(obj, k); v != nullptr && base::truthy(*v)) return *v;
  }
  return "";
}

// The daemon sends text; anything else is shown as its JSON text.
std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : base::dump_spaced(v, base::NonAscii::kKeep); }

}  // namespace

std::optional<Json> _server_call(const std::string& root, const Json& req, double timeout) {
  std::string sp;
  try {
    sp = statedir::memory_sock(std::nullopt, root);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  struct stat st {};
  if (sp.empty() || ::stat(sp.c_str(), &st) != 0) return std::nullopt;
  try {
    return ss::call(sp, req, timeout, ss::CallOptions{ss::REPLY_CAP, ss::ReplyParse::kFirstLine});
  } catch (const ss::OsError&) {
    return std::nullopt;
  } catch (const ss::ReplyError&) {
    return std::nullopt;
  }
}

std::optional<std::string> _inject_paths(std::string_view agent, const std::string& root) {
  if (agent != kCodexAgent) return std::nullopt;
  return root + "/" + std::string(kInjectFile);
}

bool refresh_inject(std::string_view agent, const std::string& root) {
  std::optional<std::string> path = _inject_paths(agent, root);
  if (!path) return false;
  // Tested before the daemon is asked, so turning injection off removes the block even when no
  // daemon runs.
  if (flag(agent, "inject", "on") == "off") {
    remove_md_block(*path);
    return true;
  }
  const std::string name(agent);
  std::optional<Json> res = _server_call(root, Json{{"op", "briefing"}, {"ws", name}, {"root", root}, {"agent", name}});
  if (!res || !res->is_object() || res->empty()) return false;
  Json block = first_truthy(*res, kReplyKeys);
  // Unwraps one level only: {"block": {"block": "inner", "text": "no"}} gives "inner".
  if (block.is_object()) block = first_truthy(block, kInnerKeys);
  const std::string body = base::strip(text_of(block));
  // Error replies end here too: {"error": "..."} has none of the reply keys, so the old block
  // stays.
  if (body.empty()) return false;
  write_md_block(*path, std::string(BRIEFING_HEADER) + body);
  return true;
}

}  // namespace tamberlow::host_wiring
