// local_names: the names a source file keeps to itself, and the check that
// they meet nothing of the same name in the other files of its target.
//
// A batched build compiles several files of a target as one translation unit
// (cmake/batches.cmake). Two files that each define a helper of the same name
// in an anonymous namespace, or the same `static` function, or the same
// namespace-scope constant, compile alone but not together; which files share
// a batch shifts whenever a file is added. So every build, batched or not,
// checks the whole target: a name kept local by one file must not be
//   - defined by another file of the target as its own;
//   - declared by a header that another file includes and it does not (in
//     one batch, both are seen where only one was);
//   - a member of a namespace that another file brings in with
//     `using namespace`, anywhere in it (a call there would then see both).
//
// What counts as a file's own name, at namespace scope:
//   - whatever is defined in an anonymous namespace (functions, variables,
//     types, aliases, enumerators of an unscoped enum);
//   - `static` functions and variables;
//   - `const` and `constexpr` variables (internal linkage by default);
//   - types defined in a named namespace (two different definitions of one
//     type in one program are a fault the linker does not see);
//   - macros the file defines and does not undefine.
// Names are keyed by their enclosing named namespace, since a name in
// `a::(anonymous)` and one in `b::(anonymous)` do not meet. Overloads are one
// name. Aliases and macros whose definitions read the same may repeat, as the
// language allows. Headers are the project's own, included with quotes and
// found from the source folder (the working directory) or beside the file.
//
// The same reading refuses, in every source and project header of the
// target, a name the project defines that begins with an underscore and a
// capital letter (see ReservedFinder); using one the system defines, such as
// `_WIN32` or `_SC_PAGESIZE`, is fine.
//
// The scan reads tokens, not a full grammar: it follows braces, knows
// comments, string and character literals (raw ones too) and preprocessor
// lines, and reads a declaration up to its name. Macro invocations at
// namespace scope (all capitals, such as TEST(...)) are passed over.
//
//   local_names --list <file>
//       prints each local name of the file, "<line>\t<kind>\t<key>";
//   local_names --check <stamp> <sources file>
//       reads the target's sources (one path a line; "alone <path>" for one
//       no batch holds, checked for reserved names only) and the headers
//       they include, prints every clash with both places and every
//       reserved name defined and fails, else writes <stamp> and <stamp>.d,
//       the headers read, for the build to know when to check again.

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Token {
  std::string text;
  int line = 0;
  bool spaced = false;  // space, a line break or a comment before it
};

// A name a file keeps to itself. `body` is compared for the kinds that may
// be repeated word for word (aliases, macros); empty for the others.
struct LocalName {
  std::string key;
  std::string kind;
  int line = 0;
  std::string body;
};

// `using namespace <name>;` written inside the named namespace `scope`
// (in a function there or at namespace scope).
struct Directive {
  std::string scope;
  std::string name;
  int line = 0;
};

// A name the file defines that C++ reserves to the compiler and its library.
struct Reserved {
  std::string name;
  int line = 0;
};

// What the scan of one file finds.
struct Scan {
  std::vector<LocalName> names;  // a source's own names, or every name a header declares
  std::vector<Directive> directives;
  std::vector<std::string> includes;  // the quoted ones, as written
  std::vector<Reserved> reserved;
};

bool ident_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool is_ident(const std::string& t) { return !t.empty() && ident_start(t[0]); }

// An underscore and a capital letter: reserved in every scope.
bool is_reserved(const std::string& t) {
  return t.size() >= 2 && t[0] == '_' && std::isupper(static_cast<unsigned char>(t[1]));
}

bool all_capitals(const std::string& t) {
  bool letter = false;
  for (char c : t) {
    if (std::islower(static_cast<unsigned char>(c))) return false;
    if (std::isupper(static_cast<unsigned char>(c))) letter = true;
  }
  return letter;
}

// Words that can stand where a declaration's name is looked for but are not one.
bool is_keyword(const std::string& t) {
  static const std::set<std::string> kKeywords = {
      "alignas",  "asm",      "auto",        "bool",      "char",     "class",         "const",
      "consteval", "constexpr", "constinit", "decltype",  "double",   "enum",          "explicit",
      "extern",   "float",    "friend",      "inline",    "int",      "long",          "mutable",
      "namespace", "noexcept", "operator",   "return",    "short",    "signed",        "sizeof",
      "static",   "static_assert", "struct", "template",  "thread_local", "typedef",   "typename",
      "union",    "unsigned", "using",       "virtual",   "void",     "volatile",      "__attribute__",
      "__extension__"};
  return kKeywords.count(t) != 0;
}

// Tokens of a file, without comments, literals' contents or preprocessor
// lines; the macros it defines (but not those it undefines) and its quoted
// includes go to `scan`.
class Lexer {
 public:
  explicit Lexer(std::string_view text) : s_(text) {}

