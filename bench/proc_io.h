// What this process has read and written so far, by /proc/self/io, for
// benchmarks that show how many bytes a run moves rather than only its time.
#pragma once

#include <fstream>
#include <string>
#include <string_view>

namespace tamberlow::bench {

// The counter `key` of /proc/self/io ("rchar:", bytes read from files and
// pipes; "wchar:", bytes written); 0 where the file is missing.
inline long long proc_io(std::string_view key) {
  std::ifstream io("/proc/self/io");
  std::string name;
  long long value = 0;
  while (io >> name >> value) {
    if (name == key) return value;
  }
  return 0;
}

}  // namespace tamberlow::bench
