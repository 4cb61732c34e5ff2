// Command line of the stand-in model server: the subset of a local LLM
// server's options that the daemon passes, everything else ignored.
#pragma once

#include <string>
#include <vector>

#include "engine/standins/model_server/limits.h"

namespace tamberlow::standin {

struct Args {
  std::string model;             // -m / --model
  std::string host = "127.0.0.1";
  int port = 8080;
  std::string gpu_layers;        // -ngl
  // -c / --ctx-size (0: the model's own, 4096), -b / --batch-size,
  // -ub / --ubatch-size (clamped to -b), -np / --parallel; for each the
  // later option wins.
  Sizes sizes;
  std::string pooling;           // --pooling
  std::string spec_type;         // --spec-type
  std::string seed;              // --seed
  bool embeddings = false;       // --embeddings / --embedding
  bool reranking = false;        // --reranking / --rerank
};

struct ParseResult {
  bool ok = false;
  std::string error;  // why the command line was refused
  Args args;
};

// Parses argv[1..]. Unknown options are skipped one word at a time, so an
// unknown option's value is skipped as a stray word too.
ParseResult parse_args(const std::vector<std::string>& argv);

// The size options among `words` (separated by white space, as on a
// command line: "-c 8192 -ub 512"), the others left out, over the
// defaults. False, with why in `error`, when a size is not a number in
// range.
bool parse_sizes(const std::string& words, Sizes* out, std::string* error);

}  // namespace tamberlow::standin
