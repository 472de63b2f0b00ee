// Audio files to samples: WAV (any rate, channel count and sample format),
// MP3 and FLAC, decoded in memory, mixed down to mono and resampled to the
// rate the caller names. Bounded: a file that decodes to more than the given
// number of seconds is refused without holding more than that.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct DecodedAudio {
    std::vector<float> samples; // mono, at the requested rate
    std::string error;          // empty on success
};

DecodedAudio decode_audio_file(std::string_view bytes, int sample_rate, double max_seconds);
