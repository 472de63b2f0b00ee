// The fixed parts of the ComfyUI interface: the node catalogue ("/object_info"),
// the system record ("/system_stats"), and the default workflow with the
// history entry of the fixed prompt id.
#pragma once

#include "common/json.h"

// The prompt id and image name of the one shared image that clients written
// for it still ask for: they give the latest image made.
inline constexpr const char *kComfyPromptId = "12345678-0000-0000-0000-000000000001";
inline constexpr const char *kComfyLegacyFilename = "lantheimg_00001_.png";

json comfy_object_info();
json comfy_system_stats();
// The default workflow: nodes "3" to "9", the sampler "3" and the save node "9".
json comfy_default_workflow();
// The history entry of the fixed prompt id: the default workflow, its output
// named kComfyLegacyFilename, and "completed" as given.
json comfy_legacy_history_entry(bool completed);
