/*
 * Checks what wiring a host writes to its configuration and what unwiring leaves behind, and holds
 * the README's connection snippets to the same rules. The wiring tests put a config.toml under the
 * temporary HOME, call wire from inside the project folder, then compare the file as exact text or
 * as parsed TOML. Exact text pins down the layout, while parsing proves that keys land in the
 * intended table. The README test reads its snippets from the real document and compares them with
 * codex_block_body, the built programs and the daemon start script.
 */
#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/base/text.h"
#include "engine/hooks/_host_wiring/host_wiring.h"
#include "engine/hooks/_host_wiring/test_support.h"

#include <gtest/gtest.h>

#include <sstream>
#include <toml.hpp>

namespace tamberlow::host_wiring::test {
namespace {

using Str = std::string;
// The messages are spelled out again because wiring.cc keeps its own in an unnamed namespace; a
// change of wording has to be made in both places.
const Str kMsgNotify = "codex: notify hook -> automatic capture after every turn";
const Str kMsgKept =
    "codex: existing notify kept \u2014 run `tamberlow-memory sync --agent=codex` to capture (or chain it yourself)";
const Str kMsgServer = "codex: MCP server registered in ~/.codex/config.toml";
const Str kMsgAgents = "codex: memory block managed in this project's AGENTS.md";

toml::value parse_toml(const Str& text) {
  std::istringstream in(text);
  return toml::parse(in, "config.toml");
}

// The search moves on by one character after a hit, so overlapping matches count too: "aa" is
// found twice in "aaa".
int count(const Str& s, const Str& what) {
  int n = 0;
  for (std::size_t at = s.find(what); at != Str::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

class WireTest : public WiringTest {
 protected:
  Str config() const { return home() + "/.codex/config.toml"; }
};

TEST_F(WireTest, CodexBlockIsExactAndKeepsTheUsersSettings) {
  InDir in(project());
  // The command comes with outer spaces and quotes on purpose: wire strips the spaces first and
  // the quotes after them, and the block must show the bare path.
  std::vector<Str> msgs = wire("codex", " \"/opt/tm/bin/tamberlow-memory\" ", {"mcp"});
  EXPECT_EQ(msgs, (std::vector<Str>{kMsgNotify, kMsgServer, kMsgAgents}));
  const Str block = TB +
                    "\n"
                    "notify = [\"/opt/tm/bin/tamberlow-memory\", \"codex-notify\"]\n"
                    "mcp_servers.tamberlow-memory.command = \"/opt/tm/bin/tamberlow-memory\"\n"
                    "mcp_servers.tamberlow-memory.args = [\"mcp\"]\n"
                    "mcp_servers.tamberlow-memory.startup_timeout_sec = 40\n" +
                    TE;
  // There was no configuration before, so the file is the block and one newline.
  EXPECT_EQ(*slurp(config()), block + "\n");
  EXPECT_TRUE(wired("codex"));
  EXPECT_FALSE(base::file_exists(project() + "/AGENTS.md"));  // no daemon, no briefing

  // The user's lines follow after one blank line; a second wire leaves one
  // block and does not take its own notify line for the user's.
  const Str user = "model = \"o3\"\n\n[profiles.fast]\nmodel = \"o4\"\n";
  ASSERT_TRUE(base::atomic_write(config(), *slurp(config()) + user));
  msgs = wire("codex", "/opt/tm/bin/tamberlow-memory", {"mcp"});
  EXPECT_EQ(msgs[0], kMsgNotify);
  // The block was at the head already; wiring again strips it, puts it back and leaves the user's
  // lines after one blank line.
  EXPECT_EQ(*slurp(config()), block + "\n\n" + base::strip(user) + "\n");

  unwire("codex");
  EXPECT_EQ(*slurp(config()), "\n" + user);  // the block's line end stays
  // unwire takes the blocks out of the files but leaves the wired flag set.
  EXPECT_TRUE(wired("codex"));
}

TEST_F(WireTest, NotifyOfTheUsersOwnIsKept) {
  InDir in(project());
  // The window of 160 characters after "notify" is filled by the spaces, so "tamberlow" starts
  // just beyond it and the setting counts as the user's.
  const Str far = "# notify" + Str(160, ' ') + "tamberlow\n";
  struct Row {
    Str config;
    bool foreign;
  };
  // The check is a plain text search for the first "notify", so a comment or a string value counts
  // as a user's setting as well. The commented-out line with tamberlow-memory in it is taken for
  // the product's own, and a text without the word has nothing to keep.
  for (const Row& r : {Row{"notify = [\"say\", \"done\"]\n", true}, Row{"# we used to notify here\n", true},
                       Row{"x = \"no notify please\"\n", true}, Row{far, true},
                       Row{"# notify = [\"/opt/tamberlow-memory\"]\n", false}, Row{"model = \"o3\"\n", false}}) {
    SCOPED_TRACE(r.config);
    ASSERT_TRUE(base::atomic_write(config(), r.config));
    // This path does not contain "tamberlow", so a product name in the text can come from the row
    // itself or from the block's keys and markers.
    const std::vector<Str> msgs = wire("codex", "/opt/tm/tm", {});
    EXPECT_EQ(msgs[0], r.foreign ? kMsgKept : kMsgNotify);
    const Str text = *slurp(config());
    EXPECT_EQ(count(text, "notify = [\"/opt/tm/tm\""), r.foreign ? 0 : 1) << text;
    // With no arguments the block has no args line at all, rather than an empty array.
    EXPECT_EQ(count(text, "args"), 0);
    EXPECT_NE(text.find(base::strip(r.config)), Str::npos);
    unwire("codex");
  }
}

TEST_F(WireTest, WrittenConfigsParseAndNameTheCommand) {
  InDir in(project());
  // These paths strain the string escaping: U+1F600 and U+10348 are surrogate pairs in JSON but
  // need one \U escape in TOML, as D83D DE00 becomes \U0001f600. Backslashes and inner quotes must
  // survive, and DEL may not stand raw in a TOML string.
  const std::vector<Str> exes = {"/opt/tm/tamberlow-memory", "/Users/\u00e9l\u00e8ve/\U0001F600 tools/tm\U00010348",
                                 "C:\\Program Files\\tm \"x\"\\tm.exe", "/opt/del\x7f/tm"};
  for (const Str& exe : exes) {
    SCOPED_TRACE(exe);
    // The configuration ends inside a table, so a block added at its end would put notify into
    // profiles.fast.
    ASSERT_TRUE(base::atomic_write(config(), "model = \"o3\"\n[profiles.fast]\nmodel = \"o4\"\n"));
    wire("codex", "\"" + exe + "\"", {"mcp", "--x=\u00e9\U0001F600"});
    const toml::value v = parse_toml(*slurp(config()));
    EXPECT_EQ(toml::find<Str>(v, "mcp_servers", "tamberlow-memory", "command"), exe);
    EXPECT_EQ(toml::find<std::vector<Str>>(v, "mcp_servers", "tamberlow-memory", "args"),
              (std::vector<Str>{"mcp", "--x=\u00e9\U0001F600"}));
    // Finding notify at the top level shows that the block went in ahead of the first table
    // header.
    EXPECT_EQ(toml::find<std::vector<Str>>(v, "notify"), (std::vector<Str>{exe, "codex-notify"}));
    EXPECT_EQ(toml::find<int>(v, "mcp_servers", "tamberlow-memory", "startup_timeout_sec"), 40);
    EXPECT_EQ(toml::find<Str>(v, "profiles", "fast", "model"), "o4");
  }
}

// A configuration that defines [mcp_servers] with a header of its own cannot
// take the server's dotted keys at its head (TOML forbids defining the table
// twice): the block then goes, with the server's own table header, in front
// of the first table where the notify line stays a top-level key.
TEST_F(WireTest, AConfigWithAnMcpServersHeaderStillParses) {
  InDir in(project());
  const Str exe = "/opt/tm/tm";
  // In the table form notify comes before the server's header, because a key after that header
  // would belong to the server's table. The keys below it drop their dotted prefix.
  const Str table_block = TB + "\nnotify = [\"/opt/tm/tm\", \"codex-notify\"]\n[mcp_servers.tamberlow-memory]\n"
                               "command = \"/opt/tm/tm\"\nstartup_timeout_sec = 40\n" + TE;
  struct Row {
    Str config;
    Str wired;  // "" when only its parse is checked
  };
  const std::vector<Row> rows = {
      {"model = \"o3\"\n\n[mcp_servers]\n\n[mcp_servers.other]\ncommand = \"other\"\n",
       "model = \"o3\"\n\n" + table_block + "\n\n[mcp_servers]\n\n[mcp_servers.other]\ncommand = \"other\"\n"},
      {"[mcp_servers]\nother.command = \"other\"\n", table_block + "\n\n[mcp_servers]\nother.command = \"other\"\n"},
      // A line inside a multi-line string only looks like a table header.
      {"banner = \"\"\"\n[not a table]\n\"\"\"\n[profiles.fast]\nmodel = \"o4\"\n[mcp_servers]\nother.command = \"other\"\n",
       ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.config);
    ASSERT_TRUE(base::atomic_write(config(), r.config));
    // The second round starts from a file that already holds the block and must arrive at the same
    // text, with neither a second block nor extra blank lines.
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(wire("codex", exe, {}), (std::vector<Str>{kMsgNotify, kMsgServer, kMsgAgents}));
    }
    const Str text = *slurp(config());
    if (!r.wired.empty()) {
      EXPECT_EQ(text, r.wired);
    }
    EXPECT_EQ(count(text, TB), 1);
    const toml::value v = parse_toml(text);
    EXPECT_EQ(toml::find<std::vector<Str>>(v, "notify"), (std::vector<Str>{exe, "codex-notify"}));
    EXPECT_EQ(toml::find<Str>(v, "mcp_servers", "tamberlow-memory", "command"), exe);
    EXPECT_EQ(toml::find<Str>(v, "mcp_servers", "other", "command"), "other");
    unwire("codex");
    // The comparison is by parsed value, since unwire may leave line ends of the block behind.
    EXPECT_EQ(parse_toml(*slurp(config())), parse_toml(r.config));
  }
}

// Neither the dotted keys nor the table form can be added to these configurations, so wire has to
// throw and leave the file as it was.
TEST_F(WireTest, AConfigThatWouldBreakIsRefused) {
  InDir in(project());
  // A server of the same name, and servers written as an inline table,
  // which takes no key from outside its braces, before a table or not.
  for (const Str mine : {"[mcp_servers.tamberlow-memory]\ncommand = \"/mine\"\n",
                         "mcp_servers = { other = { command = \"o\" } }\n",
                         "mcp_servers = { other = { command = \"o\" } }\n\n[profiles.fast]\nmodel = \"o4\"\n"}) {
    ASSERT_TRUE(base::atomic_write(config(), mine));
    EXPECT_THROW(wire("codex", "/opt/tm/tm", {}), HostFileError) << mine;
    EXPECT_EQ(*slurp(config()), mine);
    // wire sets the flag after the configuration has been written, so a refused write leaves the
    // agent unwired. Moving set_flag ahead of the write would break this.
    EXPECT_FALSE(wired("codex"));
  }
}

TEST_F(WireTest, ClaudeOtherAgentsAndInstalled) {
  InDir in(project());
  // For an agent other than codex, wire writes no configuration and returns no messages; it sets
  // the flag and refreshes the briefing.
  EXPECT_TRUE(wire("claude", "/opt/tm/tm", {"mcp"}).empty());
  EXPECT_TRUE(wired("claude"));
  EXPECT_FALSE(base::file_exists(home() + "/.codex"));
  EXPECT_FALSE(base::file_exists(project() + "/AGENTS.md"));
  unwire("claude");
  // unwire returns at once for an agent other than codex, so the flag stays.
  EXPECT_TRUE(wired("claude"));

  EXPECT_THROW(installed("other"), std::invalid_argument);
  EXPECT_FALSE(installed("codex"));
  EXPECT_FALSE(installed("claude"));
  // A plain file in place of the folder does not count as an installed host, because installed
  // asks for a directory.
  ASSERT_TRUE(base::atomic_write(home() + "/.codex", "a file"));
  ASSERT_TRUE(base::make_dirs(home() + "/.claude"));
  EXPECT_FALSE(installed("codex"));
  EXPECT_TRUE(installed("claude"));
}

// The fenced blocks of the README's section on connecting a host.
std::vector<std::pair<Str, Str>> readme_snippets() {
  // An unreadable README gives an empty text and so no snippets, which the count in the test then
  // reports.
  const Str readme = base::read_file(README_FILE).value_or("");
  const std::size_t from = readme.find("## Connecting an agent host");
  const std::size_t to = readme.find("\n## ", from + 1);
  // Without the heading the start is the end of the text, which gives an empty section instead of
  // an exception from substr. When this is the last section, the length runs past the end and
  // substr cuts it off there.
  const Str section = readme.substr(from == Str::npos ? readme.size() : from, to - from);
  std::vector<std::pair<Str, Str>> out;
  for (std::size_t at = section.find("```"); at != Str::npos;) {
    const std::size_t lang_end = section.find('\n', at);
    // The search starts at the newline that ends the opening line, so a block with nothing in it
    // still finds its closing fence.
    const std::size_t close = section.find("\n```", lang_end);
    if (close == Str::npos) break;
    // The length close - lang_end takes in the newline before the closing fence, so a snippet that
    // is not empty ends with its line end.
    out.emplace_back(section.substr(at + 3, lang_end - at - 3), section.substr(lang_end + 1, close - lang_end));
    // Skipping four characters, the newline and three backticks, keeps the closing fence from
    // being read as the next opening one.
    at = section.find("```", close + 4);
  }
  return out;
}

TEST(ReadmeTest, ConnectionSnippetsParseAndNameTheBuiltPrograms) {
  const std::vector<std::pair<Str, Str>> snippets = readme_snippets();
  // The checks below pick snippets by position, so adding or moving one in the README means
  // renumbering them here.
  ASSERT_EQ(snippets.size(), 7u);
  for (std::size_t i = 0; i < snippets.size(); ++i) {
    ASSERT_EQ(snippets[i].first, i == 0 || i == 1 || i == 5 ? "toml" : "json") << i;
  }
  // A shown path is the Release build folder and the program's place in
  // every build folder.
  const Str shown_root = "/path/to/tamberlow/build/release/";
  // What follows the shown root has to be the tail of the real path: a shown root plus "a/b"
  // matches a built program whose path ends in "/a/b", whatever the build folder is called.
  auto built = [&](const Str& shown, const Str& here) {
    EXPECT_EQ(shown.substr(0, shown_root.size()), shown_root);
    EXPECT_TRUE(base::ends_with(here, "/" + shown.substr(shown_root.size()))) << shown << " vs " << here;
    EXPECT_TRUE(base::file_exists(here)) << here;
  };
  // Text that does not parse is recorded as a failure, and an empty object stands in for it.
  auto json_of = [&](std::size_t i) {
    const std::optional<Json> j = base::parse_json(snippets[i].second);
    EXPECT_TRUE(j) << snippets[i].second;
    return j.value_or(Json::object());
  };

  // The TOML block goes at the end of a configuration with or without an
  // [mcp_servers] header of its own; its server table is the one wire
  // writes in its table form.
  const Str without_header = "model = \"o3\"\n\n[profiles.fast]\nmodel = \"o4\"\n";
  const Str with_header = "model = \"o3\"\n\n[mcp_servers]\n\n[mcp_servers.other]\ncommand = \"other\"\n";
  const Str inline_servers = "model = \"o3\"\nmcp_servers = { other = { command = \"o\" } }\n";
  for (std::size_t i : {0u, 5u}) {
    const Str& block = snippets[i].second;
    EXPECT_EQ(block.substr(0, TB.size()), TB);
    // The extra character is the newline that readme_snippets keeps at the end of a block.
    EXPECT_EQ(block.substr(block.size() - TE.size() - 1), TE + "\n");
    for (const Str& config : {without_header, with_header}) {
      const toml::value v = parse_toml(config + "\n" + block);
      EXPECT_EQ(toml::find<Str>(v, "model"), "o3");
      built(toml::find<Str>(v, "mcp_servers", "tamberlow-memory", "command"), TOOL_SERVER_BIN);
    }
    // Servers written as an inline table take no table from outside it.
    EXPECT_THROW(parse_toml(inline_servers + "\n" + block), std::exception);
  }
  // There the README's line replaces the user's, which it holds whole.
  const Str& line = snippets[1].second;
  ASSERT_TRUE(line.starts_with("mcp_servers = { other = { command = \"o\" }, ")) << line;
  const toml::value with_line = parse_toml("model = \"o3\"\n" + line);
  EXPECT_EQ(toml::find<Str>(with_line, "model"), "o3");
  EXPECT_EQ(toml::find<Str>(with_line, "mcp_servers", "other", "command"), "o");
  built(toml::find<Str>(with_line, "mcp_servers", "tamberlow-memory", "command"), TOOL_SERVER_BIN);
  EXPECT_EQ(toml::find<int>(with_line, "mcp_servers", "tamberlow-memory", "startup_timeout_sec"), 40);
  const Str server = toml::find<Str>(parse_toml(snippets[0].second), "mcp_servers", "tamberlow-memory", "command");
  // Passing "notify" as the existing text makes it look like a user's own setting, so
  // codex_block_body leaves its notify line out and the body is just the server table. The
  // arguments are empty, so the README's table may not have an args key either.
  EXPECT_EQ(toml::find(parse_toml(snippets[0].second), "mcp_servers"),
            toml::find(parse_toml(codex_block_body("notify", server, {}, DEFAULT_NOTIFY_SUB, true)), "mcp_servers"));

  EXPECT_EQ(json_of(2)["mcpServers"]["tamberlow-memory"]["command"], server);
  const Json hooks = json_of(3)["hooks"];
  built(hooks["UserPromptSubmit"][0]["hooks"][0]["command"], PROMPT_HOOK_BIN);
  built(hooks["Stop"][0]["hooks"][0]["command"], TRANSCRIPT_HOOK_BIN);

  // A data root and socket of their own reach the tool server and both hooks
  // alike, in both hosts' forms.
  const Json with_env = json_of(4);
  const Json env = with_env["mcpServers"]["tamberlow-memory"]["env"];
  EXPECT_EQ(env, Json({{"TAMBERLOW_DATA_DIR", "/srv/tamberlow"}, {"TAMBERLOW_MEMORY_SOCK", "/srv/tamberlow/memory.sock"}}));
  Str prefix;
  // This builds the assignments a shell command takes in front of it, NAME=value and a space for
  // each variable, in the order in which env lists them.
  for (const auto& [name, value] : env.items()) prefix += name + "=" + value.get<Str>() + " ";
  for (const char* event : {"UserPromptSubmit", "Stop"}) {
    const Str command = with_env["hooks"][event][0]["hooks"][0]["command"];
    // Apart from that prefix, the command must equal the one in the plain hooks snippet, so the
    // two cannot drift apart.
    EXPECT_EQ(command, prefix + hooks[event][0]["hooks"][0]["command"].get<Str>());
  }
  const toml::value codex_env = toml::find(parse_toml(snippets[5].second), "mcp_servers", "tamberlow-memory", "env");
  for (const auto& [name, value] : env.items()) EXPECT_EQ(toml::find<Str>(codex_env, name), value.get<Str>());

  // The standalone start's daemon gets the models scripts/start-daemon gives.
  const Json standalone = json_of(6)["mcpServers"]["tamberlow-memory"]["env"];
  EXPECT_EQ(standalone["TAMBERLOW_STANDALONE"], "1");
  built(standalone["TAMBERLOW_LLM_BIN"], tamberlow::testing::model_server_bin());
  const Str script = base::read_file(START_DAEMON_SCRIPT).value_or("");
  for (const char* var : {"TAMBERLOW_EMBED_GGUF", "TAMBERLOW_RERANK_GGUF", "STANDIN_SILENT_CHAT"}) {
    ASSERT_TRUE(standalone.contains(var)) << var;
    const Str value = standalone[var];
    // The folder ahead of "/standin-models/" differs between the README and the script, so the
    // comparison starts at that part; a value without it is compared whole.
    const Str tail = value.substr(value.find("/standin-models/") == Str::npos ? 0 : value.find("/standin-models/"));
    EXPECT_NE(script.find("export " + Str(var) + "="), Str::npos) << var;
    // The tail is looked for anywhere in the script, not just on the line that exports the
    // variable.
    EXPECT_NE(script.find(tail), Str::npos) << tail;
  }
}

}  // namespace
}  // namespace tamberlow::host_wiring::test
