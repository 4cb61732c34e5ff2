#include "engine/hooks/prompt_hook/deadlines.h"

#include "engine/base/value.h"
#include "engine/hooks/prompt_hook/hook_switches.h"
#include "engine/hooks/prompt_hook/prompt_hook.h"

#include <algorithm>
#include <cstdlib>

namespace tamberlow::prompt_hook {

double stretched_deadline(const char* var, double product_sec) {
  const char* text = std::getenv(var);
  if (text == nullptr) return product_sec;
  const std::optional<double> asked = base::parse_real(text);
  if (!asked || *asked <= product_sec) return product_sec;
  return std::min(*asked, std::max(product_sec, STRETCHED_DEADLINE_CAP_SEC));
}

double input_deadline_sec() { return stretched_deadline(INPUT_DEADLINE_VAR, hook_switches::STDIN_DEADLINE_SEC); }

double exchange_deadline_sec() { return stretched_deadline(EXCHANGE_DEADLINE_VAR, RETRIEVE_TIMEOUT); }

}  // namespace tamberlow::prompt_hook
