// The stand-in's request log: one JSON line for each request to a model
// endpoint, /tokenize and /props, so tests can count calls and refusals:
//   {"path": "/v1/embeddings", "status": 200, "inputs": 3, "tokens": 41,
//    "max_tokens": 17, "refused": "", "queued_ms": 0, "served_ms": 12}
// "inputs" counts texts or documents (0 for other requests), "tokens" all
// the request's counted tokens, "max_tokens" its largest input, pair or
// prompt; "refused" is "size", "loading", "proxy" (STANDIN_413_AT) or "";
// "queued_ms" is the time the request waited for a slot and "served_ms"
// the time it held one.
#pragma once

#include <cstddef>
#include <string>

namespace tamberlow::standin {

struct LogLine {
  std::string path;
  int status = 0;
  std::size_t inputs = 0;
  std::size_t tokens = 0;
  std::size_t max_tokens = 0;
  std::string refused;
  long long queued_ms = 0;
  long long served_ms = 0;
};

// Appends the line with one write on a descriptor opened for appending,
// so the lines of concurrent requests never mix. False when it cannot.
bool append_log_line(const std::string& path, const LogLine& line);

// Appends {"path": <request_path>, "body": <the body's JSON, or its text
// when it is none>} as one line, the same way.
bool append_body_line(const std::string& path, const std::string& request_path, const std::string& body);

}  // namespace tamberlow::standin
