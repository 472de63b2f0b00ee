// The compressed formats of speech answers, one function per format, each on
// Debian's library for it: MP3 (LAME), FLAC (libFLAC) and Opus in an Ogg
// container (libopusenc over libopus and libogg). WAV and raw PCM are the
// container's own (common/wav.h).
#pragma once

#include <string>

#include "common/wav.h"

// Each takes mono or stereo audio at any rate the format allows and returns
// the whole file; it throws std::runtime_error when the library refuses.

// MPEG audio layer III, constant 64 kbit/s per channel, with LAME's
// information frame first (the exact length, for gapless decoders).
std::string encode_mp3(const PcmAudio &audio);

// FLAC at compression level 5, its STREAMINFO filled in (length and MD5).
std::string encode_flac(const PcmAudio &audio);

// Opus in Ogg (RFC 7845); the encoder resamples to 48 kHz itself.
std::string encode_opus(const PcmAudio &audio);
