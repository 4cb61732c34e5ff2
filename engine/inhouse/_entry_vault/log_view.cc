// The rendered view of an entries log, made from the members of its lines
// that decide what the view shows, without parsing them whole.
#include "engine/base/json_scan.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"
#include "engine/inhouse/_entry_vault/internal.h"

#include <optional>
#include <unordered_map>
#include <vector>

namespace tamberlow::entry_vault {

namespace {

using internal::for_each_line;

// The members of a log line that decide what the view shows; of a repeated
// key the last, as a parsed record keeps it.
struct ViewMembers {
  std::optional<base::JsonSpan> id, fields, text, valid_to, supersedes, invalidate, pin, salience, feedback;
};

ViewMembers view_members(const base::JsonSpan& obj) {
  ViewMembers m;
  base::json_members(obj, [&](std::string_view key, const base::JsonSpan& value) {
    if (key == "id") m.id = value;
    else if (key == internal::kSetKey) m.fields = value;
    else if (key == "text") m.text = value;
    else if (key == "valid_to") m.valid_to = value;
    else if (key == "supersedes") m.supersedes = value;
    else if (key == internal::kInvalidateKey) m.invalidate = value;
    else if (key == internal::kPinKey) m.pin = value;
    else if (key == internal::kSalienceKey) m.salience = value;
    else if (key == internal::kFeedbackKey) m.feedback = value;
  });
  return m;
}

// A non-empty text value (what text_at accepts), decoded.
std::optional<std::string> span_text(const std::optional<base::JsonSpan>& v) {
  if (!v || v->kind != base::JsonKind::kString || v->text.size() <= 2) return std::nullopt;
  return base::json_string(*v);
}

bool span_truthy(const std::optional<base::JsonSpan>& v) { return v && base::truthy(base::json_value(*v)); }

}  // namespace

std::string render_log_view(const std::string& jp) {
  // Folder's rules, kept to the text and the retirement of each version.
  struct Version {
    std::string id;
    std::optional<Json> text;
    bool retired = false;
  };
  std::vector<Version> versions;
  std::unordered_map<std::string, std::size_t> latest;
  auto latest_of = [&](const std::string& id) -> Version* {
    auto it = latest.find(id);
    return it == latest.end() ? nullptr : &versions[it->second];
  };
  auto retire = [&](const base::JsonSpan& target, const std::string& by) {
    if (target.kind != base::JsonKind::kString) return;
    const std::string t = base::json_string(target);
    if (t == by) return;
    if (Version* v = latest_of(t)) v->retired = true;
  };

  if (auto data = internal::read_lines_if_exists(jp)) {
    for_each_line(*data, [&](std::string_view line) {
      const std::optional<base::JsonSpan> root = base::json_root(line);
      if (!root || root->kind != base::JsonKind::kObject) return;
      const ViewMembers m = view_members(*root);
      const std::optional<std::string> id = span_text(m.id);
      const bool field_record = m.fields && m.fields->kind == base::JsonKind::kObject && !m.text;
      if (id && !field_record) {
        if (m.supersedes && m.supersedes->kind == base::JsonKind::kArray) {
          base::json_elements(*m.supersedes, [&](const base::JsonSpan& t) { retire(t, *id); });
        } else if (m.supersedes) {
          retire(*m.supersedes, *id);
        }
        Version v{*id, std::nullopt, span_truthy(m.valid_to)};
        if (m.text) v.text = base::json_value(*m.text);
        latest[*id] = versions.size();
        versions.push_back(std::move(v));
      } else if (const std::optional<std::string> target = span_text(m.invalidate)) {
        if (Version* v = latest_of(*target)) v->retired = true;
      } else if (span_text(m.pin) || span_text(m.salience) || span_text(m.feedback)) {
        // pins, salience and verdicts show nowhere in the view
      } else if (id) {
        Version* v = latest_of(*id);
        if (v == nullptr) return;
        base::json_members(*m.fields, [&](std::string_view key, const base::JsonSpan& value) {
          if (key == "text") v->text = base::json_value(value);
          if (key == "valid_to") v->retired = base::truthy(base::json_value(value));
        });
      }
    });
  }

  Records current;
  for (std::size_t i = 0; i < versions.size(); ++i) {
    const Version& v = versions[i];
    if (v.retired || latest[v.id] != i) continue;
    auto e = std::make_shared<Json>(Json::object());
    (*e)["id"] = v.id;
    if (v.text) (*e)["text"] = *v.text;
    current.push_back(std::move(e));
  }
  return render_view(current);
}

}  // namespace tamberlow::entry_vault
