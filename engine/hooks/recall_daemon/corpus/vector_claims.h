// The memory folders whose missing vectors a request is making now. After
// a move to another embedding model, or with a slow embed server, making
// every missing vector of a folder can take minutes. The request that finds
// them missing makes them (in calls the server ends in about a second, each
// call's vectors kept as it ends, so the work always advances), and every
// other request of that folder meanwhile goes on with the vectors there are,
// instead of making the same ones again or waiting for them.
#pragma once

#include <mutex>
#include <set>
#include <string>

namespace tamberlow::recall_daemon {

class VectorClaims {
 public:
  // Claims the folder (by its base::folder_key); false when a request
  // holds it already.
  bool claim(const std::string& folder_key);
  void release(const std::string& folder_key);
  bool held(const std::string& folder_key);

 private:
  std::mutex mu_;
  std::set<std::string> held_;
};

}  // namespace tamberlow::recall_daemon
