// The launch sequence's calls into other subsystems that need something
// arranged around them: the settings record bound as arguments, a thread
// joined, the launcher's flags and hooks, the engine body of admin mode. The
// launch steps call everything else directly.
#pragma once

#include <string>

#include "common/json.h"
#include "settings/settings.h"

// GGUF analysis of one file (the program ends after it).
void call_analyze_gguf(const std::string &filename);

// The graphical launcher: true when it ran and filled the settings record;
// false with the reason when it cannot start at all. When its file dialog
// picks a settings file, open_settings_file loads what model_param names.
bool call_run_launcher(std::string &reason, void (*open_settings_file)());

// Admin mode: the supervising loop over engine processes.
void call_admin_supervisor(const Settings &default_args);

// GPU discovery and layer fitting for the settings record.
void call_auto_set_backend_cli(); // a GPU backend whose engine library is present, if any
long long call_rpc_memory(); // asks the workers of the rpc setting; their free memory
int call_fit_gpu_layers(); // reads the model files, then the layer count for the settings

