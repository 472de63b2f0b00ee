// The whisper fixture of obx-tinymodel: a transcription model in whisper.cpp's
// own file format ("ggml" magic, hyper-parameters, mel filters, vocabulary,
// then the named tensors), with random weights. It is multilingual (51865
// tokens, so language codes and detection work as with a real model); the
// text tokens are the 256 single bytes, which spell any prompt, and made-up
// syllables, so that what it writes is readable nonsense. "tiny" is a few MB;
// "bench" has the shapes of the smallest real whisper model.
//
// Plain random weights make whisper unsure of every token, so it decodes each
// 30-second window again at five more temperatures, hundreds of tokens each.
// The decoder here is shaped to be sure and brief instead, as a real model is
// on clear speech: its positional embedding dominates the residual stream and
// points, at each position, at one token (a varied run of syllables), and from
// position kStopAt on at the end-of-text token; a strong final norm makes
// those choices near certain.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ggml.h"

namespace {

struct WhisperShape {
    int32_t n_state, n_head, n_audio_layer, n_text_layer;
};

constexpr int32_t kVocab = 51865;    // multilingual: the special tokens follow the text ones
constexpr int32_t kTextTokens = 50257;
constexpr int32_t kAudioCtx = 1500;  // 30 seconds of 10 ms frames, halved by the second convolution
constexpr int32_t kTextCtx = 448;
constexpr int32_t kMels = 80;
constexpr int32_t kFftBins = 201;    // 400-point FFT at 16 kHz
constexpr int32_t kEot = 50257;      // end of text, in a multilingual vocabulary

uint64_t rng_state = 0x5eec4ull;
float normal() {
    double acc = 0;
    for (int i = 0; i < 4; i++) {
        uint64_t z = (rng_state += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        acc += ((z ^ (z >> 31)) >> 11) * (1.0 / 9007199254740992.0);
    }
    return (float)((acc - 2.0) * std::sqrt(3.0));
}

struct Writer {
    FILE *f;
    bool ok = true;
    void raw(const void *p, size_t n) { ok = ok && fwrite(p, 1, n, f) == n; }
    void i32(int32_t v) { raw(&v, 4); }
    void f32(float v) { raw(&v, 4); }
    // One tensor: dimensions (innermost first), name, type and data.
    void tensor(const std::string &name, std::vector<int32_t> ne, bool half, const std::vector<float> &data) {
        i32((int32_t)ne.size());
        i32((int32_t)name.size());
        i32(half ? GGML_TYPE_F16 : GGML_TYPE_F32);
        for (int32_t d : ne) i32(d);
        raw(name.data(), name.size());
        const size_t n = data.size();
        std::vector<uint8_t> buf(n * (half ? 2 : 4));
        for (size_t i = 0; i < n; i++) {
            const float x = data[i];
            if (half) {
                const ggml_fp16_t h = ggml_fp32_to_fp16(x);
                std::memcpy(&buf[i * 2], &h, 2);
            } else {
                std::memcpy(&buf[i * 4], &x, 4);
            }
        }
        raw(buf.data(), buf.size());
    }
    // Random values of that spread (or all `fill` when the spread is 0).
    void tensor(const std::string &name, std::vector<int32_t> ne, bool half, float scale, float fill = 0) {
        size_t n = 1;
        for (int32_t d : ne) n *= (size_t)d;
        std::vector<float> data(n, fill);
        if (scale != 0)
            for (auto &x : data) x = normal() * scale;
        tensor(name, ne, half, data);
    }
};

// Triangular filters evenly spaced on the mel scale up to 8 kHz.
std::vector<float> mel_filters() {
    auto mel = [](double hz) { return 2595.0 * std::log10(1.0 + hz / 700.0); };
    auto hz = [](double m) { return 700.0 * (std::pow(10.0, m / 2595.0) - 1.0); };
    std::vector<double> edges(kMels + 2);
    for (int i = 0; i < kMels + 2; i++) edges[i] = hz(mel(8000.0) * i / (kMels + 1));
    std::vector<float> f((size_t)kMels * kFftBins, 0.0f);
    for (int m = 0; m < kMels; m++) {
        const double lo = edges[m], mid = edges[m + 1], hi = edges[m + 2];
        for (int b = 0; b < kFftBins; b++) {
            const double fb = b * 8000.0 / (kFftBins - 1);
            double w = 0;
            if (fb > lo && fb <= mid) w = (fb - lo) / (mid - lo);
            else if (fb > mid && fb < hi) w = (hi - fb) / (hi - mid);
            f[(size_t)m * kFftBins + b] = (float)(w * 2.0 / (hi - lo));
        }
    }
    return f;
}

// Token texts: the single bytes, then syllables with and without a leading space.
std::vector<std::string> text_tokens() {
    std::vector<std::string> t;
    for (int b = 0; b < 256; b++) t.push_back(std::string(1, (char)b));
    const char *cons = "bdfghklmnprstvz";
    const char *vow = "aeiou";
    for (int i = 0; (int)t.size() < kTextTokens; i++) {
        std::string s;
        int k = i;
        do {
            s += cons[k % 15];
            k /= 15;
            s += vow[k % 5];
            k /= 5;
        } while (k > 0);
        t.push_back(" " + s);
        if ((int)t.size() < kTextTokens) t.push_back(s);
    }
    return t;
}

} // namespace

int write_whisper_model(const char *out, bool bench) {
    const WhisperShape sh = bench ? WhisperShape{384, 6, 4, 4} : WhisperShape{64, 2, 2, 1};
    // Decoder positions (prompt and task tokens included) before the end of text.
    const int32_t kStopAt = bench ? 120 : 40;
    FILE *f = fopen(out, "wb");
    if (!f) {
        fprintf(stderr, "cannot write %s\n", out);
        return 1;
    }
    Writer w{f};
    w.i32(GGML_FILE_MAGIC);
    for (int32_t v : {kVocab, kAudioCtx, sh.n_state, sh.n_head, sh.n_audio_layer, kTextCtx, sh.n_state, sh.n_head,
                      sh.n_text_layer, kMels})
        w.i32(v);
    w.i32(1); // f16 weights

    w.i32(kMels);
    w.i32(kFftBins);
    for (float x : mel_filters()) w.f32(x);

    const std::vector<std::string> toks = text_tokens();
    w.i32((int32_t)toks.size());
    for (const auto &t : toks) {
        w.i32((int32_t)t.size());
        w.raw(t.data(), t.size());
    }

    const int32_t n = sh.n_state;
    const float s = 1.0f / std::sqrt((float)n), s4 = 1.0f / std::sqrt(4.0f * n);
    auto ln = [&](const std::string &p) {
        w.tensor(p + ".weight", {n}, false, 0, 1.0f);
        w.tensor(p + ".bias", {n}, false, 0, 0.0f);
    };
    auto attn = [&](const std::string &p) {
        w.tensor(p + ".query.weight", {n, n}, true, s);
        w.tensor(p + ".query.bias", {n}, false, 0.02f);
        w.tensor(p + ".key.weight", {n, n}, true, s);
        w.tensor(p + ".value.weight", {n, n}, true, s);
        w.tensor(p + ".value.bias", {n}, false, 0.02f);
        w.tensor(p + ".out.weight", {n, n}, true, s);
        w.tensor(p + ".out.bias", {n}, false, 0.02f);
    };
    auto mlp = [&](const std::string &p) {
        w.tensor(p + ".mlp.0.weight", {n, 4 * n}, true, s);
        w.tensor(p + ".mlp.0.bias", {4 * n}, false, 0.02f);
        w.tensor(p + ".mlp.2.weight", {4 * n, n}, true, s4);
        w.tensor(p + ".mlp.2.bias", {n}, false, 0.02f);
    };

    w.tensor("encoder.positional_embedding", {n, kAudioCtx}, false, 0.1f);
    w.tensor("encoder.conv1.weight", {3, kMels, n}, true, 1.0f / std::sqrt(3.0f * kMels));
    w.tensor("encoder.conv1.bias", {1, n}, false, 0.02f);
    w.tensor("encoder.conv2.weight", {3, n, n}, true, 1.0f / std::sqrt(3.0f * n));
    w.tensor("encoder.conv2.bias", {1, n}, false, 0.02f);
    ln("encoder.ln_post");
    for (int l = 0; l < sh.n_audio_layer; l++) {
        const std::string p = "encoder.blocks." + std::to_string(l);
        ln(p + ".mlp_ln");
        mlp(p);
        ln(p + ".attn_ln");
        attn(p + ".attn");
    }
    std::vector<float> tok((size_t)n * kVocab);
    for (auto &x : tok) x = normal();
    // Strong enough that the token a position points at beats the token just
    // read (whose own score grows with the width): else it repeats.
    const float pos_scale = 0.5f * std::sqrt((float)n);
    std::vector<float> pos((size_t)n * kTextCtx);
    for (int32_t t = 0; t < kTextCtx; t++)
        for (int32_t i = 0; i < n; i++)
            pos[(size_t)t * n + i] = pos_scale * (t < kStopAt ? normal() : tok[(size_t)kEot * n + i]);
    w.tensor("decoder.positional_embedding", {n, kTextCtx}, false, pos);
    w.tensor("decoder.token_embedding.weight", {n, kVocab}, true, tok);
    w.tensor("decoder.ln.weight", {n}, false, 0, 3.0f);
    w.tensor("decoder.ln.bias", {n}, false, 0, 0.0f);
    for (int l = 0; l < sh.n_text_layer; l++) {
        const std::string p = "decoder.blocks." + std::to_string(l);
        ln(p + ".mlp_ln");
        mlp(p);
        ln(p + ".attn_ln");
        attn(p + ".attn");
        ln(p + ".cross_attn_ln");
        attn(p + ".cross_attn");
    }
    const bool ok = w.ok && fclose(f) == 0;
    if (!ok) fprintf(stderr, "cannot write %s\n", out);
    return ok ? 0 : 1;
}
