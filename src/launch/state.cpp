/*
 * Defines the launch sequence's two process-wide values with their starting states.
 */
#include "launch/state.h"

bool using_gui_launcher = false;
pid_t obx_instance = -1;
