// The recall_daemon program: `recall_daemon <socket-path>` (or
// TAMBERLOW_MEMORY_SOCK).
#include "engine/hooks/recall_daemon/daemon/server.h"

int main(int argc, char** argv) { tamberlow::recall_daemon::daemon_main(argc, argv); }
