#include "engine/base/json_text.h"
#include "engine/base/text.h"
#include "engine/hooks/_host_wiring/host_file.h"
#include "engine/hooks/_host_wiring/host_wiring.h"

#include <fmt/format.h>

namespace tamberlow::host_wiring {

namespace {

constexpr int kIndent = 2;

// One member or element per line, "," ending every line but a container's
// last, ": " after keys, empty containers as "{}" and "[]"; scalars exactly
// as the spaced one-line form writes them (non-ASCII escaped).
void append_pretty(std::string& out, const Json& v, int depth) {
  const bool obj = v.is_object();
  if (!(obj || v.is_array())) {
    out += base::dump_spaced(v, base::NonAscii::kEscape);
    return;
  }
  if (v.empty()) {
    out += obj ? "{}" : "[]";
    return;
  }
  const std::string inner(static_cast<std::size_t>((depth + 1) * kIndent), ' ');
  out += obj ? "{\n" : "[\n";
  bool first = true;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!first) out += ",\n";
    first = false;
    out += inner;
    if (obj) {
      out += base::dump_spaced(Json(it.key()), base::NonAscii::kEscape);
      out += ": ";
    }
    append_pretty(out, it.value(), depth + 1);
  }
  out += "\n";
  out += std::string(static_cast<std::size_t>(depth * kIndent), ' ');
  out += obj ? "}" : "]";
}

}  // namespace

void _edit_json(const std::string& path, const std::function<void(Json&)>& mutate) {
  internal::rewrite_file(
      path,
      [&](const internal::FileRead& r) -> std::optional<std::string> {
        Json value = Json::object();
        if (!r.missing()) {
          if (!r.bytes) throw HostFileError(fmt::format("cannot read {}: {}", path, r.error));
          if (!base::is_valid_utf8(*r.bytes)) throw HostFileError(fmt::format("{} is not valid UTF-8 text", path));
          // A file the user broke by hand is theirs to mend; replacing it
          // with what mutate builds from nothing would drop every setting.
          std::optional<Json> parsed = base::parse_json(*r.bytes);
          if (!parsed) throw HostFileError(fmt::format("{} is not valid JSON; left as it is", path));
          value = std::move(*parsed);
        }
        mutate(value);
        std::string out;
        append_pretty(out, value, 0);
        out += "\n";
        return out;
      },
      true);
}

}  // namespace tamberlow::host_wiring
