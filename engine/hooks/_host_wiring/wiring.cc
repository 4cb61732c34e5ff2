#include "engine/base/files.h"
#include "engine/base/json_scan.h"
#include "engine/base/json_text.h"
#include "engine/base/text.h"
#include "engine/hooks/_host_wiring/host_file.h"
#include "engine/hooks/_host_wiring/host_wiring.h"
#include "engine/hooks/_statedir/statedir.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fmt/format.h>
#include <stdexcept>
#include <unistd.h>

namespace tamberlow::host_wiring {

namespace {

constexpr std::string_view kCodex = "codex";
constexpr std::string_view kClaude = "claude";
constexpr std::string_view kServerKey = "mcp_servers.tamberlow-memory";
constexpr int kStartupTimeoutSec = 40;
// A notify setting that names the product within this many characters after
// the word is the product's own, not the user's.
constexpr std::size_t kNotifyWindow = 160;

constexpr std::string_view kMsgNotify = "codex: notify hook -> automatic capture after every turn";
constexpr std::string_view kMsgNotifyKept =
    "codex: existing notify kept \u2014 run `tamberlow-memory sync --agent=codex` to capture (or chain it yourself)";
constexpr std::string_view kMsgServer = "codex: MCP server registered in ~/.codex/config.toml";
constexpr std::string_view kMsgAgentsMd = "codex: memory block managed in this project's AGENTS.md";

// A high surrogate's \u escape followed by a low one's, in JSON text.
bool surrogate_pair_at(std::string_view j, std::size_t i, char32_t* cp) {
  if (i + 12 > j.size() || j.compare(i, 2, "\\u") != 0 || j.compare(i + 6, 2, "\\u") != 0) return false;
  const std::optional<unsigned> hi = base::hex4_value(j.substr(i + 2, 4));
  const std::optional<unsigned> lo = base::hex4_value(j.substr(i + 8, 4));
  if (!hi || !lo || *hi < 0xD800 || *hi > 0xDBFF || *lo < 0xDC00 || *lo > 0xDFFF) return false;
  *cp = static_cast<char32_t>(0x10000 + ((*hi - 0xD800) << 10) + (*lo - 0xDC00));
  return true;
}

// JSON(x) of a string is a TOML basic string too, except that TOML has no
// surrogate pairs: a character beyond U+FFFF becomes one \UXXXXXXXX escape.
std::string toml_string(std::string_view s) {
  const std::string j = base::dump_spaced(Json(std::string(s)), base::NonAscii::kEscape);
  std::string out;
  out.reserve(j.size());
  for (std::size_t i = 0; i < j.size();) {
    char32_t cp = 0;
    if (surrogate_pair_at(j, i, &cp)) {
      out += fmt::format("\\U{:08x}", static_cast<std::uint32_t>(cp));
      i += 12;
    } else if (j[i] == '\\') {
      out.append(j, i, 2);  // an escape is copied whole, so "\\\\u" is never read as one
      i += 2;
    } else {
      out.push_back(j[i++]);
    }
  }
  return out;
}

std::string toml_array(const std::vector<std::string>& items) {
  std::vector<std::string> parts;
  parts.reserve(items.size());
  for (const std::string& s : items) parts.push_back(toml_string(s));
  return "[" + base::join(parts, ", ") + "]";
}

bool has_foreign_notify(std::string_view existing) {
  const std::size_t at = existing.find("notify");
  if (at == std::string_view::npos) return false;
  const std::string after = base::cp_head(existing.substr(at + 6), kNotifyWindow);
  return after.find("tamberlow") == std::string::npos;
}

std::string codex_config_path() { return statedir::home_folder() + "/.codex/config.toml"; }

std::string working_dir() {
  std::string buf(4096, '\0');
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) throw HostFileError(fmt::format("cannot find the working directory: {}", std::strerror(errno)));
    buf.resize(buf.size() * 2);
  }
  return buf.c_str();
}

std::string exe_of(std::string_view self_cmd) { return base::strip_chars(base::strip(self_cmd), "\""); }

}  // namespace

std::string codex_block_body(std::string_view existing, std::string_view exe,
                             const std::vector<std::string>& mcp_args, std::string_view notify_sub, bool as_table) {
  std::vector<std::string> lines;
  if (!has_foreign_notify(existing)) {
    lines.push_back(fmt::format("notify = [{}, {}]", toml_string(exe), toml_string(notify_sub)));
  }
  std::string key_prefix = std::string(kServerKey) + ".";
  if (as_table) {
    lines.push_back(fmt::format("[{}]", kServerKey));
    key_prefix.clear();
  }
  lines.push_back(fmt::format("{}command = {}", key_prefix, toml_string(exe)));
  if (!mcp_args.empty()) lines.push_back(fmt::format("{}args = {}", key_prefix, toml_array(mcp_args)));
  lines.push_back(fmt::format("{}startup_timeout_sec = {}", key_prefix, kStartupTimeoutSec));
  return base::join(lines, "\n");
}

std::vector<std::string> wire(std::string_view agent, std::string_view self_cmd,
                              const std::vector<std::string>& mcp_args, std::string_view notify_sub) {
  const std::string exe = exe_of(self_cmd);
  std::vector<std::string> messages;
  if (agent == kCodex) {
    const std::string path = codex_config_path();
    // Unreadable reads as empty here; the write below then refuses the file.
    std::optional<std::string> text = internal::read_text(path, true);
    const std::string existing = strip_toml_block(text.value_or(""));
    const std::string body = codex_block_body(existing, exe, mcp_args, notify_sub);
    messages.emplace_back(has_foreign_notify(existing) ? kMsgNotifyKept : kMsgNotify);
    // A configuration with an [mcp_servers] header of its own cannot take
    // the dotted keys at its head: the table form goes in front of a table.
    write_toml_block(path, body, true, codex_block_body(existing, exe, mcp_args, notify_sub, /*as_table=*/true));
    messages.emplace_back(kMsgServer);
    messages.emplace_back(kMsgAgentsMd);
  }
  set_flag(agent, "wired", "1");
  (void)refresh_inject(agent, working_dir());
  return messages;
}

void unwire(std::string_view agent) {
  if (agent != kCodex) return;
  remove_toml_block(codex_config_path());
  remove_md_block(working_dir() + "/AGENTS.md");
}

bool installed(std::string_view agent) {
  if (agent == kCodex) return base::is_dir(statedir::home_folder() + "/.codex");
  if (agent == kClaude) return base::is_dir(statedir::home_folder() + "/.claude");
  throw std::invalid_argument(fmt::format("unknown agent: {}", agent));
}

}  // namespace tamberlow::host_wiring
