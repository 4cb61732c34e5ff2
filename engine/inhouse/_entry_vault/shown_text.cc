/*
 * Cuts overlong entry texts for display, with one helper that builds the marker for both forms.
 * shown_text gives a single line, while cut_entry and cut_entries give records, whose text keeps
 * its line breaks.
 */
#include "engine/inhouse/_entry_vault/shown_text.h"

#include "engine/base/text.h"

namespace tamberlow::entry_vault {

namespace {

// The trimmed text of an entry shown cut when longer than SHOWN_TEXT_CHARS
// code points (`length` of them).
std::string shown(std::string text, std::size_t length, const Json& entry) {
  if (length <= SHOWN_TEXT_CHARS) return text;
  // The cut may fall just after a space, which would double the one that opens the marker.
  std::string out = base::rstrip(base::cp_head(text, SHOWN_TEXT_CHARS));
  out += " \u2026 [cut: " + std::to_string(SHOWN_TEXT_CHARS) + " of " + std::to_string(length) + " characters";
  const std::string id = base::field_text(entry, "id");
  if (!id.empty()) out += "; get " + id + " for the whole text";
  return out + "]";
}

}  // namespace

std::string shown_text(const Json& entry) {
  std::string text = base::strip(base::field_text(entry, "text"));
  const std::size_t length = base::cp_len(text);
  return base::one_line(shown(std::move(text), length, entry));
}

std::optional<Json> cut_entry(const Json& entry) {
  const Json* text = base::find(entry, "text");
  // Bytes bound code points from above: most texts need no count.
  if (text == nullptr || !text->is_string() || text->get_ref<const std::string&>().size() <= SHOWN_TEXT_CHARS) {
    return std::nullopt;
  }
  std::string trimmed = base::strip(text->get_ref<const std::string&>());
  const std::size_t length = base::cp_len(trimmed);
  // 600 two-byte characters are 1,200 bytes and get past the size test, yet are shown whole.
  if (length <= SHOWN_TEXT_CHARS) return std::nullopt;
  Json out = entry;
  out["text"] = shown(std::move(trimmed), length, entry);
  out[std::string(TEXT_CHARS_KEY)] = length;
  return out;
}

void cut_entries(Json& entries) {
  if (!entries.is_array()) return;
  for (Json& e : entries) {
    // Meant for uncut entries: a head with its marker can itself pass the limit, and a second run
    // would cut it again and record the shortened length.
    if (std::optional<Json> cut = cut_entry(e)) e = std::move(*cut);
  }
}

}  // namespace tamberlow::entry_vault
