// A test's hold on the corpus's whole reads of a memory folder's entries
// log: a test that orders a race between such a read and something else
// (a write, a second request) is told of each read as it begins, on the
// reading thread, and may keep it there until its turn. Unset, reads go on
// untouched.
#pragma once

#include <functional>
#include <string>

namespace tamberlow::recall_daemon {

// For tests: called with the folder at the start of every whole read of a
// memory folder's entries (a request's, or the daemon making a project
// ready), on the reading thread; a test holds it there to order a race.
void set_entries_read_seam_for_testing(std::function<void(const std::string& dir)> seam);

}  // namespace tamberlow::recall_daemon
