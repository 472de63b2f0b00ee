// Information endpoints: what the server is, what it has loaded, how it is doing.
#pragma once

#include "common/json.h"

// The capability object (also printed by the launch sequence).
json get_capabilities();

// The performance counters of "/api/extra/perf" (also refreshes totalgens).
json get_perf();
