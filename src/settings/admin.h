// Admin mode: the supervising process runs the engine process body in a child
// process and replaces that child whenever a reload is asked for through the
// shared map (its "restart_target").
#pragma once

#include "common/global_memory.h"
#include "settings/settings.h"

// The engine process body, run in each child with the record it is started with.
using EngineBody = void (*)(const Settings &record, GlobalMemory *memory);

// Runs until the engine process ends while no reload is being tried, or the
// supervisor is interrupted. `global_memory` must be the shared map.
void run_admin_supervisor(const Settings &default_args, EngineBody engine_body);
