// The speech synthesis engine's records: the load from the settings record,
// the voice choice and the generate call.
#include "engine/speech.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>

#include "common/console.h"
#include "common/utf8.h"
#include "common/values.h"
#include "engine/library.h"
#include "engine/loaded_models.h"
#include "engine/model_files.h"
#include "settings/settings.h"

namespace {

// The voice number of a custom speaker profile.
constexpr int kCustomSpeakerSeed = 100;
// An upper limit only: a smaller ttsmaxlen passes through unchanged.
constexpr int kMaxAudioTokens = 4096;

std::string text_of(const json &genparams, const char *key, const char *fallback) {
    const json *v = request_value(genparams, key);
    if (!v) v = request_value(genparams, fallback);
    return v ? text_or_json(*v) : "";
}

// Turns a voice name into the number the engine gets. A blank name gives 1, the first built-in
// voice. " Cheery " is stripped and lowered to "cheery", found at index 1, and gives 2. Other
// names are hashed to 10000 or more, so they can't meet a built-in number or kCustomSpeakerSeed.
int voice_seed(const std::string &name) {
    const std::string stripped = str_strip(name);
    if (stripped.empty()) return 1;
    const std::string lower = str_lower(stripped);
    for (size_t i = 0; i < tts_builtin_voices.size(); i++)
        if (lower == tts_builtin_voices[i]) return (int)i + 1;
    // The hash takes the stripped name with its case kept, so two spellings of a custom name that
    // differ in case are hashed as different names.
    return (int)simple_lcg_hash(stripped);
}

} // namespace

bool load_tts_model(const std::string &ttc, const std::string &cts) {
    tts_load_model_inputs in{};
    in.threads = args.ttsthreads > 0 ? args.ttsthreads : args.threads;
    // The record holds bare pointers into ttc and cts, so both strings must outlive the library
    // call below.
    in.ttc_model_filename = ttc.c_str();
    in.cts_model_filename = cts.c_str();
    in.gpulayers = args.ttsgpu ? 999 : 0;
    in.flash_attention = args.flashattention;
    // A setting of 5000 becomes 4096, while 2048 stays 2048.
    in.ttsmaxlen = std::min(args.ttsmaxlen, kMaxAudioTokens);
    in = set_backend_props(in);
    return handle->tts_load_model(in);
}

void start_speech_engine() {
    if (args.ttsmodel.empty() || args.ttswavtokenizer.empty()) return;
    if (!path_exists(args.ttsmodel) || !path_exists(args.ttswavtokenizer)) {
        // Both settings are cleared even when one file exists, because neither model is of use
        // alone; a later call then returns at the first check.
        if (args.ignoremissing) {
            utfprint("Ignoring missing TTS model files!");
            args.ttsmodel = "";
            args.ttswavtokenizer = "";
            return;
        }
        exit_with_error(2, "Cannot find tts model files: " + args.ttsmodel + " or " + args.ttswavtokenizer);
    }
    std::string ttc = absolute_path(args.ttsmodel), cts = absolute_path(args.ttswavtokenizer);
    ttsmodelpath = ttc;
    bool ok = load_tts_model(ttc, cts);
    report_model_load("TTS Model", ok);
    if (!ok) exit_with_error(3, "Could not load TTS model!");
}

// Works on code points, not bytes, and the remainder keeps h below 89999, so the next product
// stays far inside a long long. "a" (97) leads to 61377 after the remainder and returns 71377; an
// empty string returns 25343 + 10000 = 35343.
long long simple_lcg_hash(const std::string &input_string) {
    long long h = 25343;
    for (char32_t c : utf8_to_u32(input_string)) h = (1664525LL * h + (long long)c + 1013904223LL) % 89999;
    return h + 10000;
}

// Checks while it builds: one bad word entry rejects the whole profile, so the engine never gets a
// partial voice. The word "hi" with duration 0.5 and codes [12, 7] becomes
// "hi<|t_0.50|><|code_start|><|12|><|7|><|code_end|>".
std::optional<json> tts_prepare_voice_json(const std::string &jsonstr) {
    json profile;
    if (jsonstr.empty() || !json_try_parse(jsonstr, profile) || !profile.is_object()) return std::nullopt;
    const json *text = request_value(profile, "text");
    const json *words = request_value(profile, "words");
    if (!text || !text->is_string() || text->get<std::string>().empty()) return std::nullopt;
    if (!words || !words->is_array() || words->empty()) return std::nullopt;
    std::string lines;
    for (const auto &w : *words) {
        if (!w.is_object()) return std::nullopt;
        const json *word = request_value(w, "word");
        const json *duration = request_value(w, "duration");
        const json *codes = request_value(w, "codes");
        // The duration is required, while a missing word gives an empty text and missing codes
        // leave the code markers with nothing between them.
        if (!duration || !duration->is_number() || !std::isfinite(duration->get<double>())) return std::nullopt;
        char dur[64];
        snprintf(dur, sizeof dur, "%.2f", duration->get<double>());
        lines += (word ? text_or_json(*word) : "") + "<|t_" + dur + "|><|code_start|>";
        if (codes) {
            if (!codes->is_array()) return std::nullopt;
            for (const auto &c : *codes) {
                if (!c.is_number_integer()) return std::nullopt;
                lines += "<|" + std::to_string(c.get<long long>()) + "|>";
            }
        }
        lines += "<|code_end|>\n";
    }
    // Stripping the joined lines also drops the newline after the last word.
    return json{{"phrase", str_strip(text->get<std::string>()) + "."}, {"voice", str_strip(lines)}};
}

std::string tts_generate(const json &genparams) {
    const std::string prompt = str_strip(text_of(genparams, "input", "text"));
    int speaker_seed = voice_seed(text_of(genparams, "voice", "speaker_wav"));
    int audio_seed = -1;
    long long seed = 0;
    // Without a seed, or with one that to_whole refuses, audio_seed stays -1. Larger values are
    // clamped instead of wrapping in the cast to int.
    if (const json *s = request_value(genparams, "seed"); s && to_whole(*s, seed))
        audio_seed = (int)std::clamp<long long>(seed, INT_MIN, INT_MAX);

    std::string phrase, voice;
    if (const json *sj = request_value(genparams, "speaker_json")) {
        // The profile may be a JSON object or the same object encoded as text; both end as text
        // for one parser. A profile that is refused is ignored, and the request goes on with the
        // named voice.
        if (auto profile = tts_prepare_voice_json(sj->is_string() ? sj->get<std::string>() : json_dumps(*sj))) {
            phrase = (*profile)["phrase"].get<std::string>();
            voice = (*profile)["voice"].get<std::string>();
            speaker_seed = kCustomSpeakerSeed;
        }
    }
    tts_generation_inputs in{};
    in.prompt = prompt.c_str();
    in.speaker_seed = speaker_seed;
    in.audio_seed = audio_seed;
    // With no profile these point to empty strings, not null. prompt, phrase and voice are locals
    // that must stay unchanged until the library call returns.
    in.custom_speaker_text = phrase.c_str();
    in.custom_speaker_data = voice.c_str();
    const tts_generation_outputs out = handle->tts_generate(in);
    if (out.status != 1) return "";
    return utf8_drop_invalid(out.data ? out.data : "");
}