  std::vector<Token> run(Scan& scan) {
    std::vector<Token> out;
    std::map<std::string, LocalName> defined;
    bool line_start = true;
    bool spaced = true;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '\n') {
        ++line_;
        ++i_;
        line_start = true;
        spaced = true;
        continue;
      }
      if (std::isspace(static_cast<unsigned char>(c))) {
        ++i_;
        spaced = true;
        continue;
      }
      if (c == '/' && peek(1) == '/') {
        skip_line_comment();
        spaced = true;
        continue;
      }
      if (c == '/' && peek(1) == '*') {
        skip_block_comment();
        spaced = true;
        continue;
      }
      if (c == '#' && line_start) {
        directive(defined, scan);
        spaced = true;
        continue;
      }
      line_start = false;
      const int line = line_;
      const size_t first = out.size();
      if (c == '"') {
        skip_quoted('"');
        out.push_back({"\"\"", line});
      } else if (c == '\'') {
        skip_quoted('\'');
        out.push_back({"''", line});
      } else if (std::isdigit(static_cast<unsigned char>(c)) ||
                 (c == '.' && std::isdigit(static_cast<unsigned char>(peek(1))))) {
        skip_number();
        out.push_back({"0", line});
      } else if (ident_start(c)) {
        std::string word = identifier();
        if (i_ < s_.size() && (s_[i_] == '"' || s_[i_] == '\'') && literal_prefix(word)) {
          if (word.back() == 'R' && s_[i_] == '"') {
            skip_raw_string();
          } else {
            skip_quoted(s_[i_]);
          }
          out.push_back({"\"\"", line});
        } else {
          out.push_back({std::move(word), line});
        }
      } else if (c == ':' && peek(1) == ':') {
        i_ += 2;
        out.push_back({"::", line});
      } else if (c == '-' && peek(1) == '>') {
        i_ += 2;
        out.push_back({"->", line});
      } else {
        ++i_;
        out.push_back({std::string(1, c), line});
      }
      if (out.size() > first) out.back().spaced = spaced;
      spaced = false;
    }
    for (auto& [name, m] : defined) scan.names.push_back(std::move(m));
    return out;
  }

 private:
  char peek(size_t ahead) const { return i_ + ahead < s_.size() ? s_[i_ + ahead] : '\0'; }

  static bool literal_prefix(const std::string& w) {
    return w == "R" || w == "u8" || w == "u" || w == "U" || w == "L" || w == "u8R" || w == "uR" || w == "UR" ||
           w == "LR";
  }

  std::string identifier() {
    const size_t from = i_;
    while (i_ < s_.size() && ident_char(s_[i_])) ++i_;
    return std::string(s_.substr(from, i_ - from));
  }

  void skip_line_comment() {
    while (i_ < s_.size() && s_[i_] != '\n') {
      // A backslash at the end of a line comment continues it.
      if (s_[i_] == '\\' && peek(1) == '\n') {
        ++line_;
        ++i_;
      }
      ++i_;
    }
  }

  void skip_block_comment() {
    i_ += 2;
    while (i_ < s_.size() && !(s_[i_] == '*' && peek(1) == '/')) {
      if (s_[i_] == '\n') ++line_;
      ++i_;
    }
    i_ = std::min(s_.size(), i_ + 2);
  }

  void skip_quoted(char quote) {
    ++i_;
    while (i_ < s_.size() && s_[i_] != quote && s_[i_] != '\n') {
      if (s_[i_] == '\\') ++i_;
      ++i_;
    }
    if (i_ < s_.size() && s_[i_] == quote) ++i_;
  }

  void skip_raw_string() {
    const size_t open = s_.find('(', i_);
    if (open == std::string_view::npos) {
      i_ = s_.size();
      return;
    }
    const std::string close = ")" + std::string(s_.substr(i_ + 1, open - i_ - 1)) + "\"";
    const size_t end = s_.find(close, open);
    const size_t stop = end == std::string_view::npos ? s_.size() : end + close.size();
    line_ += static_cast<int>(std::count(s_.begin() + static_cast<long>(i_), s_.begin() + static_cast<long>(stop), '\n'));
    i_ = stop;
  }

  void skip_number() {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (ident_char(c) || c == '.' || c == '\'') {
        ++i_;
      } else if ((c == '+' || c == '-') && i_ > 0 && std::strchr("eEpP", s_[i_ - 1]) != nullptr) {
        ++i_;
      } else {
        break;
      }
    }
  }

  // One preprocessor line with its continuations; #define, #undef and
  // #include "..." are read.
  void directive(std::map<std::string, LocalName>& defined, Scan& scan) {
    const int line = line_;
    std::string text;
    while (i_ < s_.size() && s_[i_] != '\n') {
      if (s_[i_] == '\\' && peek(1) == '\n') {
        i_ += 2;
        ++line_;
        text += ' ';
        continue;
      }
      if (s_[i_] == '/' && peek(1) == '*') {
        skip_block_comment();
        text += ' ';
        continue;
      }
      if (s_[i_] == '/' && peek(1) == '/') {
        skip_line_comment();
        break;
      }
      text += s_[i_++];
    }
    std::istringstream words(text.substr(1));
    std::string verb;
    std::string name;
    words >> verb >> name;
    const size_t paren = name.find('(');
    const std::string macro = name.substr(0, paren);
    if (verb == "define" && !macro.empty()) {
      std::string body;
      std::string word;
      if (paren != std::string::npos) body = name.substr(paren);
      while (words >> word) body += " " + word;
      defined[macro] = LocalName{"#" + macro, "macro", line, body};
      if (is_reserved(macro)) scan.reserved.push_back({macro, line});
    } else if (verb == "undef") {
      defined.erase(macro);
    } else if (verb == "include" && name.size() > 2 && name.front() == '"' && name.back() == '"') {
      scan.includes.push_back(name.substr(1, name.size() - 2));
    }
  }

  std::string_view s_;
  size_t i_ = 0;
  int line_ = 1;
};

