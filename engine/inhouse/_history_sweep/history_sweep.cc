#include "engine/inhouse/_history_sweep/history_sweep.h"

#include "engine/base/regex.h"

namespace tamberlow::history_sweep {

std::string _model_from_text(std::string_view text) {
  // A model id is a plain token (letters, digits, dots, dashes, slashes,
  // colons, at-signs); anything else in the value is not an id.
  static const base::Regex kModel(R"re("model"\s*:\s*"([A-Za-z0-9][A-Za-z0-9._:/@+-]{0,127})")re");
  std::string found;
  for (const auto& m : kModel.find_all(text)) found = m.str(1);
  return found;
}

}  // namespace tamberlow::history_sweep
