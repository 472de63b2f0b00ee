// WAV files: a walk over the RIFF chunks to the format and the data, and the
// canonical 44-byte header for writing.
#include "common/wav.h"

#include <algorithm>

namespace {

// Reads n bytes, at most 4, lowest first; the caller must have checked that they exist. The cast
// through uint8_t stops a byte such as 0xac from being sign-extended. The bytes 44 ac 00 00 give
// 44100.
uint32_t le(std::string_view b, size_t at, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; i++) v |= (uint32_t)(uint8_t)b[at + (size_t)i] << (8 * i);
    return v;
}

struct WavLayout {
    int format = 0;     // 1 integer PCM, 3 floating point
    int channels = 0;
    int rate = 0;
    int bits = 0;
    size_t data_at = 0;
    size_t data_size = 0; // bytes present, never past the end
};

// Walks the chunks until the data chunk, skipping those it does not know. The size stored in the
// RIFF header is not consulted; the bytes present set the limit.
std::optional<WavLayout> layout_of(std::string_view b) {
    if (b.size() < 12 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WAVE") return std::nullopt;
    WavLayout w;
    bool have_fmt = false;
    // The first chunk follows "RIFF", a four-byte size and "WAVE".
    size_t at = 12;
    while (at + 8 <= b.size()) {
        const std::string_view id = b.substr(at, 4);
        const size_t size = le(b, at + 4, 4);
        const size_t body = at + 8;
        if (id == "fmt " && size >= 16 && body + 16 <= b.size()) {
            w.format = (int)le(b, body, 2);
            w.channels = (int)le(b, body + 2, 2);
            w.rate = (int)le(b, body + 4, 4);
            w.bits = (int)le(b, body + 14, 2);
            // WAVE_FORMAT_EXTENSIBLE names its real format in the first two
            // bytes of the sub-format GUID.
            if (w.format == 0xFFFE && size >= 40 && body + 26 <= b.size()) w.format = (int)le(b, body + 24, 2);
            have_fmt = true;
        } else if (id == "data") {
            // The format has to come before the data, because the walk ends at the data chunk.
            if (!have_fmt) return std::nullopt;
            w.data_at = body;
            // The declared size may exceed what is there, as in a file cut short, so it is held to
            // the bytes that remain.
            w.data_size = std::min(size, b.size() - body);
            break;
        }
        // A chunk at 12 with size 5 has its body at 20 and the next chunk at 26, not 25.
        at = body + size + (size & 1); // chunks are padded to even sizes
    }
    // A data_at of 0 means that no data chunk was found, as a body cannot start before byte 20.
    // The checks on channels, rate and bits also keep the divisors used by the callers above zero.
    if (!have_fmt || w.data_at == 0 || (w.format != 1 && w.format != 3) || w.channels < 1 || w.rate < 1 ||
        w.bits < 8 || w.bits % 8)
        return std::nullopt;
    return w;
}

} // namespace

std::optional<PcmAudio> wav_to_pcm(std::string_view bytes) {
    const auto w = layout_of(bytes);
    if (!w || w->format != 1 || w->bits != 16) return std::nullopt;
    PcmAudio a;
    a.rate = w->rate;
    a.channels = w->channels;
    const size_t frame_bytes = 2 * (size_t)w->channels;
    // Only whole frames are kept. With 10 data bytes in stereo, 10 / 4 gives 2 frames and so 4
    // samples, and the last 2 bytes are dropped.
    a.samples.resize(w->data_size / frame_bytes * (size_t)w->channels);
    for (size_t i = 0; i < a.samples.size(); i++) a.samples[i] = (int16_t)le(bytes, w->data_at + 2 * i, 2);
    return a;
}

std::optional<double> wav_seconds(std::string_view bytes) {
    const auto w = layout_of(bytes);
    if (!w) return std::nullopt;
    const size_t frame_bytes = (size_t)w->bits / 8 * (size_t)w->channels;
    // The integer division counts whole frames before the rate turns them into seconds: 176400
    // bytes of 16-bit stereo are 44100 frames, which at 44100 Hz last 1 second.
    return double(w->data_size / frame_bytes) / w->rate;
}

std::string pcm_to_le16(const PcmAudio &audio) {
    std::string out(audio.samples.size() * 2, '\0');
    for (size_t i = 0; i < audio.samples.size(); i++) {
        // Working on the unsigned value and writing byte by byte gives the same output whatever
        // the host's byte order; -2 is written as fe ff.
        const uint16_t u = (uint16_t)audio.samples[i];
        out[2 * i] = (char)(u & 0xff);
        out[2 * i + 1] = (char)(u >> 8);
    }
    return out;
}

std::string pcm_to_wav(const PcmAudio &audio) {
    std::string w;
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; i++) w += (char)((v >> (8 * i)) & 0xff);
    };
    auto u16 = [&](uint32_t v) {
        w += (char)(v & 0xff);
        w += (char)((v >> 8) & 0xff);
    };
    const uint32_t data_bytes = (uint32_t)(audio.samples.size() * 2);
    const uint32_t block = 2 * (uint32_t)audio.channels;
    w.reserve(44 + data_bytes);
    w += "RIFF";
    // The RIFF size leaves out its own tag and size field: 44 - 8 = 36 header bytes plus the data.
    u32(36 + data_bytes);
    w += "WAVEfmt ";
    u32(16);
    u16(1); // PCM
    u16((uint32_t)audio.channels);
    u32((uint32_t)audio.rate);
    // Bytes per second, then bytes per frame: 44100 Hz stereo gives 176400 and 4.
    u32((uint32_t)audio.rate * block);
    u16(block);
    u16(16);
    w += "data";
    u32(data_bytes);
    // 16-bit samples always fill an even number of bytes, so the data chunk needs no padding byte.
    return w + pcm_to_le16(audio);
}
