// The registry of agent sessions the product did not start itself: one
// folder per session under "agents", holding the record "meta.json" whose
// modification time is the session's last-seen time.
#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/base/text.h"
#include "engine/hooks/_statedir/internal.h"
#include "engine/hooks/_statedir/statedir.h"
#include "engine/hooks/process_family/process_family.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <signal.h>
#include <sys/stat.h>
#include <thread>

namespace tamberlow::statedir {

using internal::join_path;
using internal::kAgentsFolder;
using internal::kExtPrefix;
using internal::kPanelKind;

namespace {

constexpr const char* kRecordFile = "meta.json";
constexpr std::string_view kNamePrefix = "External Agent ";
constexpr int kWriteAttempts = 3;
constexpr std::chrono::milliseconds kWriteRetryWait{50};
// Keys that programs listing the agents may add; a re-registration keeps them.
constexpr std::array<const char*, 3> kCarriedKeys = {"muted", "pulse", "beep"};

std::string record_path(const std::string& session_dir) { return join_path(session_dir, kRecordFile); }

Json value_or_null(const Json& obj, std::string_view key) {
  const Json* v = base::find(obj, key);
  return v == nullptr ? Json(nullptr) : *v;
}

void touch_mtime(const std::string& path) { ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0); }

// Liveness by signal 0, for when the shared test cannot answer.
bool signal_zero_alive(const Json& pid) {
  const auto n = base::to_int(pid);
  if (!n) return true;  // cannot tell: keep the registration rather than lose it
  // Zero and negative ids address process groups, never one host process.
  if (*n <= 0 || *n > INT_MAX) return false;
  if (::kill(static_cast<pid_t>(*n), 0) == 0) return true;
  return errno != ESRCH;
}

bool host_alive(const Json& pid) {
  if (!base::truthy(pid)) return false;
  try {
    return process_family::pid_alive(pid);
  } catch (...) {
    // A pid the shared test refuses (a text, say) still gets an answer.
    return signal_zero_alive(pid);
  }
}

std::string display_name(const Json& record) {
  const Json* v = base::find(record, "name");
  if (v == nullptr || !base::truthy(*v)) return "";
  return v->is_string() ? v->get<std::string>() : base::value_text(*v);
}

// Fails when the session's folder is gone: a session dropped meanwhile must
// not come back. Hooks of one session can run at once: each writer gets its
// own temporary file, so two writes never interleave in one.
bool write_record(const std::string& session_dir, const Json& record) {
  return base::atomic_write(record_path(session_dir), base::dump_spaced(record, base::NonAscii::kEscape),
                            {.tmp = base::TmpName::kUnique, .make_parents = false});
}

void (*g_before_write_for_testing)() = nullptr;

// The registry's lock: an flock on the agents folder of the namespace, held
// by a registration from before it makes the session's folder to its last
// write, and by a drop around the removal. A drop therefore waits for a
// registration under way and removes what it wrote, instead of being undone
// by it. One lock per registry rather than per session: registrations drop
// other sessions' folders, and a lock file per session would outlive it.
std::unique_ptr<base::DirFlock> lock_registry(const std::string& agents_root) {
  internal::make_dirs_quietly(agents_root);
  return std::make_unique<base::DirFlock>(agents_root);
}

std::string agents_root_of(const Json& payload) {
  return join_path(ns_dir(internal::payload_str(payload, "transcript_path"), internal::payload_str(payload, "cwd")),
                   kAgentsFolder);
}

// Another session registered under the same host process is the same
// session seen again under a new id: its folder goes.
void drop_sessions_of_host(const std::string& agents_root, const std::string& mine, long long host_pid) {
  const auto names = internal::list_dir(agents_root);
  if (!names) return;
  for (const auto& name : *names) {
    if (!base::starts_with(name, kExtPrefix) || name == mine) continue;
    const std::string other = join_path(agents_root, name);
    const auto rec = internal::read_json_object(record_path(other));
    if (rec && value_or_null(*rec, "pid") == Json(host_pid)) internal::remove_tree(other, true);
  }
}

// Two sessions showing one name: the one whose folder sorts first keeps it.
void resolve_name_clash(const std::string& agents_root, const std::string& session_dir, const std::string& mine,
                        Json& record) {
  const auto names = internal::list_dir(agents_root);
  if (!names) return;
  for (const auto& name : *names) {
    if (!base::starts_with(name, kExtPrefix) || name >= mine) continue;
    const auto rec = internal::read_json_object(record_path(join_path(agents_root, name)));
    if (!rec || value_or_null(*rec, "name") != record["name"]) continue;
    record["name"] = _next_external_name(agents_root);
    write_record(session_dir, record);  // one attempt
    return;
  }
}

std::string current_folder() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

}  // namespace