// The reserved names a file's tokens define, in any scope: a name that
// begins with an underscore and a capital letter belongs to the compiler
// and its library, which may make it a macro in any release and break the
// build far from here. A use of one (`_WIN32`, `sysconf(_SC_PAGESIZE)`) is
// not a definition and passes. What is taken for a definition, as tokens
// show it (macros are read by the Lexer):
//   - the name after `struct`, `class`, `union`, `enum` or `typename` that
//     a body, a base, a semicolon or a template parameter's end follows;
//     after `using` or `namespace`, one that `=` or a body follows;
//   - the name of a declarator: after a type (a word that is no statement
//     keyword, a template's closing `>`, or a `*` or `&` written against
//     its type), followed by what may follow a declared name;
//   - an enumerator.
class ReservedFinder {
 public:
  explicit ReservedFinder(const std::vector<Token>& tokens) : t_(tokens) {}

  void run(std::vector<Reserved>& out) {
    for (size_t i = 0; i < t_.size(); ++i) {
      if (t_[i].text == "enum") enumerators(i, out);
      if (!is_reserved(t_[i].text) || i == 0) continue;
      if (defines(i)) out.push_back({t_[i].text, t_[i].line});
    }
  }

 private:
  const std::string& at(size_t i) const {
    static const std::string kNone;
    return i < t_.size() ? t_[i].text : kNone;
  }

  bool defines(size_t i) const {
    const std::string& before = at(i - 1);
    const std::string& after = at(i + 1);
    if (before == "struct" || before == "class" || before == "union" || before == "enum" || before == "typename") {
      return one_of(after, {"{", ":", ";", "=", ">", ",", "final"});
    }
    if (before == "using" || before == "namespace") return one_of(after, {"=", "{"});
    if (!one_of(after, {"=", ";", "(", "{", "[", ",", ")", ":"})) return false;
    if (before == "*" || before == "&") {
      // `Type* _X` or `Type&& _X`, as the project writes a declarator; an
      // operator between two operands has a space on either side.
      size_t j = i - 1;
      if (before == "&" && j > 0 && at(j - 1) == "&" && !t_[j].spaced) --j;
      return j > 0 && !t_[j].spaced && t_[i].spaced && ends_type(j - 1);
    }
    return ends_type(i - 1);
  }

  // The token at `j` can end the type of a declaration.
  bool ends_type(size_t j) const {
    const std::string& w = at(j);
    if (w == ">") return closes_template(j);
    return is_ident(w) && !kStatementWords.count(w);
  }

  // The `>` at `j` closes a template's argument list: its `<` follows a
  // name within the same expression.
  bool closes_template(size_t j) const {
    int angles = 0;
    for (size_t k = j + 1; k-- > 0;) {
      const std::string& w = at(k);
      if (w == ")" || w == "]") {
        k = opening(k);
        if (k == 0) return false;
        continue;
      }
      if (w == ">") ++angles;
      if (w == "<" && --angles == 0) return k > 0 && is_ident(at(k - 1));
      if (w == ";" || w == "{" || w == "}" || w == "(" || w == "[" || w == "=" || w == "|" || w == "?") return false;
      if (w == "&" && k > 0 && at(k - 1) == "&") return false;
    }
    return false;
  }

  // Index of the bracket that opens the one closing at `close`; 0 if none.
  size_t opening(size_t close) const {
    const std::string& closing = at(close);
    const std::string opener = closing == ")" ? "(" : "[";
    int depth = 0;
    for (size_t k = close + 1; k-- > 0;) {
      if (at(k) == closing) ++depth;
      if (at(k) == opener && --depth == 0) return k;
    }
    return 0;
  }

