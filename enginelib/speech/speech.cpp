// The speech engine (see speech.h): loading the two models, speaker voices,
// sampling audio codes word by word and decoding them to a WAV file.
#include "speech/speech.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/backends.h"
#include "common/base64.h"
#include "common/engine_log.h"
#include "common/engine_state.h"
#include "common/tokens.h"
#include "common/worker_threads.h"
#include "speech/speech_audio.h"
#include "speech/speech_text.h"
#include "llama-cpp.h"

namespace {

// Sampling of audio codes: the few likeliest, gently flattened, with a small
// penalty on codes used in the last moment of audio.
constexpr int kTopK = 4;
constexpr float kTemperature = 0.75f;
constexpr float kRepeatPenalty = 1.1f;
constexpr size_t kRepeatWindow = 64;
constexpr int kMaxAudioTokens = 4096;
// What a built-in or seeded voice says in its example: every speaker seed
// becomes a profile of this phrase spoken by the model with that seed.
constexpr const char *kVoicePhrase = "the quiet river runs past the old stone house";
// Voices kept ready; a seed beyond these is made again when next asked for.
constexpr size_t kVoiceCache = 16;

enum class Version { v02, v03 };

// A speaker example: the words of its phrase and, line by line in the 0.2
// layout, each word with its duration and codes.
struct Profile {
    std::vector<std::string> words;
    std::string lines;
};

// The models are declared before their contexts: destroying the engine frees
// the speech-token model's context, the decoder's, then the two models.
struct SpeechEngine {
    llama_model_ptr cts, ttc;
    llama_context_ptr cts_ctx, ttc_ctx;
    const llama_vocab *vocab = nullptr;
    Version version = Version::v02;
    std::vector<int> code_of;             // per token: its audio code, or -1
    std::vector<llama_token> code_token;  // per audio code: its token
    std::vector<llama_token> time_tokens; // "<|t_0.25|>" and the like
    llama_token code_start = -1, code_end = -1, space = -1, newline_tok = -1;
    int max_codes = kMaxAudioTokens;
    int n_ctx = 0;
    int frames_per_second = 75;
    std::map<int, Profile> voices;
};
// Never destroyed: the models are freed by the next load, not at the process's end.
SpeechEngine &sp = *new SpeechEngine;

std::string last_data;
std::atomic<int32_t> total_gens{0};

void free_speech() {
    // The old engine is destroyed at the end of this statement, contexts first.
    (void)std::exchange(sp, SpeechEngine{});
}

tts_generation_outputs failure(const std::string &reason) {
    last_data = reason;
    engine_log(LogLevel::notice, "TTS: %s\n", reason.c_str());
    return tts_generation_outputs{0, last_data.c_str()};
}

// The end of a request that an abort stopped: no audio, and no notice.
constexpr const char *kStopped = "stopped on request";
tts_generation_outputs stopped() {
    last_data = kStopped;
    engine_log(LogLevel::info, "TTS: %s\n", kStopped);
    return tts_generation_outputs{0, last_data.c_str()};
}

bool load_failure(const std::string &reason) {
    engine_log(LogLevel::notice, "Error: %s\n", reason.c_str());
    free_speech();
    return false;
}

std::string architecture(const llama_model *m) {
    char buf[128] = {0};
    if (llama_model_meta_val_str(m, "general.architecture", buf, sizeof buf) < 0) return {};
    return buf;
}

// The id of a special token written exactly so, -1 when the vocabulary lacks it.
llama_token special_token(const std::string &text) {
    const auto toks = tokenize_text(sp.vocab, text, false, true);
    if (toks.size() != 1 || token_piece(sp.vocab, toks[0], true) != text) return -1;
    return toks[0];
}

// "<|123|>" -> 123; -1 for anything else.
int code_number(const char *t) {
    const size_t n = strlen(t);
    if (n < 5 || n > 10 || strncmp(t, "<|", 2) != 0 || strcmp(t + n - 2, "|>") != 0) return -1;
    int v = 0;
    for (size_t i = 2; i < n - 2; i++) {
        if (t[i] < '0' || t[i] > '9') return -1;
        v = v * 10 + (t[i] - '0');
    }
    return v;
}

// Sorts the vocabulary into audio codes and duration tokens; false with the
// reason when it has no complete run of codes from <|0|>.
bool read_vocabulary(std::string &why) {
    const int n_vocab = llama_vocab_n_tokens(sp.vocab);
    sp.code_of.assign((size_t)n_vocab, -1);
    std::map<int, llama_token> codes;
    for (llama_token id = 0; id < n_vocab; id++) {
        const char *t = llama_vocab_get_text(sp.vocab, id);
        if (!t) continue;
        const int c = code_number(t);
        if (c >= 0) codes.emplace(c, id);
        else if (strncmp(t, "<|t_", 4) == 0 && strlen(t) > 6 && strcmp(t + strlen(t) - 2, "|>") == 0)
            sp.time_tokens.push_back(id);
    }
    for (int c = 0; codes.count(c); c++) {
        sp.code_token.push_back(codes[c]);
        sp.code_of[(size_t)codes[c]] = c;
    }
    if (sp.code_token.size() < 2) {
        why = "the speech model's vocabulary has no audio-code tokens (<|0|>, <|1|>, ...): it is not an OuteTTS model";
        return false;
    }
    for (const char *s : {"<|im_start|>", "<|text_start|>", "<|text_end|>", "<|audio_start|>"}) {
        if (special_token(s) < 0) {
            why = std::string("the speech model's vocabulary lacks the token ") + s + ": it is not an OuteTTS model";
            return false;
        }
    }
    sp.space = special_token("<|space|>");
    sp.version = sp.space >= 0 ? Version::v03 : Version::v02;
    sp.code_start = special_token("<|code_start|>");
    sp.code_end = special_token("<|code_end|>");
    if (sp.version == Version::v02 && (sp.code_start < 0 || sp.code_end < 0 || special_token("<|text_sep|>") < 0)) {
        why = "the speech model's vocabulary lacks <|code_start|>, <|code_end|> or <|text_sep|>";
        return false;
    }
    const auto nl = tokenize_text(sp.vocab, "\n", false, false);
    sp.newline_tok = nl.size() == 1 ? nl[0] : -1;
    return true;
}

llama_context_ptr make_context(llama_model *m, int n_ctx, int batch, int threads, bool embeddings, bool flash) {
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx = (uint32_t)n_ctx;
    cp.n_batch = (uint32_t)batch;
    cp.n_ubatch = (uint32_t)batch;
    cp.n_seq_max = 1;
    cp.n_threads = cp.n_threads_batch = graph_threads(threads, llama_model_n_embd(m));
    cp.embeddings = embeddings;
    if (embeddings) cp.pooling_type = LLAMA_POOLING_TYPE_NONE;
    cp.flash_attn_type = flash ? LLAMA_FLASH_ATTN_TYPE_ENABLED : LLAMA_FLASH_ATTN_TYPE_DISABLED;
    cp.no_perf = true;
    return llama_context_ptr(llama_init_from_model(m, cp));
}

// ---- one segment through the speech-token model ----

struct Sampler {
    std::mt19937 rng;
    std::vector<int> recent;     // the last codes, for the repetition penalty
    std::vector<int> recent_use; // per code: how often it is among them
    std::vector<std::pair<float, llama_token>> cand;
    explicit Sampler(uint32_t seed) : rng(seed), recent_use(sp.code_token.size(), 0) {}
    double uniform() { return (rng() >> 8) * (1.0 / 16777216.0); }

