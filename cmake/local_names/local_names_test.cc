// The local-name check through the real program: what it takes for a file's
// own names, and when the files of one target clash.

#include "engine/base/files.h"
#include "engine/base/process.h"
#include "engine/testing/testing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace tamberlow::testing {
namespace {

// Runs the local-names program as a separate process on small sources written to a temporary
// folder, then compares what it prints, its exit code and its stamp file with tables of expected
// results. With --list it prints one file's own names, which names_in turns into strings a test
// can compare. With --check it takes a stamp path and a file that lists the sources line by line;
// the tests there cover clashes between files, reserved names, files marked alone and a source
// that cannot be read. Each table row works in its own TempDir, so no header or stamp from one row
// can affect another.
base::RunResult run_local_names(const std::vector<std::string>& args) {
  std::vector<std::string> argv{LOCAL_NAMES_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  return base::run_capture(argv, std::chrono::seconds(60));
}

// "<kind> <key>" per local name of `source`, in the order they come.
std::vector<std::string> names_in(const std::string& source) {
  TempDir dir;
  const base::RunResult r = run_local_names({"--list", dir.write("a.cc", source)});
  // An EXPECT, not an ASSERT, which could not return from a function with a result: after a failed
  // run the output is still parsed and the caller's comparison reports as well.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> out;
  std::size_t from = 0;
  while (from < r.out.size()) {
    std::size_t end = r.out.find('\n', from);
    // A last line without a newline ends at the end of the text; from then becomes size + 1, which
    // stops the loop.
    if (end == std::string::npos) end = r.out.size();
    const std::string line = r.out.substr(from, end - from);
    from = end + 1;
    const std::size_t tab = line.find('\t');  // after the line number
    // Drops the line number, so that expectations do not depend on where a name stands: "3",
    // "function" and "a::b::helper", parted by tabs, become "function a::b::helper".
    std::string rest = line.substr(tab + 1);
    rest[rest.find('\t')] = ' ';
    out.push_back(rest);
  }
  return out;
}

struct ListCase {
  const char* what;
  const char* source;
  // Compared as a whole vector, so order and count matter: helper, declared and then defined in
  // the first row, must come once, at the place of its declaration.
  std::vector<std::string> names;
};

TEST(LocalNamesList, FindsWhatAFileKeepsToItself) {
  // Keys join the enclosing namespaces with ::, and an anonymous one adds nothing, so a name in a
  // top-level anonymous namespace reads ::kText; a macro is keyed by # and its name. In a named
  // namespace the linkage of a variable decides: char* const kBuffer is itself const and is
  // listed, while const char* kPointerToConst can be reassigned and is not. kLeft of a plain enum
  // is visible in the namespace and is listed, kOn of an enum class is not. after_constructor and
  // after_macros show that member braces and macro calls without a semicolon do not swallow the
  // next definition.
  const ListCase cases[] = {
      {"an anonymous namespace's functions, variables, types, aliases and enumerators",
       "namespace a::b {\nnamespace {\n"
       "std::string helper(const Json& v, int n = 3);\n"
       "std::string helper(const Json& v, int n) { if (n) { return \"}\"; } return {}; }\n"
       "std::atomic<bool> g_flag{false};\n"
       "const char* const kNames[] = {\"x\", \"y\"};\n"
       "std::map<int, std::pair<int, int>> kTable = {{1, {2, 3}}};\n"
       "struct Row final : Base { int f() const { return 1; } };\n"
       "enum class Mode : int { kOn, kOff };\n"
       "enum Flag { kLeft = 1 << 0, kRight };\n"
       "using Clock = std::chrono::steady_clock;\n"
       "template <class T, typename U = int> T twice(T v) { return v + v; }\n"
       "const auto by_size = [](int x) { return x; };\n"
       "}  // namespace\n}  // namespace a::b\n",
       {"function a::b::helper", "variable a::b::g_flag", "variable a::b::kNames", "variable a::b::kTable",
        "type a::b::Row", "type a::b::Mode", "type a::b::Flag", "enumerator a::b::kLeft", "enumerator a::b::kRight",
        "alias a::b::Clock", "function a::b::twice", "variable a::b::by_size"}},
      {"static, const and constexpr at namespace scope; types defined there",
       "namespace n {\n"
       "static int count_calls() { return 0; }\n"
       "constexpr int kLimit = 4;\n"
       "const std::string kName = \"n\";\n"
       "char* const kBuffer = nullptr;\n"
       "struct Impl { int x; };\n"
       "}\n",
       {"function n::count_calls", "variable n::kLimit", "variable n::kName", "variable n::kBuffer", "type n::Impl"}},
      {"names other files may see or that live inside something else; a constructor's member braces",
       "namespace n {\n"
       "int exported(int x) { static int calls = 0; return x + calls; }\n"
       "const char* kPointerToConst = \"x\";\n"
       "extern const int kDeclared;\n"
       "inline constexpr int kShared = 1;\n"
       "void Engine::run() { int local = 0; (void)local; }\n"
       "Engine::~Engine() {}\n"
       "Engine::Engine(int n) : n_{n}, items_(n), base<int>{n} { int in_body = n; }\n"
       "static void after_constructor() {}\n"
       "struct Forward;\n"
       "struct Engine::Impl { int y; };\n"
       "using base::strip;\n"
       "using namespace std::chrono_literals;\n"
       "namespace fs = std::filesystem;\n"
       "bool operator<(const A& a, const A& b) { return a.x < b.x; }\n"
       "static_assert(sizeof(int) == 4);\n"
       "class Engine { static int members_are_not_file_names(); int z = 0; };\n"
       "}\n",
       {"function n::after_constructor", "type n::Engine"}},
      {"macro invocations at namespace scope",
       "namespace {\n"
       "TEST(Suite, Case) { int inside = 1; }\n"
       "BENCHMARK(BM_Read)->Arg(10)->Unit(benchmark::kMillisecond);\n"
       "DEFINE_PATH(first, \"a\")\n"
       "DEFINE_PATH(second, \"b\")\n"
       "int after_macros() { return 2; }\n"
       "}\n",
       {"function ::after_macros"}},
      {"comments, literals and preprocessor lines hide nothing and add nothing",
       "// namespace { int in_comment(); }\n"
       "/* static int in_block() { } */\n"
       "#define KEPT(x) (x + 1)\n"
       "#define DROPPED 1\n"
       "#undef DROPPED\n"
       "#define LONG_ONE \\\n  2\n"
       "namespace {\n"
       "const char* kText = R\"x(namespace { \" { \")x\";\n"
       "char kBrace = '{';\n"
       "long kBig = 1'000'000;\n"
       "int after_literals() { return '}'; }\n"
       "}\n",
       {"macro #KEPT", "macro #LONG_ONE", "variable ::kText", "variable ::kBrace", "variable ::kBig",
        "function ::after_literals"}},
  };
  // The label goes into the failure text because all rows share this one line, and a failed row
  // does not stop the later ones.
  for (const ListCase& c : cases) EXPECT_EQ(names_in(c.source), c.names) << c.what;
}

struct CheckCase {
  const char* what;
  const char* first;
  const char* second;  // the file whose own name clashes, at its line 2
  // Never null, as the loop reads its first character to tell whether there is a header; the same
  // holds for message.
  const char* header;  // src/shared.h, when not empty
  // The message after "<second>:2: error: ", with {first} and {header} for
  // their paths; empty when the check passes.
  const char* message;
};

std::string with_paths(std::string text, const std::string& first, const std::string& header) {
  for (const auto& [mark, path] : {std::pair<std::string, std::string>{"{first}", first}, {"{header}", header}}) {
    // Searches again after each replacement until no mark is left, so a message may name a path
    // more than once: "{first}:1" becomes the path of first.cc followed by ":1".
    for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark)) {
      text.replace(at, mark.size(), path);
    }
  }
  return text;
}

