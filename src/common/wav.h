// The WAV container of 16-bit PCM audio: reading a file's samples and length,
// and writing samples as a WAV file or as the bare bytes of its data chunk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Interleaved 16-bit samples at a rate.
struct PcmAudio {
    int rate = 0;
    int channels = 1;
    std::vector<int16_t> samples; // frames * channels values
    size_t frames() const { return channels > 0 ? samples.size() / (size_t)channels : 0; }
};

// The samples of a 16-bit PCM WAV file; nothing for another kind of file or
// encoding. A data chunk that runs past the end of the bytes is taken as far
// as it goes.
std::optional<PcmAudio> wav_to_pcm(std::string_view bytes);

// The length in seconds of a WAV file of integer or floating-point samples of
// any size, from its header and the data present; nothing when the bytes are
// no such file.
std::optional<double> wav_seconds(std::string_view bytes);

// A canonical WAV file (44-byte header) of the audio.
std::string pcm_to_wav(const PcmAudio &audio);

// The samples as raw 16-bit little-endian bytes (a WAV file's data chunk).
std::string pcm_to_le16(const PcmAudio &audio);