    // Picks among `allowed` by the model's next-token logits.
    llama_token pick(const std::vector<llama_token> &allowed) {
        const float *logits = llama_get_logits_ith(sp.ttc_ctx.get(), -1);
        cand.clear();
        for (llama_token t : allowed) {
            float l = logits[t];
            const int c = sp.code_of[(size_t)t];
            if (c >= 0 && recent_use[(size_t)c] > 0)
                l = l > 0 ? l / kRepeatPenalty : l * kRepeatPenalty;
            cand.emplace_back(std::isfinite(l) ? l : -1e30f, t);
        }
        const size_t k = std::min<size_t>(kTopK, cand.size());
        std::partial_sort(cand.begin(), cand.begin() + (long)k, cand.end(),
                          [](auto &a, auto &b) { return a.first > b.first || (a.first == b.first && a.second < b.second); });
        std::vector<double> p(k);
        double total = 0;
        for (size_t i = 0; i < k; i++) total += p[i] = std::exp((cand[i].first - cand[0].first) / kTemperature);
        double r = uniform() * total;
        for (size_t i = 0; i < k; i++) {
            if ((r -= p[i]) <= 0) return cand[i].second;
        }
        return cand[k - 1].second;
    }
    void note_code(int c) {
        recent.push_back(c);
        recent_use[(size_t)c]++;
        if (recent.size() > kRepeatWindow) {
            recent_use[(size_t)recent.front()]--;
            recent.erase(recent.begin());
        }
    }
};

struct Decoder {
    int n_past = 0;
    bool feed(const std::vector<llama_token> &toks) {
        if (toks.empty()) return true;
        if (n_past + (int)toks.size() >= sp.n_ctx) return false;
        const int batch = (int)llama_n_batch(sp.ttc_ctx.get());
        for (size_t i = 0; i < toks.size(); i += (size_t)batch) {
            const int n = (int)std::min<size_t>((size_t)batch, toks.size() - i);
            llama_batch b = llama_batch_get_one(const_cast<llama_token *>(toks.data() + i), n);
            if (llama_decode(sp.ttc_ctx.get(), b) != 0) return false;
            n_past += n;
        }
        return true;
    }
    bool feed(llama_token t) { return feed(std::vector<llama_token>{t}); }
};

struct SpokenWord {
    std::string word;
    std::vector<int> codes;
};

std::string join(const std::vector<std::string> &words, const char *sep) {
    std::string out;
    for (size_t i = 0; i < words.size(); i++) {
        if (i) out += sep;
        out += words[i];
    }
    return out;
}

// The speaker example lines in the layout of the model's version.
std::string lines_for_version(std::string lines) {
    if (sp.version == Version::v02) return lines;
    auto replace_all = [&](const std::string &from, const std::string &to) {
        for (size_t at = lines.find(from); at != std::string::npos; at = lines.find(from, at + to.size()))
            lines.replace(at, from.size(), to);
    };
    replace_all("<|code_start|>", "");
    replace_all("<|code_end|>", "<|space|>");
    return lines;
}

// Speaks `words` after the speaker example `voice` (none when empty): the
// words are given one by one; the model chooses each word's duration and
// codes. At most `budget` codes in all; a word takes at most a generous
// reading time of its letters. An abort ends it after the code being made;
// the caller tells by the abort flag.
bool speak(const Profile &voice, const std::vector<std::string> &words, uint32_t seed, int budget,
           std::vector<SpokenWord> &out, std::string &why) {
    const char *sep = sp.version == Version::v03 ? "<|space|>" : "<|text_sep|>";
    std::vector<std::string> all = voice.words;
    all.insert(all.end(), words.begin(), words.end());
    const std::string prompt = "<|im_start|>\n<|text_start|>" + join(all, sep) + "<|text_end|>\n<|audio_start|>\n" +
                               lines_for_version(voice.lines);
    llama_memory_clear(llama_get_memory(sp.ttc_ctx.get()), true);
    Decoder dec;
    if (!dec.feed(tokenize_text(sp.vocab, prompt, false, true))) {
        why = "the text and the speaker example do not fit the speech model's context";
        return false;
    }
    Sampler smp(seed);
    std::vector<llama_token> code_choices = sp.code_token;
    const llama_token end = sp.version == Version::v03 ? sp.space : sp.code_end;
    code_choices.push_back(end);
    for (const auto &w : words) {
        if (budget <= 0 || stats.abort_requested) break;
        SpokenWord sw{w, {}};
        if (!dec.feed(tokenize_text(sp.vocab, w, false, false))) break;
        if (!sp.time_tokens.empty() && !dec.feed(smp.pick(sp.time_tokens))) break;
        if (sp.version == Version::v02 && !dec.feed(sp.code_start)) break;
        const int cap = std::min<int>(budget, 30 + 12 * (int)w.size());
        bool ok = true;
        while ((int)sw.codes.size() < cap && !stats.abort_requested) {
            const llama_token t = smp.pick(code_choices);
            if (t == end) break;
            const int c = sp.code_of[(size_t)t];
            if (!dec.feed(t)) {
                ok = false;
                break;
            }
            sw.codes.push_back(c);
            smp.note_code(c);
        }
        budget -= (int)sw.codes.size();
        out.push_back(std::move(sw));
        if (!ok || !dec.feed(end)) break;
        if (sp.newline_tok >= 0 && !dec.feed(sp.newline_tok)) break;
    }
    return true;
}

// The profile of a speaker seed: the model reads the voice phrase without an
// example, sampling with that seed.
const Profile *seeded_voice(int seed, std::string &why) {
    auto it = sp.voices.find(seed);
    if (it != sp.voices.end()) return &it->second;
    const auto segs = speech_segments(kVoicePhrase);
    std::vector<SpokenWord> spoken;
    if (!speak(Profile{}, segs[0], (uint32_t)seed, sp.max_codes, spoken, why)) return nullptr;
    if (stats.abort_requested) { // a voice cut short is not kept
        why = kStopped;
        return nullptr;
    }
    Profile p;
    for (const auto &sw : spoken) {
        p.words.push_back(sw.word);
        char dur[32];
        snprintf(dur, sizeof dur, "%.2f", (double)sw.codes.size() / sp.frames_per_second);
        p.lines += sw.word + "<|t_" + dur + "|><|code_start|>";
        for (int c : sw.codes) p.lines += "<|" + std::to_string(c) + "|>";
        p.lines += "<|code_end|>\n";
    }
    if (sp.voices.size() >= kVoiceCache) sp.voices.erase(sp.voices.begin());
    return &sp.voices.emplace(seed, std::move(p)).first->second;
}

// Codes to audio through the decoder.
bool decode_codes(const std::vector<int> &codes, std::vector<float> &audio, std::string &why) {
    if (codes.empty()) return true;
    const int n = (int)codes.size();
    llama_memory_t mem = llama_get_memory(sp.cts_ctx.get());
    if (mem) llama_memory_clear(mem, true);
    llama_batch b = llama_batch_init(n, 0, 1);
    for (int i = 0; i < n; i++) {
        b.token[i] = codes[(size_t)i];
        b.pos[i] = i;
        b.n_seq_id[i] = 1;
        b.seq_id[i][0] = 0;
        b.logits[i] = 1;
    }
    b.n_tokens = n;
    const int rc = llama_decode(sp.cts_ctx.get(), b);
    llama_batch_free(b);
    const float *embd = rc == 0 ? llama_get_embeddings(sp.cts_ctx.get()) : nullptr;
    if (!embd) {
        why = "the audio decoder failed (decode error " + std::to_string(rc) + ")";
        return false;
    }
    const std::vector<float> part = spectra_to_audio(embd, n, llama_model_n_embd_out(sp.cts.get()));
    audio.insert(audio.end(), part.begin(), part.end());
    return true;
}

} // namespace

