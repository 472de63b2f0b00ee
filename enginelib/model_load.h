// Loading the text model (and its draft model and LoRA adapter) from a load record.
#pragma once

#include <string>

#include "engine/records.h"

bool load_text_model(const load_model_inputs &in);

// A record text that is set: not null and not empty.
bool text_set(const char *s);

// The folder holding this library (and the llama.cpp libraries beside it), with a trailing slash.
std::string library_dir();

// Loads the CPU backend variants from the library folder and starts llama.cpp; once per process.
void init_backends();
