// The recall daemon's engine library: configuration constants, text
// patterns, runtime switches, shared predicates and the MemoryEngine facade.
#pragma once

#include "engine/hooks/recall_daemon/config.h"
#include "engine/hooks/recall_daemon/memory_engine.h"
#include "engine/hooks/recall_daemon/patterns.h"
#include "engine/hooks/recall_daemon/predicates.h"
#include "engine/hooks/recall_daemon/switches.h"