bool load_tts(const tts_load_model_inputs &in) {
    engine_log_settings(in.quiet, in.debugmode);
    init_backends();
    free_speech();
    if (!in.ttc_model_filename || !*in.ttc_model_filename || !in.cts_model_filename || !*in.cts_model_filename)
        return load_failure("the speech models need both files: the OuteTTS model and the WavTokenizer decoder.");
    const int threads = in.threads > 0 ? in.threads : 4;
    sp.max_codes = std::clamp(in.ttsmaxlen > 0 ? in.ttsmaxlen : kMaxAudioTokens, 16, kMaxAudioTokens);

    llama_model_params mp = llama_model_default_params();
    mp.n_gpu_layers = in.gpulayers;
    sp.cts.reset(llama_model_load_from_file(in.cts_model_filename, mp));
    if (!sp.cts) return load_failure(std::string("failed to load the WavTokenizer decoder ") + in.cts_model_filename);
    if (architecture(sp.cts.get()) != "wavtokenizer-dec")
        return load_failure(std::string("the audio decoder ") + in.cts_model_filename + " has architecture \"" +
                            architecture(sp.cts.get()) + "\", not \"wavtokenizer-dec\": give a WavTokenizer decoder.");
    sp.ttc.reset(llama_model_load_from_file(in.ttc_model_filename, mp));
    if (!sp.ttc) return load_failure(std::string("failed to load the OuteTTS model ") + in.ttc_model_filename);
    if (architecture(sp.ttc.get()) == "wavtokenizer-dec")
        return load_failure(std::string("the OuteTTS model ") + in.ttc_model_filename +
                            " is an audio decoder: the two speech model files are swapped or the same.");
    sp.vocab = llama_model_get_vocab(sp.ttc.get());
    std::string why;
    if (!read_vocabulary(why)) return load_failure(why);
    const int decoder_codes = llama_vocab_n_tokens(llama_model_get_vocab(sp.cts.get()));
    if ((int)sp.code_token.size() > decoder_codes)
        return load_failure("the OuteTTS model has " + std::to_string(sp.code_token.size()) +
                            " audio codes but the decoder knows only " + std::to_string(decoder_codes) +
                            ": the two models do not belong together.");
    const int width = llama_model_n_embd_out(sp.cts.get());
    if (width < 6 || width % 2 != 0)
        return load_failure("the decoder's output of " + std::to_string(width) + " values is not a spectrum.");
    const int hop = (width / 2 - 1) * 2 / 4;
    sp.frames_per_second = std::max(1, kSpeechSampleRate / std::max(1, hop));

    sp.n_ctx = std::clamp(llama_model_n_ctx_train(sp.ttc.get()), 2048, 8192);
    sp.ttc_ctx = make_context(sp.ttc.get(), sp.n_ctx, 512, threads, false, in.flash_attention);
    sp.cts_ctx = make_context(sp.cts.get(), sp.max_codes, sp.max_codes, threads, true, false);
    if (!sp.ttc_ctx || !sp.cts_ctx) return load_failure("failed to create the speech models' contexts.");
    engine_log(LogLevel::info, "Loaded OuteTTS %s model %s (%zu audio codes) with the decoder %s.\n",
               sp.version == Version::v03 ? "0.3" : "0.2", in.ttc_model_filename, sp.code_token.size(),
               in.cts_model_filename);
    return true;
}

