// The answer of the speech routes: the file format a request asks for in
// "response_format" (OpenAI's names) and the speed it asks for in "speed".
#pragma once

#include <string>
#include <vector>

#include "common/json.h"
#include "common/wav.h"

// One answer format.
struct SpeechFormat {
    const char *name;         // as "response_format" names it
    const char *content_type; // of the answer
    const char *file_name;    // offered in Content-Disposition
    std::string (*encode)(const PcmAudio &audio);
};

// wav (the default), mp3, flac, opus (Ogg Opus) and pcm (raw 16-bit
// little-endian samples at the model's rate, 24 kHz mono), in that order.
const std::vector<SpeechFormat> &speech_formats();

// The format a request names ("wav" when it names none); null for a name
// outside the list.
const SpeechFormat *speech_format_of(const json &request);

// The playback speed a request asks for: "speed" as a number (or numeric
// text), clamped to 0.25..4; 1 when absent or not a number.
double speech_speed_of(const json &request);

// The audio played `speed` times as fast: its samples resampled (linear
// interpolation) to 1/speed as many, at the same rate, so the pitch moves
// with the speed.
PcmAudio change_speed(const PcmAudio &audio, double speed);

// The speech engine's WAV file as the answer's bytes in `format` at `speed`.
// The engine's own bytes when that is a WAV at speed 1, nothing for no audio;
// throws std::runtime_error when the WAV cannot be read or encoded.
std::string speech_answer_bytes(const std::string &wav, const SpeechFormat &format, double speed);
