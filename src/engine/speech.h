// The speech synthesis engine: loading its models through the engine library.
#pragma once

#include <string>

// Loads the text-to-codes model and the codes-to-speech model; true when the
// library loaded them.
bool load_tts_model(const std::string &ttc, const std::string &cts);
