#include "engine/hooks/process_family/process_family.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <csignal>
#include <sys/types.h>
#include <unistd.h>
#endif

namespace tamberlow::process_family {

namespace {

#ifdef _WIN32
constexpr DWORD kQueryLimitedInformation = 0x1000;  // PROCESS_QUERY_LIMITED_INFORMATION
constexpr DWORD kAccessDenied = 5;
constexpr DWORD kKillOnCloseBreakawayOk = 0x2000 | 0x800;  // KILL_ON_JOB_CLOSE | BREAKAWAY_OK
constexpr int kExtendedLimitInformation = 9;               // JobObjectExtendedLimitInformation

// The job of a successful become_group_leader; never closed, so the family
// lives until this process ends or kill_group ends it.
HANDLE g_job = nullptr;

bool switch_disables_family() {
  const char* v = std::getenv("TAMBERLOW_NO_PROCESS_FAMILY");
  if (v == nullptr) return false;
  std::string s(v);
  return !s.empty() && s != "0";
}
#endif

// Largest id the platform can name; anything above is no process.
constexpr long long kMaxPid =
#ifdef _WIN32
    static_cast<long long>(std::numeric_limits<DWORD>::max());
#else
    static_cast<long long>(std::numeric_limits<pid_t>::max());
#endif

}  // namespace

bool pid_alive(long long pid) {
  // Checked before narrowing: kill(0, ..) and kill(-n, ..) address whole
  // process groups, and -1 every process we may signal.
  if (pid <= 0 || pid > kMaxPid) return false;
#ifdef _WIN32
  HANDLE h = OpenProcess(kQueryLimitedInformation, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return GetLastError() == kAccessDenied;
  DWORD code = 0;
  BOOL ok = GetExitCodeProcess(h, &code);
  CloseHandle(h);
  if (!ok) return true;
  return code == STILL_ACTIVE;
#else
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  // EPERM: the process exists but belongs to someone else.
  return errno == EPERM;
#endif
}

bool pid_alive(const base::Json& pid) {
  switch (pid.type()) {
    case base::Json::value_t::boolean:
      return pid_alive(pid.get<bool>() ? 1LL : 0LL);
    case base::Json::value_t::number_integer:
      return pid_alive(pid.get<long long>());
    case base::Json::value_t::number_unsigned: {
      auto u = pid.get<unsigned long long>();
      if (u > static_cast<unsigned long long>(kMaxPid)) return false;
      return pid_alive(static_cast<long long>(u));
    }
    case base::Json::value_t::number_float: {
      double d = pid.get<double>();
      if (std::isnan(d)) throw std::invalid_argument("pid must be a number, not NaN");
      d = std::trunc(d);
      // Range-checked in floating point so the cast below is always defined.
      if (d <= 0.0 || d > static_cast<double>(kMaxPid)) return false;
      return pid_alive(static_cast<long long>(d));
    }
    default:
      throw std::invalid_argument(std::string("pid must be a number, not ") + pid.type_name());
  }
}

bool become_group_leader(const LogFn& log) {
#ifdef _WIN32
  try {
    BOOL in_job = FALSE;
    if (IsProcessInJob(GetCurrentProcess(), nullptr, &in_job)) {
      try {
        if (log) log(std::string("process_family: inherited an existing job = ") + (in_job ? "True" : "False"));
      } catch (...) {
      }
    }
    if (switch_disables_family()) {
      if (log) log("process_family: DISABLED via TAMBERLOW_NO_PROCESS_FAMILY \xE2\x80\x94 no job created");
      return false;
    }
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (job == nullptr) return false;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    info.BasicLimitInformation.LimitFlags = kKillOnCloseBreakawayOk;
    if (!SetInformationJobObject(job, static_cast<JOBOBJECTINFOCLASS>(kExtendedLimitInformation), &info,
                                 sizeof(info))) {
      CloseHandle(job);
      return false;
    }
    if (!AssignProcessToJobObject(job, GetCurrentProcess())) {
      DWORD err = GetLastError();
      try {
        if (log)
          log("process_family: AssignProcessToJobObject failed (err=" + std::to_string(err) +
              "); helper cleanup falls back to explicit kills");
      } catch (...) {
      }
      CloseHandle(job);
      return false;
    }
    g_job = job;
    return true;
  } catch (...) {
    return false;
  }
#else
  (void)log;  // POSIX reports nothing and reads no switch.
  // setpgid(0, 0) is the portable spelling of System V setpgrp().
  return ::setpgid(0, 0) == 0;
#endif
}

bool kill_group() {
#ifdef _WIN32
  if (g_job == nullptr) return false;
  return TerminateJobObject(g_job, 1) != 0;
#else
  pid_t pgid = ::getpgid(0);
  // killpg(1, ..) is kill(-1, ..): every process we may signal. A process
  // that still sits in init's group must never send that.
  if (pgid <= 1) return false;
  return ::killpg(pgid, SIGKILL) == 0;
#endif
}

}  // namespace tamberlow::process_family