std::string _next_external_name(const std::string& agents_root) {
  long long n = 1;
  if (const auto names = internal::list_dir(agents_root)) {
    for (const auto& name : *names) {
      if (!base::starts_with(name, kExtPrefix)) continue;
      const auto rec = internal::read_json_object(record_path(join_path(agents_root, name)));
      if (!rec) continue;
      const std::string shown = display_name(*rec);
      if (!base::starts_with(shown, kNamePrefix)) continue;
      const auto number = base::parse_int(std::string_view(shown).substr(kNamePrefix.size()));
      if (number && *number < LLONG_MAX) n = std::max(n, *number + 1);
    }
  }
  return std::string(kNamePrefix) + std::to_string(n);
}

void internal::set_before_registry_write_for_testing(void (*fn)()) { g_before_write_for_testing = fn; }

void note_external_session(const Json& payload) {
  const OptStr sid = external_session_id(payload);
  if (!sid) return;
  const OptStr cwd = internal::payload_str(payload, "cwd");
  const auto registry = lock_registry(agents_root_of(payload));
  const OptStr session_dir = agent_dir(internal::payload_str(payload, "transcript_path"), cwd, sid);
  if (!session_dir) return;
  const std::string agents_root = internal::dir_part(*session_dir);
  const std::string mine = kExtPrefix + *sid;

  // A record that is not a JSON object is as good as none: it is rewritten.
  const std::optional<Json> prev = internal::read_json_object(record_path(*session_dir));
  if (prev && value_or_null(*prev, "kind") != kPanelKind && !hosted_in_vscode()) {
    internal::remove_tree(*session_dir, true);
    return;
  }
  if (prev && host_alive(value_or_null(*prev, "pid"))) {
    touch_mtime(record_path(*session_dir));
    return;
  }

  std::string name = prev ? display_name(*prev) : std::string();
  if (name.empty()) name = _next_external_name(agents_root);

  const HostAncestry host = _claude_ancestor();
  Json kind = host.kind ? Json(*host.kind) : Json(nullptr);
  if (kind.is_null() && prev && base::truthy(value_or_null(*prev, "kind"))) kind = value_or_null(*prev, "kind");
  if (kind != kPanelKind && !hosted_in_vscode()) {
    internal::remove_tree(*session_dir, true);
    return;
  }

  Json record = Json::object();
  record["sessionId"] = *sid;
  record["cwd"] = (cwd && !cwd->empty()) ? *cwd : current_folder();
  record["pid"] = host.pid ? Json(*host.pid) : Json(nullptr);
  record["kind"] = kind;
  record["ancestors"] = host.ancestors;
  record["name"] = name;
  if (prev) {
    for (const char* key : kCarriedKeys) {
      if (const Json* v = base::find(*prev, key)) record[key] = *v;
    }
  }

  if (g_before_write_for_testing != nullptr) g_before_write_for_testing();
  for (int attempt = 0; attempt < kWriteAttempts && base::is_dir(*session_dir); ++attempt) {
    if (write_record(*session_dir, record)) break;
    std::this_thread::sleep_for(kWriteRetryWait);
  }
  if (host.pid && *host.pid != 0) drop_sessions_of_host(agents_root, mine, *host.pid);
  resolve_name_clash(agents_root, *session_dir, mine, record);
}

void touch_external_session(const Json& payload) {
  const OptStr sid = external_session_id(payload);
  if (!sid) return;
  const OptStr session_dir =
      agent_dir(internal::payload_str(payload, "transcript_path"), internal::payload_str(payload, "cwd"), sid);
  if (session_dir) touch_mtime(record_path(*session_dir));
}

void drop_external_session(const Json& payload) {
  const OptStr sid = external_session_id(payload);
  if (!sid) return;
  const std::string agents_root = agents_root_of(payload);
  if (!base::is_dir(agents_root)) return;
  const auto registry = lock_registry(agents_root);
  internal::remove_tree(join_path(agents_root, kExtPrefix + *sid), false);
}

}  // namespace tamberlow::statedir
