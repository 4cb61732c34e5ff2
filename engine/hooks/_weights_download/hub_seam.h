// Tests only: serve downloads from a loopback server and pin digests for the
// files it serves. Deliberately not an environment variable, which would let
// the environment redirect real downloads.
#pragma once

#include <map>
#include <string>

namespace tamberlow::weights_download {

// While alive, hub addresses use `origin` in place of HF, and each key of
// `digests` is expected to have that digest in place of the pinned one.
class ScopedTestHub {
 public:
  explicit ScopedTestHub(std::string origin, std::map<std::string, std::string> digests = {});
  ~ScopedTestHub();
  ScopedTestHub(const ScopedTestHub&) = delete;
  ScopedTestHub& operator=(const ScopedTestHub&) = delete;
};

}  // namespace tamberlow::weights_download
