// The whisper.cpp model: its load, and one transcription per request (see transcription.h).
#include "transcription/transcription.h"

#include <algorithm>
#include <chrono>
#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "common/audio_file.h"
#include "common/backends.h"
#include "common/base64.h"
#include "common/engine_log.h"
#include "common/engine_state.h"
#include "common/utf8.h"
#include "common/worker_threads.h"
#include "whisper.h"

namespace {

// Longest audio taken in one request. Its samples and spectrum take about
// 350 MB; longer recordings are split by the caller.
constexpr double kMaxAudioSeconds = 60 * 60;

whisper_context *wctx = nullptr;
int n_threads = 1;
std::atomic<int32_t> finished{0};

// The text or the reason of the last call; valid until the next one.
std::string last_data;
// The timing of the last successful call (last_transcription_segments).
std::string last_segments = "{}";

whisper_generation_outputs failure(const std::string &reason) {
    engine_log(LogLevel::notice, "Transcription failed: %s.\n", reason.c_str());
    last_data.clear();
    last_segments = "{}";
    return whisper_generation_outputs{0, last_data.c_str()};
}

} // namespace

bool load_transcription(const whisper_load_model_inputs &in) {
    engine_log_settings(in.quiet, in.debugmode);
    init_backends();
    if (wctx) {
        whisper_free(wctx);
        wctx = nullptr;
    }
    if (!text_set(in.model_filename)) {
        engine_log(LogLevel::notice, "Error: no whisper model file was given.\n");
        return false;
    }
    // whisper.cpp's messages (and ggml's, which it takes over) go where llama.cpp's go.
    ggml_log_callback cb = nullptr;
    void *ud = nullptr;
    ggml_log_get(&cb, &ud);
    whisper_log_set(cb, ud);

    whisper_context_params cp = whisper_context_default_params();
    // A GPU only when a GPU backend was chosen; whisper.cpp takes the first one.
    cp.use_gpu = in.cublas_info > 0 || text_set(in.vulkan_info);
    cp.gpu_device = 0;
    wctx = whisper_init_from_file_with_params(in.model_filename, cp);
    if (!wctx) {
        engine_log(LogLevel::notice, "Error: failed to load the whisper model %s\n", in.model_filename);
        return false;
    }
    // One thread per core, at most 8, as the rule for narrow models allows (a
    // model narrower than any real whisper, a test fixture, runs on one).
    n_threads = graph_threads(std::clamp((int)std::thread::hardware_concurrency(), 1, 8),
                              whisper_model_n_audio_state(wctx));
    engine_log(LogLevel::info, "Loaded whisper model %s (%s, %d threads).\n", in.model_filename,
               whisper_is_multilingual(wctx) ? "multilingual" : "English only", n_threads);
    return true;
}

whisper_generation_outputs run_transcription(const whisper_generation_inputs &in) {
    if (!wctx) return failure("no whisper model is loaded");
    const std::string encoded = in.audio_data ? in.audio_data : "";
    if (encoded.empty()) return failure("no audio was sent");
    std::optional<std::string> bytes = base64_decode(encoded);
    if (!bytes) return failure("the audio is not valid base64");
    DecodedAudio audio = decode_audio_file(*bytes, WHISPER_SAMPLE_RATE, kMaxAudioSeconds);
    bytes.reset();
    if (!audio.error.empty()) return failure(audio.error);

    // The language: a code or name whisper knows, else detection. An
    // English-only model knows one language and cannot detect.
    std::string lang = in.langcode ? str_lower(str_strip(in.langcode)) : "";
    if (lang.empty()) lang = "auto";
    if (!whisper_is_multilingual(wctx)) {
        lang = "en";
    } else if (lang != "auto" && whisper_lang_id(lang.c_str()) < 0) {
        engine_log(LogLevel::notice, "Unknown transcription language \"%s\"; detecting the language instead.\n",
                   lang.c_str());
        lang = "auto";
    } else if (lang != "auto") {
        lang = whisper_lang_str(whisper_lang_id(lang.c_str())); // a name becomes its code
    }
    const std::string prompt = in.prompt ? in.prompt : "";

    whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    p.n_threads = n_threads;
    p.language = lang.c_str();
    p.initial_prompt = prompt.empty() ? nullptr : prompt.c_str();
    p.suppress_nst = in.suppress_non_speech;
    p.print_progress = p.print_realtime = p.print_timestamps = p.print_special = false;
    // An abort ends the transcription after the encoding or decoding step that runs.
    p.abort_callback = [](void *) { return stats.abort_requested.load(); };
    engine_log(LogLevel::debug, "Transcribing %.2f s of audio: language %s, prompt \"%s\", suppress_non_speech %s.\n",
               audio.samples.size() / (double)WHISPER_SAMPLE_RATE, lang.c_str(), prompt.c_str(),
               in.suppress_non_speech ? "on" : "off");

    const auto t0 = std::chrono::steady_clock::now();
    const int rc = whisper_full(wctx, p, audio.samples.data(), (int)audio.samples.size());
    engine_log(LogLevel::debug, "Transcription took %.3f s.\n",
               std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    if (rc != 0 && stats.abort_requested) {
        engine_log(LogLevel::info, "Transcription stopped on request.\n");
        last_data.clear();
        return whisper_generation_outputs{0, last_data.c_str()};
    }
    if (rc != 0) return failure("the whisper model could not process the audio (code " + std::to_string(rc) + ")");
    std::string text;
    // Segment times come in hundredths of a second; the audio's end bounds them.
    const long long duration_ms = (long long)audio.samples.size() * 1000 / WHISPER_SAMPLE_RATE;
    nlohmann::json segments = nlohmann::json::array();
    const int n = whisper_full_n_segments(wctx);
    for (int i = 0; i < n; i++) {
        const char *seg = whisper_full_get_segment_text(wctx, i);
        if (seg) text += seg;
        const long long t0 = std::clamp<long long>(whisper_full_get_segment_t0(wctx, i) * 10, 0, duration_ms);
        const long long t1 = std::clamp<long long>(whisper_full_get_segment_t1(wctx, i) * 10, t0, duration_ms);
        segments.push_back({t0, t1, utf8_drop_invalid(seg ? seg : "")});
    }
    const int lang_id = lang == "auto" ? whisper_full_lang_id(wctx) : whisper_lang_id(lang.c_str());
    if (lang == "auto") engine_log(LogLevel::debug, "Detected language: %s\n", whisper_lang_str(lang_id));
    const char *language = lang_id >= 0 ? whisper_lang_str_full(lang_id) : nullptr;
    last_segments = nlohmann::json{{"language", language ? language : ""},
                                   {"duration_ms", duration_ms},
                                   {"segments", std::move(segments)}}
                        .dump();
    last_data = str_strip(utf8_drop_invalid(text));
    finished++;
    return whisper_generation_outputs{1, last_data.c_str()};
}

int32_t transcription_count() { return finished.load(); }

const char *last_transcription_segments() { return last_segments.c_str(); }
