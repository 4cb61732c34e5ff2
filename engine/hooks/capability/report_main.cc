// capability_report: the machine's memory and GPUs, and the dictation model
// advice for each model, on standard output.
#include "engine/hooks/capability/capability.h"

#include <cstdio>

int main() {
  const std::string report = tamberlow::capability::capability_report();
  std::fwrite(report.data(), 1, report.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
