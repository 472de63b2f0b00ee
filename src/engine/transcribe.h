// The transcription engine: loading its model through the engine library, and
// turning a transcription request into the library call.
#pragma once

#include <string>

#include "common/json.h"

// Loads the transcription model; true when the library loaded it.
bool load_whisper_model(const std::string &model);

// The start-up load from the whispermodel setting: a missing model is skipped
// or ends the start, a failed load ends the start (exit 3).
void start_transcription_engine();

// Runs a transcription request ({"audio_data": base64 audio or a data URL,
// "prompt", "langcode" or "language", "suppress_non_speech"}). Returns the
// text, or empty text when the engine failed. The caller holds the busy lock.
std::string whisper_generate(const json &genparams);
