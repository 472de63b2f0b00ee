// The speech answer: its format table, the speed request and the sample-rate
// change that serves it.
#include "server/speech_formats.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "common/values.h"
#include "server/audio_encoders.h"

namespace {

constexpr double kSlowest = 0.25, kFastest = 4.0;

} // namespace

const std::vector<SpeechFormat> &speech_formats() {
    // The table is static because speech_format_of returns pointers into it, which must outlive
    // the call.
    static const std::vector<SpeechFormat> t = {
        {"wav", "audio/wav", "output.wav", pcm_to_wav},
        {"mp3", "audio/mpeg", "output.mp3", encode_mp3},
        {"flac", "audio/flac", "output.flac", encode_flac},
        {"opus", "audio/ogg", "output.opus", encode_opus},
        {"pcm", "audio/pcm", "output.pcm", pcm_to_le16},
    };
    return t;
}

const SpeechFormat *speech_format_of(const json &request) {
    const json *v = request_value(request, "response_format");
    const std::string name = v ? text_or_json(*v) : "wav";
    for (const SpeechFormat &f : speech_formats())
        if (name == f.name) return &f;
    return nullptr;
}

double speech_speed_of(const json &request) {
    const json *v = request_value(request, "speed");
    double speed = 1;
    // NaN and infinities are turned away before the clamp, which would let NaN through; they give
    // speed 1.
    if (!v || !to_real(*v, speed) || !std::isfinite(speed)) return 1;
    return std::clamp(speed, kSlowest, kFastest);
}

PcmAudio change_speed(const PcmAudio &audio, double speed) {
    const size_t frames = audio.frames(), ch = (size_t)audio.channels;
    PcmAudio out{audio.rate, audio.channels, {}};
    if (frames == 0 || !(speed > 0)) return out;
    // 24000 frames at speed 1.5 become 16000. Very short audio still keeps at least one frame.
    const size_t n = std::max<size_t>(1, (size_t)std::llround((double)frames / speed));
    out.samples.resize(n * ch);
    for (size_t i = 0; i < n; i++) {
        // The position is held at the last frame: 4 frames at speed 0.25 give 16, and the last of
        // them would read at 3.75 but reads at 3.
        const double at = std::min((double)i * speed, (double)(frames - 1));
        const size_t j = (size_t)at;
        const size_t k = std::min(j + 1, frames - 1);
        const double frac = at - (double)j;
        for (size_t c = 0; c < ch; c++) {
            // At speed 1.5 output frame 1 lies at 1.5, so it is half of input frame 1 and half of
            // frame 2. The weights add up to 1, so the result stays within 16 bits.
            const double v = audio.samples[j * ch + c] * (1 - frac) + audio.samples[k * ch + c] * frac;
            out.samples[i * ch + c] = (int16_t)std::lrint(v);
        }
    }
    return out;
}

std::string speech_answer_bytes(const std::string &wav, const SpeechFormat &format, double speed) {
    if (wav.empty()) return "";
    // Comparing the encoder's address recognises the WAV entry without comparing names.
    if (format.encode == pcm_to_wav && speed == 1) return wav;
    std::optional<PcmAudio> audio = wav_to_pcm(wav);
    if (!audio) throw std::runtime_error("the speech engine's audio is no 16-bit PCM WAV file");
    if (speed != 1) audio = change_speed(*audio, speed);
    return format.encode(*audio);
}
