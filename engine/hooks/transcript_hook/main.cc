// The capture hook program. Its logic lives in the transcript_hook_core
// library; this file only decides, before any other set-up, whether to run,
// and sends what it would say on standard error to the hooks' log.
#include "engine/base/process.h"
#include "engine/hooks/prompt_hook/hook_log.h"
#include "engine/hooks/prompt_hook/hook_switches.h"
#include "engine/hooks/transcript_hook/transcript_hook.h"

int main() {
  // Skipping leaves standard input unread and touches nothing.
  if (tamberlow::hook_switches::skip_memory()) return 0;
  tamberlow::hook_log::take_log_lines(tamberlow::transcript_hook::HOOK_NAME);
  // A daemon that hangs up mid-request must not kill the hook.
  tamberlow::base::ignore_sigpipe();
  return tamberlow::transcript_hook::main_program();
}
