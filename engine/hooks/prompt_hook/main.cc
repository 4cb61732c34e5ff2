// The prompt hook program. Its whole logic lives in the prompt_hook_core
// library; this file only decides, before any other set-up, whether to run,
// and sends what it would say on standard error to the hooks' log.
#include "engine/hooks/prompt_hook/hook_log.h"
#include "engine/hooks/prompt_hook/hook_switches.h"
#include "engine/hooks/prompt_hook/prompt_hook.h"

int main() {
  // Skipping leaves standard input unread and touches nothing.
  if (tamberlow::hook_switches::skip_memory()) return 0;
  tamberlow::hook_log::take_log_lines(tamberlow::prompt_hook::HOOK_NAME);
  return tamberlow::prompt_hook::main_program();
}
