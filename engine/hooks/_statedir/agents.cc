// Agent session ids, the per-agent folders under "agents" and their markers.
#include "engine/base/files.h"
#include "engine/hooks/_statedir/internal.h"
#include "engine/hooks/_statedir/statedir.h"

#include <cstdio>
#include <stdexcept>
#include <unistd.h>

namespace tamberlow::statedir {

using internal::env_value;
using internal::join_path;
using internal::kStatedirVar;
using internal::kAgentsFolder;
using internal::kExtPrefix;

namespace {

constexpr const char* kWorkspaceVar = "TAMBERLOW_WORKSPACE_ID";
constexpr const char* kAgentVar = "TAMBERLOW_AGENT_ID";
constexpr const char* kSubprocessVar = "TAMBERLOW_SUBPROCESS";
constexpr const char* kAdvisorVar = "TAMBERLOW_ADVISORY_BOARD_ADVISOR";
constexpr const char* kExtSidVar = "TAMBERLOW_EXT_SID";

constexpr const char* kOwnAgentSeparator = "__";
constexpr std::size_t kMaxSidLength = 64;

constexpr const char* kWorkingMarker = "claude-working";
constexpr const char* kPermissionMarker = "tamberlow-permission-pending";
constexpr const char* kMarkerContent = "1";

// "<workspace>__<agent>" when this process is one of the product's own agents.
OptStr own_agent_folder() {
  // Both variables must be set. With only one there is no own agent, and the session id from the
  // payload can still count.
  auto workspace = env_value(kWorkspaceVar);
  auto agent = env_value(kAgentVar);
  if (!workspace || !agent) return std::nullopt;
  return *workspace + kOwnAgentSeparator + *agent;
}

// Only strings and whole numbers name a session; other values (true, 4.5,
// lists) would give ids no host ever sends.
std::string session_id_text(const Json& payload) {
  const Json* v = base::find(payload, "session_id");
  // The truthy check drops null, 0 and an empty string; true and 4.5 pass it and fall through both
  // type checks to the empty result. The number 42 becomes "42".
  if (v == nullptr || !base::truthy(*v)) return "";
  if (v->is_string()) return v->get<std::string>();
  if (v->is_number_integer()) return v->dump();
  return "";
}

}  // namespace

// Says whether an id may become part of a folder name: 1 to 64 bytes, each one in EXT_SID_OK. Dots
// are allowed, so ".." passes; agent_dir puts kExtPrefix in front, so it stays a plain name there
// and does not step up to the parent folder.
bool _ext_sid_ok(const OptStr& sid) {
  if (!sid || sid->empty() || sid->size() > kMaxSidLength) return false;
  return sid->find_first_not_of(EXT_SID_OK) == std::string::npos;
}

// Gives no id inside an own agent, a subprocess or an advisor, whatever the payload says.
// agent_dir does not repeat the last two checks, so a caller that passes it an id directly still
// gets a folder.
OptStr external_session_id(const Json& payload) {
  if (own_agent_folder()) return std::nullopt;
  if (env_value(kSubprocessVar) || env_value(kAdvisorVar)) return std::nullopt;
  std::string sid = payload.is_object() ? session_id_text(payload) : std::string();
  if (!_ext_sid_ok(sid)) return std::nullopt;
  return sid;
}

std::string ns_from_payload(const Json& payload) {
  if (!payload.is_object()) throw std::invalid_argument("hook payload must be a JSON object");
  // Everything that can reject the payload runs before the first env_write, so a cwd of the wrong
  // type throws with the environment unchanged.
  const OptStr transcript_path = internal::payload_str(payload, "transcript_path");
  const OptStr cwd = internal::payload_str(payload, "cwd");
  std::string key = ns_key(transcript_path, cwd);
  // Once TAMBERLOW_STATEDIR is set ns_key returns it, so later calls find the
  // value already in place and leave the environment untouched.
  if (env_value(kStatedirVar) != key) internal::env_write(kStatedirVar, key);
  // Unlike the namespace, the session id follows the latest payload: a different valid id replaces
  // the old one, while a payload without a usable id leaves an inherited value in place.
  if (auto sid = external_session_id(payload); sid && env_value(kExtSidVar) != sid) {
    internal::env_write(kExtSidVar, *sid);
  }
  return key;
}

OptStr agent_dir(const OptStr& transcript_path, const OptStr& cwd, const OptStr& session_id) {
  // The own-agent folder wins over any session id passed in. The return for no agent comes before
  // ns_dir, so such a call creates no folders.
  OptStr folder = own_agent_folder();
  if (!folder && _ext_sid_ok(session_id)) folder = kExtPrefix + *session_id;
  if (!folder) return std::nullopt;
  std::string path = join_path(join_path(ns_dir(transcript_path, cwd), kAgentsFolder), *folder);
  internal::make_dirs_quietly(path);
  return path;
}

// Going through agent_dir means that asking for a marker's path also makes the agent's folder,
// even when the caller is about to clear the marker.
OptStr _agent_marker(const std::string& name, const OptStr& transcript_path, const OptStr& cwd,
                     const OptStr& session_id) {
  OptStr dir = agent_dir(transcript_path, cwd, session_id);
  if (!dir) return std::nullopt;
  return join_path(*dir, name);
}

void _touch(const OptStr& path) {
  if (!path || path->empty()) return;
  const std::string folder = internal::dir_part(*path);
  if (folder.empty()) return;  // a marker always lies in some folder
  internal::make_dirs_quietly(folder);
  if (!base::is_dir(folder)) return;
  // Mode "wb" truncates, so setting a marker twice still leaves a single "1". A failed open is
  // ignored and the marker is then simply absent.
  if (std::FILE* f = std::fopen(path->c_str(), "wb")) {
    std::fputs(kMarkerContent, f);
    std::fclose(f);
  }
}

void _rm(const OptStr& path) {
  // The result is ignored, so clearing a marker that was never set does nothing. unlink does not
  // remove folders.
  if (!path || path->empty()) return;
  ::unlink(path->c_str());
}

void set_agent_working(const OptStr& transcript_path, const OptStr& cwd, const OptStr& session_id) {
  // Without an agent the marker path is nullopt, which _touch and _rm accept as nothing to do, so
  // the four setters and clearers need no check of their own.
  _touch(_agent_marker(kWorkingMarker, transcript_path, cwd, session_id));
}
void clear_agent_working(const OptStr& transcript_path, const OptStr& cwd, const OptStr& session_id) {
  _rm(_agent_marker(kWorkingMarker, transcript_path, cwd, session_id));
}
void set_agent_permission(const OptStr& transcript_path, const OptStr& cwd, const OptStr& session_id) {
  _touch(_agent_marker(kPermissionMarker, transcript_path, cwd, session_id));
}
void clear_agent_permission(const OptStr& transcript_path, const OptStr& cwd, const OptStr& session_id) {
  _rm(_agent_marker(kPermissionMarker, transcript_path, cwd, session_id));
}

}  // namespace tamberlow::statedir
