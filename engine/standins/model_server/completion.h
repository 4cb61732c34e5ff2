// Chat completions of the stand-in: a scripted reply when a rule of the
// script file matches the prompt, else a deterministic echo of the prompt.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tamberlow::standin {

// Key order shows in replies, so records keep it.
using Json = nlohmann::ordered_json;

// Length (in characters) of the prompt excerpt in the default reply.
inline constexpr std::size_t kEchoChars = 80;

// One rule of the script file: {"match": "...", "reply": ..., "regex": bool}.
// A string reply is sent as the message content, null is sent as a null
// content, any other JSON value as its compact JSON text.
struct Rule {
  std::string match;
  bool regex = false;
  Json reply;
};

// Loads and checks the script file (a JSON list of rules). Regular
// expressions are POSIX extended ones; a pattern that does not compile is
// an error here, not at match time.
bool load_script(const std::string& path, std::vector<Rule>* rules, std::string* error);

// Content of the first rule whose pattern occurs in `prompt`; nullopt when
// none does.
std::optional<Json> scripted_reply(const std::vector<Rule>& rules, const std::string& prompt);

// The text of one message's content: a text, or a list of
// {"type": "text", "text": ...} parts joined with "\n".
std::string content_text(const Json& content);

// The text of the messages' contents joined with "\n" (what rules match
// against), and the last user message's text. A content may be a text or a
// list of {"type": "text", "text": ...} parts.
std::string prompt_text(const Json& messages);
std::string last_user_text(const Json& messages);

// "ok: " followed by the first kEchoChars characters of the text.
std::string default_reply(const std::string& last_user);

}  // namespace tamberlow::standin
