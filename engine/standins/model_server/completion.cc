/*
 * Works out what a chat completion says, from rules in a JSON file or from the messages
 * themselves. load_script checks the file and fills the rule list, scripted_reply tries that list
 * in order on a prompt, and default_reply makes the echo. prompt_text and last_user_text draw
 * their texts from the messages, both through content_text. No state is kept between calls.
 */
#include "engine/standins/model_server/completion.h"

#include <fstream>
#include <regex.h>
#include <sstream>

namespace tamberlow::standin {
namespace {

// Owns one compiled POSIX pattern. glibc's matcher does not recurse per
// input character, so long prompts cannot exhaust the stack.
class Posix {
 public:
  explicit Posix(const std::string& pattern) {
    // Without REG_NEWLINE, ^ and $ anchor to the whole prompt, not to its lines: ^Question misses
    // a prompt whose system message comes first.
    ok_ = ::regcomp(&re_, pattern.c_str(), REG_EXTENDED | REG_NOSUB) == 0;
  }
  ~Posix() {
    if (ok_) ::regfree(&re_);
  }
  // A copy would share the compiled pattern's memory, and both destructors would free it.
  Posix(const Posix&) = delete;
  Posix& operator=(const Posix&) = delete;
  bool ok() const { return ok_; }
  bool search(const std::string& text) const { return ok_ && ::regexec(&re_, text.c_str(), 0, nullptr, 0) == 0; }

 private:
  regex_t re_{};
  bool ok_ = false;
};

// Cuts after `n` UTF-8 characters, never inside one.
std::string first_chars(const std::string& s, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    // Takes a lead byte, then its continuation bytes (10xxxxxx): for "é", C3 A9, and n = 1, i goes
    // to 1 and then 2, so both bytes stay.
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    ++count;
  }
  return s.substr(0, i);
}

}  // namespace

std::string content_text(const Json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  if (content.is_array()) {
    for (const Json& part : content) {
      if (!part.is_object()) continue;
      auto text = part.find("text");
      if (text == part.end() || !text->is_string()) continue;
      if (!out.empty()) out += "\n";
      out += text->get<std::string>();
    }
  }
  return out;
}

bool load_script(const std::string& path, std::vector<Rule>* rules, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot read script file: " + path;
    return false;
  }
  std::stringstream buf;
  buf << in.rdbuf();
  Json doc = Json::parse(buf.str(), nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) {
    *error = "script file is not a JSON list of rules: " + path;
    return false;
  }
  // Cleared only once the file has parsed as a list, so an unreadable file leaves the caller's
  // rules alone; a bad rule further on leaves those before it.
  rules->clear();
  for (std::size_t i = 0; i < doc.size(); ++i) {
    const Json& r = doc[i];
    if (!r.is_object() || !r.contains("match") || !r["match"].is_string() || !r.contains("reply")) {
      *error = "script rule " + std::to_string(i) + " needs a text \"match\" and a \"reply\"";
      return false;
    }
    Rule rule;
    rule.match = r["match"].get<std::string>();
    rule.regex = r.contains("regex") && r["regex"].is_boolean() && r["regex"].get<bool>();
    rule.reply = r["reply"];
    if (rule.regex && !Posix(rule.match).ok()) {
      *error = "script rule " + std::to_string(i) + " has a bad regular expression: " + rule.match;
      return false;
    }
    rules->push_back(std::move(rule));
  }
  return true;
}

std::optional<Json> scripted_reply(const std::vector<Rule>& rules, const std::string& prompt) {
  for (const Rule& r : rules) {
    // An empty plain match is found at position 0, so such a rule takes every prompt that reaches
    // it.
    const bool hit = r.regex ? Posix(r.match).search(prompt) : prompt.find(r.match) != std::string::npos;
    if (!hit) continue;
    if (r.reply.is_string() || r.reply.is_null()) return r.reply;
    return Json(r.reply.dump());
  }
  return std::nullopt;
}

std::string prompt_text(const Json& messages) {
  std::string out;
  if (!messages.is_array()) return out;
  for (const Json& m : messages) {
    if (!m.is_object()) continue;
    auto content = m.find("content");
    if (content == m.end()) continue;
    if (!out.empty()) out += "\n";
    out += content_text(*content);
  }
  return out;
}

std::string last_user_text(const Json& messages) {
  if (!messages.is_array()) return "";
  // Walks back from the end; a user message without content is passed over for an earlier one.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (!it->is_object()) continue;
    auto role = it->find("role");
    auto content = it->find("content");
    if (role != it->end() && *role == "user" && content != it->end()) return content_text(*content);
  }
  return "";
}

std::string default_reply(const std::string& last_user) { return "ok: " + first_chars(last_user, kEchoChars); }

}  // namespace tamberlow::standin