  // The enumerators of `enum ... { a, b = 2 }` from the `enum` at `i`.
  void enumerators(size_t i, std::vector<Reserved>& out) const {
    size_t open = i + 1;
    while (open < t_.size() && at(open) != "{" && at(open) != ";" && at(open) != ")" && at(open) != "(") ++open;
    if (at(open) != "{") return;
    bool expect = true;
    int depth = 0;
    for (size_t k = open + 1; k < t_.size(); ++k) {
      const std::string& w = at(k);
      if (w == "(" || w == "{" || w == "[") ++depth;
      if (w == ")" || w == "}" || w == "]") {
        if (depth-- == 0) return;
      }
      if (depth == 0 && w == ",") {
        expect = true;
      } else if (expect) {
        if (is_reserved(w)) out.push_back({w, t_[k].line});
        expect = false;
      }
    }
  }

  static bool one_of(const std::string& w, std::initializer_list<const char*> set) {
    return std::any_of(set.begin(), set.end(), [&](const char* s) { return w == s; });
  }

  // Words after which a name is used, not declared.
  static inline const std::set<std::string> kStatementWords = {
      "alignas",  "alignof",   "and",        "and_eq",   "asm",        "bitand",       "bitor",      "case",
      "catch",    "class",     "co_await",   "co_return", "co_yield",  "compl",        "concept",    "const_cast",
      "decltype", "default",   "delete",     "do",       "dynamic_cast", "else",       "enum",       "explicit",
      "export",   "false",     "for",        "friend",   "goto",       "if",           "import",     "module",
      "namespace", "new",      "noexcept",   "not",      "not_eq",     "nullptr",      "operator",   "or",
      "or_eq",    "private",   "protected",  "public",   "reinterpret_cast", "requires", "return",   "sizeof",
      "static_assert", "static_cast", "struct", "switch", "template",  "this",         "throw",      "true",
      "try",      "typedef",   "typeid",     "typename", "union",      "using",        "virtual",    "while",
      "xor",      "xor_eq"};

  const std::vector<Token>& t_;
};

// The names declared at namespace scope in a file's tokens (a source's own
// ones, or with `every_name` all of them), and its using-directives.
class Scanner {
 public:
  Scanner(std::vector<Token> tokens, bool every_name, Scan& scan)
      : t_(std::move(tokens)), every_name_(every_name), scan_(scan) {}

  void run() {
    size_t i = 0;
    while (i < t_.size()) i = at_namespace_scope(i);
  }

 private:
  struct Namespace {
    std::string name;  // empty for an anonymous namespace or a linkage block
    bool anonymous = false;
  };

  std::string path() const {
    std::string p;
    for (const auto& n : namespaces_) {
      if (n.name.empty()) continue;
      if (!p.empty()) p += "::";
      p += n.name;
    }
    return p;
  }

  bool in_anonymous() const {
    return std::any_of(namespaces_.begin(), namespaces_.end(), [](const Namespace& n) { return n.anonymous; });
  }

  void add(const std::string& name, const std::string& kind, int line, std::string body = {}) {
    scan_.names.push_back({path() + "::" + name, kind, line, std::move(body)});
  }

  // Index after the brace that closes the body opening at `open`; the
  // using-directives inside it are noted, for they reach the whole batch.
  size_t skip_body(size_t open) {
    const size_t end = skip_pair(open);
    for (size_t i = open; i + 2 < end; ++i) {
      if (t_[i].text == "using" && t_[i + 1].text == "namespace") note_directive(i);
    }
    return end;
  }

  void note_directive(size_t using_at) {
    std::string name;
    for (size_t j = using_at + 2; j < t_.size() && t_[j].text != ";"; ++j) name += t_[j].text;
    scan_.directives.push_back({path(), name, t_[using_at].line});
  }

  // Index after the bracket that closes the one at `open` ("{", "(" or "[").
  size_t skip_pair(size_t open) const {
    const std::string& opening = t_[open].text;
    const std::string closing = opening == "{" ? "}" : opening == "(" ? ")" : "]";
    int depth = 0;
    for (size_t i = open; i < t_.size(); ++i) {
      if (t_[i].text == opening) ++depth;
      if (t_[i].text == closing && --depth == 0) return i + 1;
    }
    return t_.size();
  }

