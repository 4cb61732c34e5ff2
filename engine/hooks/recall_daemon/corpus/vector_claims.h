// The memory folders whose missing vectors are being made now. After a
// move to another embedding model, or with a slow embed server, making
// every missing vector of a folder can take minutes. The request that finds
// them missing sets out to make them (in calls the server ends in about a
// second, the vectors kept as they come, so the work always advances, and
// beside the request once it has waited its while: vector_making.h), and
// every other request of that folder meanwhile goes on with the vectors
// there are, instead of making the same ones again or waiting for them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamberlow::recall_daemon {

class VectorClaims {
 public:
  // Claims the folder (by its base::folder_key); false when a making holds
  // it already.
  bool claim(const std::string& folder_key);
  void release(const std::string& folder_key);
  bool held(const std::string& folder_key);
  // Waits until no making holds the folder, or until `until`; true when
  // none holds it.
  bool wait_free(const std::string& folder_key, std::chrono::steady_clock::time_point until);

 private:
  std::mutex mu_;
  std::condition_variable released_;
  std::set<std::string> held_;
};

// The folders one making of vectors claimed, released when it is done with
// them. The folder texts it is asked about must outlive it. Used by one
// thread at a time.
class HeldClaims {
 public:
  // Without `claims`, every folder is its own to make.
  explicit HeldClaims(VectorClaims* claims) : claims_(claims) {}
  ~HeldClaims();
  HeldClaims(const HeldClaims&) = delete;
  HeldClaims& operator=(const HeldClaims&) = delete;
  // Whether it makes the vectors of the folder `dir`: always without
  // claims; else when it claimed the folder now or before.
  bool makes(std::string_view dir);

 private:
  VectorClaims* claims_;
  std::vector<std::pair<std::string_view, bool>> seen_;
  std::vector<std::string> mine_;
};

}  // namespace tamberlow::recall_daemon
