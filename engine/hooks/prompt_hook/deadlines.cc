/*
 * Pairs each of the hook's two waits with its own environment variable and runs both through one
 * shared clamp.
 */
#include "engine/hooks/prompt_hook/deadlines.h"

#include "engine/base/env.h"
#include "engine/hooks/prompt_hook/hook_switches.h"
#include "engine/hooks/prompt_hook/prompt_hook.h"

namespace tamberlow::prompt_hook {

double stretched_deadline(const char* var, double product_sec) {
  return base::stretched_seconds(var, product_sec, STRETCHED_DEADLINE_CAP_SEC);
}

double input_deadline_sec() { return stretched_deadline(INPUT_DEADLINE_VAR, hook_switches::STDIN_DEADLINE_SEC); }

// With RETRIEVE_TIMEOUT at 2.0, a setting of "30" gives 30, "61" gives 60 and "0.5" leaves 2.
double exchange_deadline_sec() { return stretched_deadline(EXCHANGE_DEADLINE_VAR, RETRIEVE_TIMEOUT); }

}  // namespace tamberlow::prompt_hook
