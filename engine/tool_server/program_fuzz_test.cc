// Malformed input through the real program: ten thousand lines that are not
// JSON, have the wrong type in every field, carry huge ids, name unknown
// methods, or call each of the tools with wrong arguments, from a fixed
// seed. Every reply is one JSON-RPC line, the program reads to the end of
// its input and ends with status 0.
#include "engine/tool_server/program_test_support.h"

#include "engine/base/json_text.h"
#include "engine/base/process.h"
#include "engine/hooks/prompt_hook/fake_daemon.h"
#include "engine/tool_server/tool_catalogue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace tamberlow::tool_server::test {
namespace {

constexpr int kFuzzLines = 10000;
constexpr unsigned kFuzzSeed = 4108;

class ProgramFuzzLines {
 public:
  explicit ProgramFuzzLines(unsigned seed) : rng_(seed) {
    for (const Json& t : TOOLS()) tools_.push_back(t.at("name").get<std::string>());
  }

  int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  // A value of any type, the awkward ones well represented.
  Json odd_value() {
    switch (below(12)) {
      case 0: return nullptr;
      case 1: return below(2) == 1;
      case 2: return std::numeric_limits<long long>::min();
      case 3: return std::numeric_limits<std::uint64_t>::max();
      case 4: return std::numeric_limits<double>::max();
      case 5: return -0.5;
      case 6: return "";
      case 7: return std::string(static_cast<std::size_t>(below(20000)), 'x');
      case 8: return Json::array({1, "two", nullptr});
      case 9: return Json{{"nested", Json{{"deeper", Json::array()}}}};
      case 10: return "text \xE2\x80\x94 \\u0000";
      default: return below(1000) - 500;
    }
  }

  std::string line(int i) {
    switch (below(10)) {
      case 0: {  // not JSON: random bytes without a line break, or cut JSON
        std::string s(static_cast<std::size_t>(below(300)), '\0');
        for (char& c : s) {
          c = static_cast<char>(below(256));
          if (c == '\n') c = ' ';
        }
        if (below(2) == 1) s = request(i, "tools/list").substr(0, static_cast<std::size_t>(below(20)));
        return s + "\n";
      }
      case 1:
      case 5:  // every field of the message a wrong type
        return base::dump_spaced(Json{{"jsonrpc", odd_value()}, {"id", odd_value()}, {"method", odd_value()},
                                      {"params", odd_value()}}) + "\n";
      case 2: {  // huge and odd ids with a good method
        static const char* kIds[] = {"1e308", "-9223372036854775809", "18446744073709551616", "1.5", "[1]",
                                     "{\"a\": 1}", "true", "\"\""};
        return std::string("{\"jsonrpc\": \"2.0\", \"id\": ") + kIds[below(8)] + ", \"method\": \"ping\"}\n";
      }
      case 3:
        return request(i, "no/such/method/" + std::to_string(below(50)), odd_value());
      case 4: {  // a tool with wrong arguments
        const std::string& name = tools_[static_cast<std::size_t>(below(static_cast<int>(tools_.size())))];
        Json args = below(5) == 0 ? odd_value() : Json::object();
        if (args.is_object()) {
          static const char* kKeys[] = {"query", "id", "text", "limit", "facts", "value", "verdict", "path",
                                        "verbose", "scope", "session_id", "budget", "ws", "root", "question"};
          for (int k = below(4); k >= 0; --k) args[kKeys[below(15)]] = odd_value();
        }
        return tool_call(i, name, args);
      }
      case 6:
      case 7:
        return request(i, "tools/call", below(2) == 1 ? odd_value() : Json{{"name", odd_value()}});
      case 8:
        return request(odd_value(), below(2) == 1 ? "tools/list" : "initialize", odd_value());
      default:
        return request(i, "ping");
    }
  }

 private:
  std::mt19937 rng_;
  std::vector<std::string> tools_;
};

class ToolServerFuzz : public ProgramTest {};

TEST_F(ToolServerFuzz, TenThousandMalformedLinesGetProtocolRepliesAndTheServerReadsToTheEnd) {
  prompt_hook::test::FakeDaemon daemon(sock, "{\"error\": \"bad arguments\"}\n");
  ProgramFuzzLines gen(kFuzzSeed);
  std::string input;
  for (int i = 0; i < kFuzzLines; ++i) input += gen.line(i);
  input += request("last", "ping");

  // Ten thousand lines through a sanitizer build on a busy machine: a
  // deadline of its own, well past the usual one.
  base::SpawnOptions opts;
  opts.env = vars;
  const base::RunResult r = base::run_capture({TOOL_SERVER_BIN}, std::chrono::milliseconds(450000), opts, input);
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.exit_code, 0) << r.err.substr(0, 2000);
  EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err.substr(0, 2000);
  std::size_t replies_seen = 0;
  bool last_answered = false;
  for (std::size_t start = 0; start < r.out.size();) {
    const std::size_t nl = r.out.find('\n', start);
    ASSERT_NE(nl, std::string::npos) << "reply without its line end";
    const std::optional<Json> v = base::parse_json(r.out.substr(start, nl - start));
    start = nl + 1;
    ASSERT_TRUE(v && v->is_object()) << r.out.substr(start, 300);
    EXPECT_EQ(v->value("jsonrpc", ""), "2.0");
    EXPECT_TRUE(v->contains("id"));
    EXPECT_NE(v->contains("result"), v->contains("error")) << v->dump();
    ++replies_seen;
    last_answered = v->value("id", Json()) == "last";
  }
  EXPECT_TRUE(last_answered) << "the server stopped before the end of its input";
  EXPECT_GT(replies_seen, static_cast<std::size_t>(kFuzzLines / 2));
  std::printf("tool server fuzz: %d lines, %zu replies, exit %d\n", kFuzzLines + 1, replies_seen, r.exit_code);
}

}  // namespace
}  // namespace tamberlow::tool_server::test
