// Test helper: what the blocks a test showed recorded in a memory folder,
// read through the store's own readers whatever form the records take (a
// use line, a block's roll-up record, a row, a set the file names).
#pragma once

#include <map>
#include <string>
#include <vector>

namespace tamberlow::recall_daemon::testing {

// Each id's uses in the uses file beside the entries log `jp`.
std::map<std::string, long long> use_counts(const std::string& jp);
// The uses made between two readings of use_counts: each id whose count
// grew, by how much.
std::map<std::string, long long> uses_between(const std::map<std::string, long long>& before,
                                              const std::map<std::string, long long>& after);
// The co-use rows of the file at `path` (a row of a set holds the set's
// ids and its own), each as its ids, ascending, in file order.
std::vector<std::vector<std::string>> co_use_rows(const std::string& path);

}  // namespace tamberlow::recall_daemon::testing
