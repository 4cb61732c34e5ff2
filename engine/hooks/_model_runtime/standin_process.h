// For tests: the stand-in model server run as a real child process with the
// size arguments and switches a test gives (a server a user runs and names
// by URL), and what its request log says of the requests it got.
#pragma once

#include "engine/base/value.h"
#include "engine/hooks/_model_runtime/model_runtime.h"
#include "engine/testing/testing.h"

#include <map>
#include <string>
#include <vector>

namespace tamberlow::model_runtime::testing {

// `bytes` bytes of a service's error log, as pasted into a prompt: lines a
// tokenizer counts about twice as dense as prose.
std::string service_log(std::size_t bytes);

// Whole lines of a build and deploy tool's output, `bytes` bytes at most,
// whose lines read as sentences ("Connected to the primary broker after
// two attempts"), as pasted into a prompt: its messages open with a few
// words again and again, and `seed` varies what follows them.
std::string sentence_log(std::size_t bytes, unsigned seed = 1);

class StandInProcess {
 public:
  // `args` go after the runtime's own ("-m", "--host", "--port", "-np 1");
  // `env` holds STANDIN_ switches. Its request log and last request body
  // are kept in a folder of its own. url() is "" when it did not start.
  explicit StandInProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
                          const std::string& model_text = "dim=16\n");
  ~StandInProcess();  // kills it
  StandInProcess(const StandInProcess&) = delete;
  StandInProcess& operator=(const StandInProcess&) = delete;

  const std::string& url() const { return url_; }
  // The request log's records so far, in order.
  std::vector<base::Json> requests() const;
  // Requests refused for size so far.
  int refused_for_size() const;
  // The body of the latest model request (null when none).
  base::Json last_request() const;
  // The value its /metrics gives `name` ("llamacpp:requests_processing",
  // "llamacpp:requests_deferred"); -1 when it cannot be read.
  long metric(const std::string& name) const;
  // Stops the server (false when it did not end within a minute)...
  bool stop();
  // ... and starts another at the same URL with `args`, `env` and a model
  // file of `model_text` called `model_file` (a server its user started
  // again, with other settings or another model); its request log goes
  // on. True once it listens (it may still load its model); false when it
  // did not within a minute.
  bool start_again(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
                   const std::string& model_text = "dim=16\n", const std::string& model_file = "model.gguf");

 private:
  tamberlow::testing::TempDir dir_;
  std::string url_;
  ServerProc proc_;
};

}  // namespace tamberlow::model_runtime::testing
