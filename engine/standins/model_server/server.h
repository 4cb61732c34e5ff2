// HTTP side of the stand-in model server.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "engine/standins/model_server/args.h"
#include "engine/standins/model_server/switches.h"

namespace tamberlow::standin {

struct ServerConfig {
  Args args;
  Switches switches;
  int dim = 0;             // embedding dimension
  std::uint64_t seed = 0;  // of the features (model_seed): another model of the same width
  std::string model_name;  // file name of the model, echoed in replies
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();  // the load's start
};

// Binds the configured host and port and serves until the process is
// stopped by a signal. Returns 1 (after a message on standard error) when
// the address cannot be bound.
int serve(const ServerConfig& cfg);

}  // namespace tamberlow::standin