  // Reads one thing at namespace scope from `i`; returns the index after it.
  size_t at_namespace_scope(size_t i) {
    const std::string& w = t_[i].text;
    if (w == "}") {
      if (!namespaces_.empty()) namespaces_.pop_back();
      return i + 1;
    }
    if (w == ";") return i + 1;
    if (w == "namespace" || (w == "inline" && i + 1 < t_.size() && t_[i + 1].text == "namespace")) {
      return open_namespace(w == "inline" ? i + 1 : i);
    }
    if (w == "extern" && i + 2 < t_.size() && t_[i + 1].text == "\"\"" && t_[i + 2].text == "{") {
      namespaces_.push_back({});
      return i + 3;
    }
    if (w == "using" && i + 1 < t_.size() && t_[i + 1].text == "namespace") {
      note_directive(i);
      return end_of_statement(i);
    }
    // A macro invoked at namespace scope: with a body, a semicolon or neither.
    if (all_capitals(w) && i + 1 < t_.size() && t_[i + 1].text == "(") {
      size_t after = skip_pair(i + 1);
      if (after < t_.size() && t_[after].text == "{") return skip_body(after);
      if (after < t_.size() && t_[after].text == ";") return after + 1;
      // A call chained on its result, as BENCHMARK(f)->Arg(1);
      if (after < t_.size() && (t_[after].text == "->" || t_[after].text == ".")) return end_of_statement(after);
      return after;
    }
    return declaration(i);
  }

  size_t open_namespace(size_t i) {
    std::string name;
    size_t j = i + 1;
    for (; j < t_.size() && t_[j].text != "{" && t_[j].text != "=" && t_[j].text != ";"; ++j) {
      if (t_[j].text == "[" || t_[j].text == "]") continue;  // attributes
      name += t_[j].text;
    }
    if (j >= t_.size() || t_[j].text != "{") return end_of_statement(i);  // a namespace alias
    namespaces_.push_back({name, name.empty()});
    return j + 1;
  }

  size_t end_of_statement(size_t i) const {
    int depth = 0;
    for (; i < t_.size(); ++i) {
      const std::string& w = t_[i].text;
      if (w == "{" || w == "(" || w == "[") ++depth;
      if (w == "}" || w == ")" || w == "]") --depth;
      if (depth <= 0 && w == ";") return i + 1;
      if (depth < 0) return i;
    }
    return i;
  }

  // A declaration or definition from `from`: finds where its name is given
  // and what it declares, records the name when it is local, and returns the
  // index after it.
  size_t declaration(size_t from) {
    int angles = 0;
    bool is_static = false;
    bool is_const = false;
    bool is_constexpr = false;
    bool is_extern_or_inline = false;
    bool pointer_after_const = false;
    bool is_alias = false;
    size_t i = from;
    for (; i < t_.size(); ++i) {
      const std::string& w = t_[i].text;
      if (w == "template" && i + 1 < t_.size() && t_[i + 1].text == "<") {
        i = skip_angles(i + 1) - 1;
        continue;
      }
      if (w == "[" && i + 1 < t_.size() && t_[i + 1].text == "[") {  // [[attribute]]
        i = skip_pair(i) - 1;
        continue;
      }
      if ((w == "alignas" || w == "decltype" || w == "__attribute__" || w == "noexcept") && i + 1 < t_.size() &&
          t_[i + 1].text == "(") {
        i = skip_pair(i + 1) - 1;
        continue;
      }
      if (w == "operator") return end_of_declaration(i, true);
      if (w == "<" && i > from && is_ident(t_[i - 1].text)) {
        ++angles;
        continue;
      }
      if (w == ">" && angles > 0) {
        --angles;
        continue;
      }
      if (angles > 0) continue;
      if (w == "static") is_static = true;
      if (w == "const") {
        is_const = true;
        pointer_after_const = false;
      }
      if (w == "constexpr") is_constexpr = true;
      if (w == "extern" || w == "inline") is_extern_or_inline = true;
      if (w == "*" || w == "&") pointer_after_const = true;
      if (w == "using" || w == "typedef") is_alias = true;
      if (w == "struct" || w == "class" || w == "union" || w == "enum") {
        // A forward declaration names nothing new.
        if (i + 2 < t_.size() && is_ident(t_[i + 1].text) && t_[i + 2].text == ";") return i + 3;
        const size_t after = type_definition(i);
        if (after != 0) return after;
        continue;
      }
      if (w == ";" || w == "=" || w == "(" || w == "[" || w == "{") break;
    }
    if (i >= t_.size()) return i;
    const std::string& stop = t_[i].text;
    const bool named = i > from && is_ident(t_[i - 1].text) && !is_keyword(t_[i - 1].text) &&
                       !(i >= from + 2 && (t_[i - 2].text == "::" || t_[i - 2].text == "~"));
    const std::string name = named ? t_[i - 1].text : std::string();
    const int line = named ? t_[i - 1].line : 0;

    if (is_alias) {
      // `using Name = type;` or `typedef type Name;` (read to its end).
      const size_t end = end_of_statement(i);
      if (stop == "=" && named) {
        add(name, "alias", line, text(i + 1, end));
      } else if (t_[from].text == "typedef" && end >= 2 && is_ident(t_[end - 2].text)) {
        add(t_[end - 2].text, "alias", t_[end - 2].line, text(from + 1, end - 2));
      }
      return end;
    }
    const bool function = stop == "(";
    if (named && all_capitals(name) && function) return end_of_declaration(i, true);
    if (named) {
      const bool internal_constant = !function && !is_extern_or_inline &&
                                     (is_constexpr || (is_const && !pointer_after_const));
      if (every_name_ || local_context(is_static) || internal_constant) {
        add(name, function ? "function" : "variable", line);
      }
    }
    return end_of_declaration(i, function);
  }

