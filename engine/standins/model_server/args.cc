/*
 * Turns a model server's command line into an argument record, or into an error text for the first
 * problem met. Text options are stored at once through a pointer into the record. Size options
 * wait as words until the loop ends, so a repeated option counts by its last value and the sizes
 * are checked together. Sizes can also be read alone from a string, which goes through the same
 * parser behind a made-up command line.
 */
#include "engine/standins/model_server/args.h"

#include <charconv>
#include <sstream>

namespace tamberlow::standin {
namespace {

// The size options as given, checked once every option is read; the
// defaults as a server takes them.
struct SizeWords {
  std::string ctx = "0", batch = std::to_string(Sizes().batch), ubatch = std::to_string(Sizes().ubatch),
              slots = std::to_string(Sizes().slots);
};

// Options that take a value, and where the value goes.
std::string* value_slot(Args& a, SizeWords& sizes, const std::string& flag) {
  if (flag == "-m" || flag == "--model") return &a.model;
  if (flag == "--host") return &a.host;
  if (flag == "-ngl" || flag == "--n-gpu-layers" || flag == "--gpu-layers") return &a.gpu_layers;
  if (flag == "-np" || flag == "--parallel") return &sizes.slots;
  if (flag == "-c" || flag == "--ctx-size") return &sizes.ctx;
  if (flag == "-b" || flag == "--batch-size") return &sizes.batch;
  if (flag == "-ub" || flag == "--ubatch-size") return &sizes.ubatch;
  if (flag == "--pooling") return &a.pooling;
  if (flag == "--spec-type") return &a.spec_type;
  if (flag == "--seed") return &a.seed;
  return nullptr;
}

bool parse_int(const std::string& text, int low, int high, int* out) {
  int v = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, v);
  // The whole text must be the number: "12k", an empty word and a value too big for int all fail,
  // and the output keeps its old value.
  if (ec != std::errc() || p != end || v < low || v > high) return false;
  *out = v;
  return true;
}

// Fills `sizes` from the words given; an error names the first bad one.
std::string read_sizes(const SizeWords& w, Sizes* sizes) {
  constexpr int kMax = 1 << 24;
  struct Field {
    const char* flag;
    const std::string& word;
    int low;
    int* out;
  };
  // Checked in this order, not the order on the command line. Only -c may be 0, which the step
  // below replaces with the default context.
  for (const Field& f : {Field{"-c", w.ctx, 0, &sizes->ctx}, Field{"-b", w.batch, 1, &sizes->batch},
                         Field{"-ub", w.ubatch, 1, &sizes->ubatch}, Field{"-np", w.slots, 1, &sizes->slots}}) {
    if (!parse_int(f.word, f.low, kMax, f.out)) {
      return std::string("invalid value for ") + f.flag + ": " + f.word;
    }
  }
  if (sizes->ctx == 0) sizes->ctx = Sizes().ctx;  // the model's own context
  // Lowered without an error: -b 256 with -ub 512 gives 256 for both.
  if (sizes->ubatch > sizes->batch) sizes->ubatch = sizes->batch;
  return "";
}

}  // namespace

ParseResult parse_args(const std::vector<std::string>& argv) {
  ParseResult r;
  Args& a = r.args;
  SizeWords size_words;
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
    std::string* slot = value_slot(a, size_words, w);
    // Only this word is skipped; a value after an unknown option is then looked at as a word of
    // its own.
    if (!is_port && slot == nullptr) continue;  // unknown option or stray word
    if (i + 1 >= argv.size()) {
      r.error = "option " + w + " needs a value";
      return r;
    }
    // Taken whatever it looks like, so a value may start with a dash, as in "-ngl -1".
    const std::string& v = argv[++i];
    if (is_port) {
      if (!parse_int(v, 1, 65535, &a.port)) {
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
  r.error = read_sizes(size_words, &a.sizes);
  r.ok = r.error.empty();
  return r;
}

bool parse_sizes(const std::string& words, Sizes* out, std::string* error) {
  // The loop starts at index 1, so the first word is a filler, and "-m -" satisfies the check for
  // a model.
  std::vector<std::string> argv{"model_server", "-m", "-"};
  std::istringstream in(words);
  for (std::string w; in >> w;) argv.push_back(w);
  const ParseResult parsed = parse_args(argv);
  if (!parsed.ok) {
    *error = parsed.error;
    // The caller's sizes are left untouched on failure.
    return false;
  }
  *out = parsed.args.sizes;
  return true;
}

}  // namespace tamberlow::standin
