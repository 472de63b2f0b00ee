// Transcription through the program's route against whisper_full called
// directly on the same model and threads (transcription_bench.cpp).
#pragma once

#include <string>

// Empty model: the bench-size fixture; empty audio: a clip spoken by espeak-ng.
// Prints its figures; 0 on success.
int transcription_bench(const std::string &whisper_model, const std::string &audio, int rounds);
