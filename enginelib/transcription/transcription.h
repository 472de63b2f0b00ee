// The transcription engine: a whisper.cpp model of its own, fed audio files
// that arrive base64-encoded. One job at a time (the export shell serialises).
#pragma once

#include <cstdint>

#include "engine/records.h"

bool load_transcription(const whisper_load_model_inputs &in);
// The text; status 0 when it failed or an abort ended it (after the
// encoding or decoding step that runs).
whisper_generation_outputs run_transcription(const whisper_generation_inputs &in);
// The language, audio length and segment times of the last successful
// transcription as JSON text (records.h, whisper_last_segments); "{}" when
// the last one failed or none ran. Valid until the next transcription.
const char *last_transcription_segments();
// Transcriptions finished since the start.
int32_t transcription_count();
