// The launch sequence: the early decisions of the program and the engine
// process body that loads the models and hands over to the server.
#pragma once

#include "launch/state.h"
#include "settings/settings.h"

namespace obx {
// The program's body after the command line is parsed: version, one-off tools,
// settings files, the launcher, then the engine process (or admin mode).
// default_args is the parse of an empty command line. Returns the exit status.
int main(Settings launch_args, const Settings &default_args);
} // namespace obx

// The engine process body: prepares the settings, binds the engine library,
// loads the models and the pages, reports the modules, and runs a direct mode
// (then returns) or the HTTP server (which does not return).
void obx_main_process(const Settings &launch_args, GlobalMemory *g_memory = nullptr, bool gui_launcher = false);

// A one-shot prompt run that prints only the answer: a model is given, prompt
// is set, neither cli nor benchmark is, and debugmode is below 1.
bool is_silent_prompt_run(const Settings &s);

// The demo model a serving run uses when it names no model: `demo` (the value
// run.sh puts in OMBREL_DEMO_MODEL) unless it is empty, the launcher was asked
// for, a model or --nomodel was given, or the run is --version, --config,
// --admin or a one-off tool. Empty when none applies.
std::string demo_model_for(const Settings &s, const char *demo);

// Copies debugmode and quiet of the settings record into the console printer.
void sync_console_levels();
