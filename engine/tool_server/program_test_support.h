// Shared set-up of the tests that run the real tool server program: a
// private environment per test (data root, home, models folder and socket
// inside one temp folder, so nothing of the user's is touched and no model
// is ever downloaded), a private install of the program with the stand-in
// daemon in its "hooks" folder, and the records the stand-in leaves.
#pragma once

#include "engine/base/process.h"
#include "engine/base/value.h"
#include "engine/hooks/_statedir/test_support.h"
#include "engine/testing/testing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace tamberlow::tool_server::test {

using base::Json;

// The request lines a client sends, each with its "\n".
std::string request(const Json& id, const std::string& method, const Json& params = Json());
std::string tool_call(const Json& id, const std::string& name, const Json& arguments);

// Every line of the program's output, parsed; a line that is not JSON fails
// the test.
std::vector<Json> replies(const std::string& out);

// The text of a tool result and its error flag.
std::string result_text(const Json& reply);
bool result_is_error(const Json& reply);

// A copy of the tool server in a temp folder with its own "hooks" folder,
// where the tests put the stand-in daemon under the names the start looks
// for.
class Install {
 public:
  Install();
  const std::string& folder() const { return dir_.path(); }
  const std::string& program() const { return program_; }
  std::string hook(const std::string& name) const { return dir_.file("hooks/" + name); }
  // Links the stand-in daemon program into the hooks folder as `name`.
  void add_fake_daemon(const std::string& name) const;

 private:
  tamberlow::testing::TempDir dir_;
  std::string program_;
};

class ProgramTest : public statedir::test::StateDirTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Runs `program` with exactly `vars` as its environment and `input` on
  // its standard input, from the folder `cwd` ("" keeps ours).
  base::RunResult run(const std::string& input, const std::string& program = TOOL_SERVER_BIN,
                      const std::string& cwd = "") const;

  // The stand-in daemons' records, one per start, in no particular order.
  std::vector<Json> daemon_records() const;
  // Waits up to `timeout` for at least `n` records and returns them.
  std::vector<Json> wait_for_records(std::size_t n,
                                     std::chrono::milliseconds timeout = std::chrono::milliseconds(60000)) const;
  // Writes a model file the model services take as installed.
  std::string put_model(const std::string& role) const;

  tamberlow::testing::TempDir dir;
  std::string sock = dir.file("run/memory.sock");
  std::string records = dir.file("records");
  std::string models = dir.file("models");
  // The program's whole environment.
  std::map<std::string, std::string> vars;
};

// A socket file with nothing behind it, as a daemon that died leaves it.
void make_stale_socket(const std::string& path);

// Ends a stand-in daemon this test started, by its recorded id.
void stop_daemon(const Json& record);

// Asks whatever daemon answers at `sock` to shut down, and waits a little
// for its socket to go.
void stop_answering_daemon(const std::string& sock);

}  // namespace tamberlow::tool_server::test
