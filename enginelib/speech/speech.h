// The speech engine: an OuteTTS speech-token model (a llama.cpp text model
// whose vocabulary holds the audio codes) writes audio codes word by word,
// and a WavTokenizer decoder turns the codes into spectra, which become
// 24 kHz mono 16-bit PCM. One job at a time (the export shell serialises).
#pragma once

#include <cstdint>

#include "engine/records.h"

bool load_tts(const tts_load_model_inputs &in);
// The WAV file, base64-encoded, or status 0 with the reason in `data`
// ("stopped on request" when an abort ended it, after the code being made).
tts_generation_outputs run_tts(const tts_generation_inputs &in);
int32_t tts_total_gens();