TEST(LocalNamesCheck, FailsOnANameAnotherFileOfTheTargetSees) {
  // The name with its namespace decides, not its kind or signature: a static function limit
  // clashes with a constant limit, and size_of(A) with size_of(B), while a::helper and b::helper
  // do not meet. A repeated alias passes only when it names the same type. For a header, it
  // matters who includes it: helper clashes when only the other file sees the declaration, and
  // passes when its own file includes the header too. A using-directive counts even inside a
  // function, but only when the namespace it brings in has a member of the same name.
  const CheckCase cases[] = {
      {"one helper in two anonymous namespaces", "namespace n { namespace { void pause(double s) {} } }",
       "namespace n { namespace {\nvoid pause(double s) {}\n} }", "",
       "function n::pause is also defined at {first}:1"},
      {"overloads of one name", "namespace n { namespace { int size_of(const A& a) { return 1; } } }",
       "namespace n { namespace {\nint size_of(const B& b) { return 2; }\n} }", "",
       "function n::size_of is also defined at {first}:1"},
      {"a static function and a constant", "namespace n { static int limit() { return 1; } }",
       "namespace n {\nconstexpr int limit = 2;\n}", "", "variable n::limit is also defined at {first}:1"},
      {"the same alias, word for word", "namespace { using Clock = std::chrono::steady_clock; }",
       "namespace {\nusing Clock = std::chrono::steady_clock;\n}", "", ""},
      {"an alias of another type", "namespace { using Clock = std::chrono::steady_clock; }",
       "namespace {\nusing Clock = std::chrono::system_clock;\n}", "", "alias ::Clock is also defined at {first}:1"},
      {"one name in two namespaces", "namespace a { namespace { int helper() { return 1; } } }",
       "namespace b { namespace {\nint helper() { return 1; }\n} }", "", ""},
      {"different names", "namespace { int one() { return 1; } }", "namespace {\nint two() { return 2; }\n}", "", ""},
      {"a name a header declares that only the other file includes",
       "#include \"shared.h\"\nnamespace n { int use() { return helper(1); } }",
       "namespace n { namespace {\nint helper(int x) { return x; }\n} }", "namespace n {\nint helper(int x);\n}",
       "function n::helper is also declared at {header}:2, which {first} includes"},
      {"a name a header declares that the file includes itself",
       "#include \"shared.h\"\nnamespace n { int use() { return helper(1); } }",
       "#include \"shared.h\"\nnamespace n { namespace { int helper(const char* s) { return 0; } } }",
       "namespace n {\nint helper(int x);\n}", ""},
      {"a member of a namespace another file brings in, in a function",
       "#include \"shared.h\"\nnamespace n { int use() {\n  using namespace inner;\n  return Row{1}.a; } }",
       "namespace n { namespace {\nstruct Row { int b; };\n} }", "namespace n::inner { struct Row { int a; }; }",
       "type n::Row meets n::inner::Row, which {first}:3 brings in with `using namespace inner`"},
      {"a namespace brought in whose members are other names",
       "#include \"shared.h\"\nnamespace n { using namespace inner; }",
       "namespace n { namespace {\nstruct Column { int b; };\n} }", "namespace n::inner { struct Row { int a; }; }",
       ""},
  };
  for (const CheckCase& c : cases) {
    TempDir dir;
    const std::string first = dir.write("src/first.cc", c.first);
    const std::string second = dir.write("src/second.cc", c.second);
    // Stays empty, with no file written, when the row has no header; the dependency check below
    // relies on that. The header lies beside both sources, where a quoted include looks first.
    const std::string header = *c.header ? dir.write("src/shared.h", c.header) : "";
    const std::string sources = dir.write("sources.txt", first + "\n" + second + "\n");
    // Only names the path and creates nothing, so a stamp found after the run was written by that
    // run.
    const std::string stamp = dir.file("check.stamp");
    const base::RunResult r = run_local_names({"--check", stamp, sources});
    const bool passes = *c.message == '\0';
    EXPECT_EQ(r.exit_code, passes ? 0 : 1) << c.what << "\n" << r.err;
    EXPECT_EQ(base::file_exists(stamp), passes) << c.what;
    if (passes) {
      // The headers read are what the stamp depends on besides the sources.
      const std::string deps = base::read_file(stamp + ".d").value_or("");
      // Compares two truths, so it fails both when a header that was read is left out and when one
      // is named that the row does not have. A missing .d file reads as "", which is the same as
      // naming no header.
      EXPECT_EQ(deps.find("shared.h") != std::string::npos, !header.empty()) << c.what << "\n" << deps;
    } else {
      // The closing semicolon pins the end of the expected text: without it, a wanted "first.cc:1"
      // would also be found in "first.cc:12". What the program prints after it is left open.
      const std::string want = second + ":2: error: " + with_paths(c.message, first, header) + ";";
      EXPECT_NE(r.err.find(want), std::string::npos) << c.what << "\nwant: " << want << "\ngot: " << r.err;
    }
  }
}

