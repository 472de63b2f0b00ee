// Audio file decoding through miniaudio (vendored in the llama.cpp source),
// compiled here with its decoders only and every function file-local: the
// reader of the transcription engine and of the projector's audio input.
#include "common/audio_file.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

#define MINIAUDIO_IMPLEMENTATION
#define MA_NO_DEVICE_IO
#define MA_NO_THREADING
#define MA_NO_ENCODING
#define MA_NO_GENERATION
#define MA_NO_RESOURCE_MANAGER
#define MA_NO_NODE_GRAPH
#define MA_NO_ENGINE
#define MA_API static
// The one global miniaudio does not mark with MA_API; the multimodal library
// (linked into the same engine library) has its own copy of it.
#define ma_atomic_global_lock obx_ma_atomic_global_lock
#include "miniaudio/miniaudio.h"

DecodedAudio decode_audio_file(std::string_view bytes, int sample_rate, double max_seconds) {
    DecodedAudio out;
    if (bytes.empty()) {
        out.error = "the audio is empty";
        return out;
    }
    ma_decoder_config config = ma_decoder_config_init(ma_format_f32, 1, (ma_uint32)sample_rate);
    // Speech is mostly resampled down (44.1 or 48 kHz to 16 kHz): the steepest
    // low-pass the linear resampler has keeps the upper band from folding back.
    config.resampling.linear.lpfOrder = MA_MAX_FILTER_ORDER;
    ma_decoder decoder;
    if (ma_decoder_init_memory(bytes.data(), bytes.size(), &config, &decoder) != MA_SUCCESS) {
        out.error = "the audio is not in a format this server reads (WAV, MP3 or FLAC)";
        return out;
    }
    // The length a header claims is not trusted: read in blocks up to the limit.
    const uint64_t limit = (uint64_t)(max_seconds * sample_rate);
    const ma_uint64 block = (ma_uint64)sample_rate * 10;
    for (;;) {
        const size_t have = out.samples.size();
        if (have > limit) break;
        out.samples.resize(have + block);
        ma_uint64 got = 0;
        const ma_result r = ma_decoder_read_pcm_frames(&decoder, out.samples.data() + have, block, &got);
        out.samples.resize(have + got);
        if (got == 0 || r != MA_SUCCESS) break;
    }
    ma_decoder_uninit(&decoder);
    if (out.samples.size() > limit) {
        out.samples.clear();
        out.samples.shrink_to_fit();
        char buf[128];
        snprintf(buf, sizeof buf, "the audio is longer than the limit of %.0f minutes", max_seconds / 60);
        out.error = buf;
    } else if (out.samples.empty()) {
        out.error = "the audio holds no samples";
    }
    // A float WAV may carry NaN or infinities; they would poison every frame.
    for (float &x : out.samples)
        if (!std::isfinite(x)) x = 0.0f;
    return out;
}
