// A recall_daemon child for the benchmarks that talk to the real program:
// its own socket in a fresh temporary data root, the given variables added
// to its environment, standard error discarded, stopped with SIGTERM. The
// including benchmark defines RECALL_DAEMON_BIN (bench/CMakeLists.txt);
// TAMBERLOW_BENCH_DAEMON_BIN names another build's program to measure.
#pragma once

#include "engine/base/process.h"
#include "engine/hooks/_socket_shim/request.h"
#include "engine/testing/testing.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>

namespace tamberlow::bench {

class DaemonProcess {
 public:
  // Starts the daemon and waits until it answers "ping".
  explicit DaemonProcess(const std::map<std::string, std::string>& env = {}) {
    char tmpl[] = "/tmp/tbdaemonXXXXXX";
    dir_ = ::mkdtemp(tmpl);
    sock_ = dir_ + "/memory.sock";
    base::SpawnOptions so;
    so.env_set = {{"TAMBERLOW_DATA_DIR", dir_}, {"TAMBERLOW_MEMORY_SOCK", sock_}};
    for (const auto& [k, v] : env) so.env_set[k] = v;
    so.err = base::Stdio::kNull;
    const char* other = std::getenv("TAMBERLOW_BENCH_DAEMON_BIN");
    child_ = *base::spawn({other != nullptr && *other != '\0' ? std::string(other) : std::string(RECALL_DAEMON_BIN)}, so);
    for (int i = 0; i < 1000; ++i) {
      try {
        if (socket_shim::call(sock_, base::Json{{"op", "ping"}}, 2.0).value("ok", false)) return;
      } catch (const std::exception&) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("the daemon did not answer");
  }
  ~DaemonProcess() {
    child_.signal(SIGTERM);
    child_.wait();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  const std::string& sock() const { return sock_; }
  const base::Child& child() const { return child_; }

 private:
  std::string dir_;
  std::string sock_;
  base::Child child_;
};

}  // namespace tamberlow::bench
