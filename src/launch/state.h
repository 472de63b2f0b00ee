// Process-wide values of the launch sequence. The shared map global_memory
// itself is in common/global_memory.h, where the server and the tunnel reach it.
#pragma once

#include <sys/types.h>

#include "common/global_memory.h"

extern bool using_gui_launcher; // the launcher window was used for this start
extern pid_t obx_instance;      // the engine process in admin mode; -1 when there is none

// The shared story switch, the save data store, the pages, the preloaded story,
// TLS validity and the horde limits are the HTTP layer's (server/server_state.h).