  bool local_context(bool is_static) const { return in_anonymous() || is_static; }

  // `struct Name ... {` defines a type; returns the index after its
  // definition and declarators, or 0 when `i` starts no definition (a
  // forward declaration, or a type named in another declaration).
  size_t type_definition(size_t i) {
    const bool is_enum = t_[i].text == "enum";
    size_t j = i + 1;
    bool scoped = false;
    if (is_enum && j < t_.size() && (t_[j].text == "class" || t_[j].text == "struct")) {
      scoped = true;
      ++j;
    }
    while (j + 1 < t_.size() && t_[j].text == "[" && t_[j + 1].text == "[") j = skip_pair(j);
    std::string name;
    int line = 0;
    if (j < t_.size() && is_ident(t_[j].text) && !is_keyword(t_[j].text)) {
      name = t_[j].text;
      line = t_[j].line;
      ++j;
      if (j < t_.size() && t_[j].text == "::") return 0;  // a qualified name: defined elsewhere
    }
    if (j < t_.size() && t_[j].text == "final") ++j;
    if (j >= t_.size() || (t_[j].text != "{" && t_[j].text != ":")) return 0;
    size_t open = j;
    while (open < t_.size() && t_[open].text != "{" && t_[open].text != ";") ++open;
    if (open >= t_.size() || t_[open].text != "{") return 0;
    if (!name.empty()) add(name, "type", line);
    const size_t close = skip_body(open);
    if (is_enum && !scoped) enumerators(open + 1, close - 1);
    return end_of_statement(close);
  }

  void enumerators(size_t from, size_t to) {
    bool expect = true;
    int depth = 0;
    for (size_t i = from; i < to; ++i) {
      const std::string& w = t_[i].text;
      if (w == "(" || w == "{" || w == "[") ++depth;
      if (w == ")" || w == "}" || w == "]") --depth;
      if (depth == 0 && w == ",") {
        expect = true;
      } else if (expect && is_ident(w)) {
        add(w, "enumerator", t_[i].line);
        expect = false;
      } else {
        expect = false;
      }
    }
  }

  // From the token where the name was found, the index after the whole
  // declaration: a function's body, or the initializer up to its semicolon.
  size_t end_of_declaration(size_t i, bool function) {
    int depth = 0;
    bool closed_parameters = false;
    bool member_initializers = false;  // a constructor's, after its ':'
    for (; i < t_.size(); ++i) {
      const std::string& w = t_[i].text;
      if (w == "(" || w == "[") ++depth;
      if (w == ")" || w == "]") --depth;
      if (depth > 0) continue;
      if (w == ")") closed_parameters = true;
      if (w == ":" && closed_parameters) member_initializers = true;
      if (w == ";") return i + 1;
      if (w == "{") {
        const size_t after = skip_body(i);
        // A function's body ends it; braces of an initializer, or of a
        // member's initializer (`x_{1}`), do not.
        const std::string& before = t_[i - 1].text;
        const bool member_braces = member_initializers && (is_ident(before) || before == ">");
        if (function && !member_braces) return after;
        i = after - 1;
        continue;
      }
      if (w == "}") return i;  // the end of the enclosing namespace
    }
    return i;
  }

  size_t skip_angles(size_t open) const {
    int depth = 0;
    for (size_t i = open; i < t_.size(); ++i) {
      const std::string& w = t_[i].text;
      if (w == "<") ++depth;
      if (w == ">" && --depth == 0) return i + 1;
      if (w == "{" || w == ";") return i;
    }
    return t_.size();
  }

  std::string text(size_t from, size_t to) const {
    std::string out;
    for (size_t i = from; i < to && i < t_.size(); ++i) {
      if (t_[i].text == ";") break;
      out += t_[i].text + " ";
    }
    return out;
  }

  std::vector<Token> t_;
  const bool every_name_;
  Scan& scan_;
  std::vector<Namespace> namespaces_;
};

bool read_file(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream buf;
  buf << in.rdbuf();
  out = buf.str();
  return true;
}

