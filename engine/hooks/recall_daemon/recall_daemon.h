// The recall daemon's engine library: configuration constants, text
// patterns, runtime switches, shared predicates and the MemoryEngine facade.
#pragma once

#include "engine/hooks/recall_daemon/common/config.h"
#include "engine/hooks/recall_daemon/common/patterns.h"
#include "engine/hooks/recall_daemon/common/predicates.h"
#include "engine/hooks/recall_daemon/common/switches.h"
#include "engine/hooks/recall_daemon/memory_engine.h"
