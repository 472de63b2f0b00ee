// The transcription engine: loading its model through the engine library.
#pragma once

#include <string>

// Loads the transcription model; true when the library loaded it.
bool load_whisper_model(const std::string &model);