// A file's scan: its own names or, with `every_name`, every name it
// declares, each key once (a function declared, then defined, or
// overloaded, is one name); its using-directives; its quoted includes.
Scan scan_text(std::string_view text, bool every_name) {
  Scan scan;
  std::vector<Token> tokens = Lexer(text).run(scan);
  ReservedFinder(tokens).run(scan.reserved);
  Scanner(std::move(tokens), every_name, scan).run();
  std::vector<LocalName> unique;
  std::set<std::string> seen;
  for (auto& n : scan.names) {
    if (seen.insert(n.key).second) unique.push_back(std::move(n));
  }
  std::sort(unique.begin(), unique.end(), [](const LocalName& a, const LocalName& b) { return a.line < b.line; });
  scan.names = std::move(unique);
  return scan;
}

int list(const std::string& path) {
  std::string text;
  if (!read_file(path, text)) {
    std::cerr << "local_names: cannot read " << path << "\n";
    return 2;
  }
  for (const auto& n : scan_text(text, false).names) std::cout << n.line << "\t" << n.kind << "\t" << n.key << "\n";
  return 0;
}

// "a::b::c" -> "a::b"; "c" -> "".
std::string parent_of(const std::string& key) {
  const size_t at = key.rfind("::");
  return at == std::string::npos ? std::string() : key.substr(0, at);
}

std::string last_of(const std::string& key) {
  const size_t at = key.rfind("::");
  return at == std::string::npos ? key : key.substr(at + 2);
}

// The target's sources and the project headers they include, scanned once.
class Target {
 public:
  // A source that may share a batch with the others or, when `alone`, one
  // always compiled on its own, whose names are only checked for reserved
  // ones. False when it cannot be read.
  bool add_source(const std::string& path, bool alone) {
    std::string text;
    if (!read_file(path, text)) {
      std::cerr << "local_names: cannot read " << path << "\n";
      return false;
    }
    (alone ? alone_ : sources_).push_back(path);
    scans_[path] = scan_text(text, false);
    return true;
  }

  int check(std::ostream& err) {
    for (const std::string& s : sources_) reach(s, reached_[s]);
    for (const std::string& s : alone_) {
      std::set<std::string> headers;
      reach(s, headers);
    }
    for (const auto& [source, headers] : reached_) {
      for (const std::string& h : headers) {
        reached_by_[h].insert(source);
        for (const LocalName& n : scans_[h].names) declared_[n.key].emplace(h, n);
      }
    }
    int clashes = 0;
    std::map<std::string, std::pair<std::string, LocalName>> own;
    for (const std::string& g : sources_) {
      for (const LocalName& n : scans_[g].names) {
        auto [it, fresh] = own.try_emplace(n.key, g, n);
        if (!fresh && !same_text(n, it->second.second)) {
          ++clashes;
          err << g << ":" << n.line << ": error: " << n.kind << " " << n.key << " is also defined at "
              << it->second.first << ":" << it->second.second.line << kWhy;
        }
        clashes += in_headers(g, n, err);
      }
    }
    for (const std::string& f : sources_) {
      for (const Directive& d : scans_[f].directives) clashes += through_directive(f, d, own, err);
    }
    for (const auto& [path, scan] : scans_) clashes += reserved(path, scan, err);
    return clashes;
  }

  // The headers read, for the build's dependency file.
  std::set<std::string> headers() const {
    std::set<std::string> out;
    for (const auto& [path, scan] : scans_) out.insert(path);
    for (const std::string& s : sources_) out.erase(s);
    for (const std::string& s : alone_) out.erase(s);
    return out;
  }

 private:
  static constexpr const char* kWhy =
      "; files of one target can be compiled as one, so a file's own names must differ from what the others "
      "see\n";

  // The reserved names a file defines: those the token scan finds in any
  // scope, and any the namespace-scope scan took for the file's own.
  static int reserved(const std::string& path, const Scan& scan, std::ostream& err) {
    std::set<std::pair<int, std::string>> found;
    for (const Reserved& r : scan.reserved) found.emplace(r.line, r.name);
    for (const LocalName& n : scan.names) {
      const std::string name = n.kind == "macro" ? n.key.substr(1) : last_of(n.key);
      if (is_reserved(name)) found.emplace(n.line, name);
    }
    for (const auto& [line, name] : found) {
      err << path << ":" << line << ": error: " << name
          << " begins with an underscore and a capital letter, which C++ reserves to the compiler and its "
             "library in every scope (a release that makes it a macro breaks the build here); name it in kCamel, "
             "or CamelCase for a type\n";
    }
    return static_cast<int>(found.size());
  }

  static bool same_text(const LocalName& a, const LocalName& b) {
    return (a.kind == "alias" || a.kind == "macro") && a.kind == b.kind && a.body == b.body;
  }