tts_generation_outputs run_tts(const tts_generation_inputs &in) {
    if (!sp.ttc_ctx) return failure("no speech model is loaded");
    const auto segments = speech_segments(in.prompt ? in.prompt : "");
    if (segments.empty()) return failure("the text has nothing to speak");

    std::string why;
    Profile custom;
    const Profile *voice = nullptr;
    const std::string custom_text = in.custom_speaker_text ? in.custom_speaker_text : "";
    const std::string custom_data = in.custom_speaker_data ? in.custom_speaker_data : "";
    if (!custom_text.empty() && !custom_data.empty()) {
        for (const auto &seg : speech_segments(custom_text)) custom.words.insert(custom.words.end(), seg.begin(), seg.end());
        custom.lines = custom_data + "\n";
        voice = &custom;
    } else {
        voice = seeded_voice(in.speaker_seed, why);
        if (!voice) return why == kStopped ? stopped() : failure(why);
    }

    uint32_t seed = (uint32_t)in.audio_seed;
    if (in.audio_seed < 0) seed = std::random_device{}();
    int budget = sp.max_codes;
    std::vector<float> audio;
    for (size_t s = 0; s < segments.size() && budget > 0; s++) {
        std::vector<SpokenWord> spoken;
        if (!speak(*voice, segments[s], seed + (uint32_t)s, budget, spoken, why)) return failure(why);
        if (stats.abort_requested) return stopped();
        std::vector<int> codes;
        for (const auto &sw : spoken) codes.insert(codes.end(), sw.codes.begin(), sw.codes.end());
        budget -= (int)codes.size();
        if (s > 0 && !codes.empty()) audio.insert(audio.end(), kSpeechSampleRate / 8, 0.0f); // a pause between segments
        if (!decode_codes(codes, audio, why)) return failure(why);
    }
    if (budget <= 0) engine_log(LogLevel::info, "TTS: stopped at the limit of %d audio tokens.\n", sp.max_codes);
    if (audio.empty()) return failure("the model gave no audio codes");
    last_data = base64_encode(wav_file(audio));
    total_gens++;
    engine_log(LogLevel::info, "TTS: %.2f seconds of audio.\n", (double)audio.size() / kSpeechSampleRate);
    return tts_generation_outputs{1, last_data.c_str()};
}

int32_t tts_total_gens() { return total_gens.load(); }
