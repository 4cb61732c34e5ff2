// Tests only: a model hub on a loopback port, run on its own thread, serving
// whatever the test puts under each path (404 elsewhere).
#pragma once

#include <map>
#include <memory>
#include <string>

namespace tamberlow::weights_download {

class TestHubServer {
 public:
  TestHubServer();
  ~TestHubServer();
  TestHubServer(const TestHubServer&) = delete;
  TestHubServer& operator=(const TestHubServer&) = delete;

  // "http://127.0.0.1:<port>", to use in place of the hub's origin.
  std::string origin() const;

  void serve(const std::string& path, std::string body);
  void redirect(const std::string& path, const std::string& target);
  // Declares the whole body's length, sends the first half, then hangs up.
  void cut_short(const std::string& path, std::string body);
  // Back to 404.
  void forget(const std::string& path);
  // How many requests reached `path`.
  int hits(const std::string& path) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Bytes that differ from position to position, so a lost or repeated piece
// changes the digest.
std::string test_blob(std::size_t n);

}  // namespace tamberlow::weights_download
