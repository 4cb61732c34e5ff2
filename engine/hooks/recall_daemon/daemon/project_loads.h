// The projects whose memories the daemon is reading into its caches now:
// the first request of a project after a start, or the daemon making
// ready the projects it served before its stop. A project of 100,000
// memories takes seconds to read, longer than the prompt hook waits; a
// prompt that got no answer in time is then told the project is being
// loaded, not that the daemon is stuck ("loading" of the status).
#pragma once

#include "engine/base/value.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace tamberlow::recall_daemon {

// A load of the project at `root` (its real path, base::canonical_dir),
// under way while this lives.
class ProjectLoad {
 public:
  explicit ProjectLoad(std::string root);
  ~ProjectLoad();
  ProjectLoad(const ProjectLoad&) = delete;
  ProjectLoad& operator=(const ProjectLoad&) = delete;

 private:
  std::uint64_t id_;
};

// The loads under way, the longest first: [{"root": real path, "seconds":
// how long, to a tenth}].
base::Json project_loads();

}  // namespace tamberlow::recall_daemon
