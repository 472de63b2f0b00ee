// The speech synthesis engine: loading its two models through the engine
// library, and turning a speech request into one library call.
#pragma once

#include <array>
#include <optional>
#include <string>

#include "common/json.h"

// The built-in voices; a voice's number is its position from 1.
inline constexpr std::array<const char *, 5> tts_builtin_voices = {"nilu", "cheery", "sleepy", "shouty", "chatty"};

// Loads the text-to-codes model and the codes-to-speech model; true when the
// library loaded them.
bool load_tts_model(const std::string &ttc, const std::string &cts);

// The start-up load from the ttsmodel and ttswavtokenizer settings (nothing
// without both): missing files are skipped or end the start, a failed load
// ends the start (exit 3).
void start_speech_engine();

// Runs a speech request ("input" or "text", "voice" or "speaker_wav",
// "seed", "speaker_json"). Returns the base64 WAV, empty when the engine
// failed. The caller holds the busy lock.
std::string tts_generate(const json &genparams);

// A speaker profile ({"text": phrase, "words": [{"word", "duration",
// "codes"}]}) as {"phrase", "voice"}: the phrase with a closing full stop, and
// one line per word with its duration and codes. Nothing for an empty or
// malformed profile.
std::optional<json> tts_prepare_voice_json(const std::string &jsonstr);

// The voice seed of a voice name outside the built-in ones: 10000 to 99998.
long long simple_lcg_hash(const std::string &input_string);