struct ReservedCase {
  const char* what;
  const char* source;
  const char* name;  // the reserved name defined at the source's line 2; empty when the check passes
};

// Runs the check over `lines` of the sources file, in `dir`.
base::RunResult check_sources(const TempDir& dir, const std::string& lines) {
  // Both file names are fixed, so a second call with the same dir replaces the list of sources and
  // uses the same stamp path.
  return run_local_names({"--check", dir.file("check.stamp"), dir.write("sources.txt", lines)});
}

TEST(LocalNamesCheck, RefusesAReservedNameTheFileDefinesInAnyScope) {
  const ReservedCase cases[] = {
      {"a macro", "// x\n#define _TRACE_ON 1\n", "_TRACE_ON"},
      {"a constant", "namespace n {\nconstexpr int _LIMIT = 3;\n}", "_LIMIT"},
      {"a function returning a reference", "namespace n {\nconst base::Regex& _NOTE_RE() { return re(); }\n}",
       "_NOTE_RE"},
      {"a variable of a template type", "namespace n {\ninline std::function<void()> _ON_EXIT;\n}", "_ON_EXIT"},
      {"a pointer", "namespace n {\nconst char* const _HEADER = \"h\";\n}", "_HEADER"},
      {"a type", "namespace n {\nstruct _Status {\n  int x;\n};\n}", "_Status"},
      {"an alias", "namespace n {\nusing _Row = std::map<int, int>;\n}", "_Row"},
      {"an enumerator", "enum class Mode {\n  kOn, _Off };", "_Off"},
      {"a member", "class A {\n  int _Count = 0;\n};", "_Count"},
      {"a parameter and a local", "void f(int a) {\n  for (auto& _Item : list(a)) use(_Item);\n}", "_Item"},
      {"a template parameter", "template <typename T,\n  class _Alloc>\nstruct V {};", "_Alloc"},
      {"system macros used, not defined",
       "#ifdef _WIN32\nlong page() { return sysconf(_SC_PAGESIZE) * _SC_PHYS_PAGES; }\n#endif\n"
       "bool dir(int mode) { return (mode & _S_IFMT) == _S_IFDIR || mode > _POSIX_PIPE_BUF; }\n"
       "void quit() { std::_Exit(1); }\n"
       "int pick(int c) { switch (c) { case _SC_OPEN_MAX: return 1; default: return 0; } }\n"
       "std::optional<_Float32> f() { static_assert(sizeof(_Float32) == 4); return std::nullopt; }\n",
       ""},
      {"in strings and comments", "// int _Hidden = 1;\nconst char* kText = \"int _NOT_CODE = 1;\";\n", ""},
  };
  for (const ReservedCase& c : cases) {
    TempDir dir;
    const std::string source = dir.write("src/a.cc", c.source);
    const base::RunResult r = check_sources(dir, source + "\n");
    const bool passes = *c.name == '\0';
    EXPECT_EQ(r.exit_code, passes ? 0 : 1) << c.what << "\n" << r.err;
    if (!passes) {
      // The reason is spelled out, so that a failure over something else on the same line does not
      // count as a pass.
      const std::string want = source + ":2: error: " + c.name + " begins with an underscore and a capital letter";
      EXPECT_NE(r.err.find(want), std::string::npos) << c.what << "\nwant: " << want << "\ngot: " << r.err;
    }
  }
}