  // Every project header `path` includes, directly or not.
  void reach(const std::string& path, std::set<std::string>& into) {
    const std::vector<std::string> includes = scans_[path].includes;
    for (const std::string& inc : includes) {
      const std::string header = resolve(path, inc);
      if (header.empty() || !into.insert(header).second) continue;
      if (!scans_.count(header)) {
        std::string text;
        read_file(header, text);
        scans_[header] = scan_text(text, true);
      }
      reach(header, into);
    }
  }

  // An include as the compiler finds it: from the source folder, else beside
  // the including file; "" for a header outside the project.
  static std::string resolve(const std::string& from, const std::string& inc) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(inc, ec)) return std::filesystem::path(inc).lexically_normal().string();
    const std::filesystem::path beside = std::filesystem::path(from).parent_path() / inc;
    if (std::filesystem::is_regular_file(beside, ec)) return beside.lexically_normal().string();
    return {};
  }

  // A header some other file of the target includes, and `g` does not, that
  // declares the name `g` keeps as its own.
  int in_headers(const std::string& g, const LocalName& n, std::ostream& err) {
    auto found = declared_.find(n.key);
    if (found == declared_.end()) return 0;
    const std::set<std::string>& mine = reached_[g];
    for (const auto& [header, declared] : found->second) {
      if (mine.count(header) || same_text(n, declared)) continue;
      const std::string& other = *reached_by_[header].begin();
      err << g << ":" << n.line << ": error: " << n.kind << " " << n.key << " is also declared at " << header << ":"
          << declared.line << ", which " << other << " includes" << kWhy;
      return 1;
    }
    return 0;
  }

  // The names a using-directive of `f` brings in, against the own names of
  // the target's other files in the namespaces where lookup then sees them.
  int through_directive(const std::string& f, const Directive& d,
                        const std::map<std::string, std::pair<std::string, LocalName>>& own, std::ostream& err) {
    // The namespace named, looked up from the directive's scope outwards.
    std::string target;
    for (std::string scope = d.scope;; scope = parent_of(scope)) {
      const std::string candidate = scope.empty() ? d.name : scope + "::" + d.name;
      if (is_namespace(candidate)) {
        target = candidate;
        break;
      }
      if (scope.empty()) break;
    }
    if (target.empty()) return 0;
    int clashes = 0;
    for (const auto& [key, n] : own) {
      if (n.first == f || n.second.kind == "macro") continue;
      // Seen from the directive's scope, and met by the members of `target`.
      const std::string scope = parent_of(key);
      const bool visible = scope.empty() || d.scope == scope || d.scope.rfind(scope + "::", 0) == 0;
      if (!visible || !declared_.count(target + "::" + last_of(key))) continue;
      ++clashes;
      err << n.first << ":" << n.second.line << ": error: " << n.second.kind << " " << key << " meets "
          << target << "::" << last_of(key) << ", which " << f << ":" << d.line << " brings in with `using namespace "
          << d.name << "`" << kWhy;
    }
    return clashes;
  }

  bool is_namespace(const std::string& candidate) const {
    auto it = declared_.lower_bound(candidate + "::");
    return it != declared_.end() && it->first.rfind(candidate + "::", 0) == 0;
  }

  std::vector<std::string> sources_;
  std::vector<std::string> alone_;
  std::map<std::string, Scan> scans_;                        // by path: sources and headers
  std::map<std::string, std::set<std::string>> reached_;     // source -> headers it includes
  std::map<std::string, std::set<std::string>> reached_by_;  // header -> sources including it
  std::map<std::string, std::map<std::string, LocalName>> declared_;  // key -> header -> declaration
};

// Marks a line of the sources file naming a file compiled on its own.
constexpr const char* kAlone = "alone ";

int check(const std::string& stamp, const std::string& sources_file) {
  std::string sources;
  if (!read_file(sources_file, sources)) {
    std::cerr << "local_names: cannot read " << sources_file << "\n";
    return 2;
  }
  Target target;
  std::istringstream lines(sources);
  std::string path;
  while (std::getline(lines, path)) {
    const bool alone = path.rfind(kAlone, 0) == 0;
    if (alone) path.erase(0, std::strlen(kAlone));
    if (!path.empty() && !target.add_source(path, alone)) return 2;
  }
  if (target.check(std::cerr) > 0) return 1;
  // The stamp, and what it depends on beyond the sources: the headers read.
  std::ofstream deps(stamp + ".d", std::ios::trunc);
  deps << stamp << ":";
  for (const std::string& h : target.headers()) deps << " \\\n  " << std::filesystem::absolute(h).string();
  deps << "\n";
  std::ofstream out(stamp, std::ios::trunc);
  out << "checked\n";
  return out && deps ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "--list") return list(args[1]);
  if (args.size() == 3 && args[0] == "--check") return check(args[1], args[2]);
  std::cerr << "usage: local_names --list <file> | --check <stamp> <sources file>\n";
  return 2;
}
