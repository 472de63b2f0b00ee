// What every engine's load step shares: llama.cpp and its compute backends
// started once per process from this library's folder (with llama.cpp's log
// routed through engine_log), and the test for a record's text fields.
#pragma once

#include <string>

// A record text that is set: not null and not empty.
bool text_set(const char *s);

// The folder holding this library (and the llama.cpp libraries beside it), with a trailing slash.
std::string library_dir();

// Loads the CPU backend variants from the library folder and starts llama.cpp; once per process.
void init_backends();
