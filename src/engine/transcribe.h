// The transcription engine: loading its model through the engine library, and
// turning a transcription request into the library call.
#pragma once

#include <string>
#include <vector>

#include "common/json.h"

// Loads the transcription model; true when the library loaded it.
bool load_whisper_model(const std::string &model);

// The start-up load from the whispermodel setting: a missing model is skipped
// or ends the start, a failed load ends the start (exit 3).
void start_transcription_engine();

// One stretch of speech, in seconds from the start of the audio.
struct TranscriptSegment {
    double start = 0, end = 0;
    std::string text; // as the model wrote it (whisper starts words with a space)
};

// The result of a transcription: its text and timing.
struct Transcription {
    std::string text;                        // empty when the engine failed
    std::string language;                    // the spoken language ("english"); empty when unknown
    double duration = 0;                     // seconds of audio; 0 when unknown
    std::vector<TranscriptSegment> segments; // in order; none when the engine failed
};

// Runs a transcription request ({"audio_data": base64 audio or a data URL,
// "prompt", "langcode" or "language", "suppress_non_speech"}). The timing
// comes from the library's whisper_last_segments where it has that call;
// without it the whole text is one segment over the whole audio (its length
// read from a WAV file's header; 0 for other formats) and the language is the
// one the request named. The caller holds the busy lock.
Transcription whisper_generate(const json &genparams);
