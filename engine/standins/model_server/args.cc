#include "engine/standins/model_server/args.h"

#include <charconv>

namespace tamberlow::standin {
namespace {

// Options that take a value, and where the value goes.
std::string* value_slot(Args& a, const std::string& flag) {
  if (flag == "-m" || flag == "--model") return &a.model;
  if (flag == "--host") return &a.host;
  if (flag == "-ngl" || flag == "--n-gpu-layers" || flag == "--gpu-layers") return &a.gpu_layers;
  if (flag == "-np" || flag == "--parallel") return &a.parallel;
  if (flag == "-c" || flag == "--ctx-size") return &a.ctx_size;
  if (flag == "--pooling") return &a.pooling;
  if (flag == "--spec-type") return &a.spec_type;
  if (flag == "--seed") return &a.seed;
  return nullptr;
}

bool parse_port(const std::string& text, int* port) {
  int v = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, v);
  if (ec != std::errc() || p != end || v < 1 || v > 65535) return false;
  *port = v;
  return true;
}

}  // namespace

ParseResult parse_args(const std::vector<std::string>& argv) {
  ParseResult r;
  Args& a = r.args;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& w = argv[i];
    if (w == "--embeddings" || w == "--embedding") {
      a.embeddings = true;
      continue;
    }
    if (w == "--reranking" || w == "--rerank") {
      a.reranking = true;
      continue;
    }
    const bool is_port = (w == "--port");
    std::string* slot = value_slot(a, w);
    if (!is_port && slot == nullptr) continue;  // unknown option or stray word
    if (i + 1 >= argv.size()) {
      r.error = "option " + w + " needs a value";
      return r;
    }
    const std::string& v = argv[++i];
    if (is_port) {
      if (!parse_port(v, &a.port)) {
        r.error = "invalid port: " + v;
        return r;
      }
    } else {
      *slot = v;
    }
  }
  if (a.model.empty()) {
    r.error = "no model file given (-m <file>)";
    return r;
  }
  r.ok = true;
  return r;
}

}  // namespace tamberlow::standin
