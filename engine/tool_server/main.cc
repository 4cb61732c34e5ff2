// The tool server program: the memory's tools for a coding-agent host, over
// standard input and output. Its logic lives in tool_server_lib.
#include "engine/tool_server/protocol.h"

int main() { return tamberlow::tool_server::main_program(); }