TEST(LocalNamesCheck, RefusesAReservedNameInAHeaderOrASourceCompiledAlone) {
  TempDir dir;
  const std::string header = dir.write("src/shared.h", "namespace n {\nextern int _SHARED_COUNT;\n}\n");
  const std::string batched = dir.write("src/first.cc", "#include \"shared.h\"\nstatic int use() { return 1; }\n");
  const std::string alone = dir.write("src/alone.cc", "namespace {\nint _Apart() { return 2; }\n}\n");
  // The header is not listed: it is reached only through the include in first.cc. The word alone
  // before a path marks a source that is compiled by itself.
  const base::RunResult r = check_sources(dir, batched + "\nalone " + alone + "\n");
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find(header + ":2: error: _SHARED_COUNT begins"), std::string::npos) << r.err;
  // Expected from the same run as the header's error, so the check must go on after its first
  // finding.
  EXPECT_NE(r.err.find(alone + ":2: error: _Apart begins"), std::string::npos) << r.err;
  EXPECT_FALSE(base::file_exists(dir.file("check.stamp")));

  // A file compiled alone shares no batch: its own names may repeat another's.
  dir.write("src/shared.h", "namespace n {\nextern int shared_count;\n}\n");
  // Now both sources define ::use, which would be a clash if alone.cc were checked together with
  // first.cc.
  dir.write("src/alone.cc", "namespace {\nint use() { return 2; }\n}\n");
  const base::RunResult fixed = check_sources(dir, batched + "\nalone " + alone + "\n");
  EXPECT_EQ(fixed.exit_code, 0) << fixed.err;
  // The first run left no stamp, as checked above, so this one comes from the second run.
  EXPECT_TRUE(base::file_exists(dir.file("check.stamp")));
}

TEST(LocalNamesCheck, AnUnreadableSourceFails) {
  TempDir dir;
  // The path is listed but never written, so opening it must fail.
  const std::string sources = dir.write("sources.txt", dir.file("missing.cc") + "\n");
  const base::RunResult r = run_local_names({"--check", dir.file("check.stamp"), sources});
  // 2 sets a check that could not be done apart from 1, a check that found something.
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("cannot read"), std::string::npos) << r.err;
  EXPECT_FALSE(base::file_exists(dir.file("check.stamp")));
}

}  // namespace
}  // namespace tamberlow::testing
