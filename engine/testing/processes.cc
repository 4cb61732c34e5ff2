/*
 * Shows tests the processes and locks of the system through /proc, and imposes two kinds of
 * shortage for the life of an object. The lookups read /proc afresh at each call, so an answer can
 * be out of date once returned. DescriptorShortage fills this process's descriptor table, while
 * PidsLimit makes a control group that processes must be added to; the destructors release them.
 */
#include "engine/testing/processes.h"

#include "engine/base/files.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace tamberlow::testing {

namespace {

// A process may end while its file is read (the read then fails with
// ESRCH, which the stream library throws): it reads as empty, like a zombie.
std::string slurp(const std::string& path) { return base::read_file(path).value_or(""); }

}  // namespace

bool lock_awaited(ino_t ino) {
  // A waiter's line: "N: -> FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> <start> <end>".
  const std::string id = fmt::format(":{} ", ino);
  std::istringstream lines(slurp("/proc/locks"));
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" -> ") != std::string::npos && line.find(id) != std::string::npos) return true;
  }
  return false;
}

std::vector<pid_t> pids_with_arg(std::string_view text) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  const pid_t self = ::getpid();
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    // Skips entries that are not wholly a number, and this process, whose own arguments may hold
    // the text.
    if (pid <= 0 || *end != '\0' || pid == self) continue;
    // A zombie's command line reads empty.
    const std::string cmdline = slurp("/proc/" + std::string(e->d_name) + "/cmdline");
    // Arguments are separated by zero bytes here, so plain text matches only within one argument.
    if (cmdline.find(text) != std::string::npos) out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(d);
  return out;
}

bool wait_no_process_with(std::string_view text, double timeout_sec) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_sec);
  // The search comes before the deadline test, so even a timeout of 0 looks once.
  while (!pids_with_arg(text).empty()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

DescriptorShortage::DescriptorShortage() {
  ::getrlimit(RLIMIT_NOFILE, &saved_);
  // Opened before the scan, so that the highest number found covers it.
  const int src = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (src >= 0) taken_.push_back(src);
  int highest = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) highest = std::max(highest, std::atoi(e->d_name));
    ::closedir(d);
  }
  rlimit low = saved_;
  // The limit is one above the highest number in use. With 0 to 2 open, src is 3 and the folder
  // being read is 4, so the limit becomes 5; closing the folder frees 4, the loop below takes it,
  // and the next duplicate fails.
  low.rlim_cur = static_cast<rlim_t>(highest + 1);
  ::setrlimit(RLIMIT_NOFILE, &low);
  for (;;) {
    const int fd = ::fcntl(src, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) break;
    taken_.push_back(fd);
  }
}

DescriptorShortage::~DescriptorShortage() {
  for (int fd : taken_) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved_);
}

PidsLimit::PidsLimit() {
  const std::string name = "/tamberlow-test-" + std::to_string(::getpid()) + "-" +
                           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  for (const std::string base : {"/sys/fs/cgroup/pids", "/sys/fs/cgroup"}) {
    struct stat st {};
    if (::stat((base + "/cgroup.procs").c_str(), &st) != 0) continue;
    if (::mkdir((base + name).c_str(), 0755) != 0) continue;
    // A new group has this file only where the pids controller is enabled for it; without it the
    // group is removed and the next base tried. If no base works, dir_ stays empty and write
    // returns false.
    if (::stat((base + name + "/pids.max").c_str(), &st) != 0) {
      ::rmdir((base + name).c_str());
      continue;
    }
    dir_ = base + name;
    return;
  }
}

PidsLimit::~PidsLimit() {
  if (dir_.empty()) return;
  // The group can go only once its processes have: wait a little for them.
  for (int i = 0; i < 100 && ::rmdir(dir_.c_str()) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool PidsLimit::write(const std::string& file, const std::string& value) const {
  if (dir_.empty()) return false;
  std::ofstream out(dir_ + "/" + file);
  out << value << "\n";
  // Flushed before the state is read, because a refusal by the kernel shows only once the bytes
  // are written.
  out.flush();
  return static_cast<bool>(out);
}

bool PidsLimit::add(pid_t pid) { return write("cgroup.procs", std::to_string(pid)); }

int PidsLimit::current() const {
  const std::string v = slurp(dir_ + "/pids.current");
  // -1 stands for a count that could not be read.
  return v.empty() ? -1 : std::stoi(v);
}

bool PidsLimit::set_max(int n) { return write("pids.max", std::to_string(n)); }

}  // namespace tamberlow::testing
