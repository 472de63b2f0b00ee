// Prompt to UNet conditioning (see conditioning.h).
#include "image/conditioning.h"

#include <algorithm>

// Turns a prompt into the rows of floats that condition a diffusion model. A tokenizer cuts the
// prompt into weighted windows, each window runs through its text encoder, apply_emphasis
// reweights the resulting rows in place, and the rows are joined in prompt order. The SD 3.x path
// builds on the SDXL one and then adds T5 rows through encode_t5, which Flux shares. When a
// function returns false, its output vectors may already be cleared or partly filled.
int default_clip_skip(SdVersion v) { return v == SdVersion::sd1 ? 1 : 2; }

int32_t clip_pad_id(SdVersion v, const ClipTokenizer &tok) { return v == SdVersion::sd1 ? tok.end_id() : 0; }

// With width 1, states {1, 3} and weights {1, 2} become {1, 6}; the sums are 4 and 7, so scaling
// by 4/7 gives about {0.57, 3.43}, which again sums to 4.
void apply_emphasis(std::vector<float> &hidden, const std::vector<float> &weights, int width) {
    // On a size mismatch the states stay unweighted and no error is raised; the check keeps the
    // indexing below in range.
    if (hidden.empty() || hidden.size() != weights.size() * (size_t)width) return;
    double before = 0, after = 0;
    for (float v : hidden) before += v;
    for (size_t t = 0; t < weights.size(); t++)
        for (int i = 0; i < width; i++) hidden[t * width + i] *= weights[t];
    for (float v : hidden) after += v;
    // A zero sum cannot be divided by, so the states keep their weights without being rescaled.
    if (after == 0) return;
    const float scale = (float)(before / after);
    for (float &v : hidden) v *= scale;
}

bool encode_prompt(ClipTextModel &text, const ClipTokenizer &tok, SdVersion v, const std::string &prompt,
                   int clip_skip, std::vector<float> &out, int &n_windows, std::string &err) {
    if (clip_skip <= 0) clip_skip = default_clip_skip(v);
    const std::vector<TokenWindow> windows = tok.windows(prompt, clip_pad_id(v, tok));
    out.clear();
    for (const TokenWindow &w : windows) {
        std::vector<float> hidden;
        if (!text.encode(w.ids, clip_skip, hidden, err)) return false;
        // Runs per window, so strong emphasis in one window does not rescale the others.
        apply_emphasis(hidden, w.weights, text.config().width);
        out.insert(out.end(), hidden.begin(), hidden.end());
    }
    n_windows = (int)windows.size();
    return true;
}

bool encode_prompt_sdxl(ClipTextModel &clip_l, ClipTextModel &clip_g, const ClipTokenizer &tok,
                        const std::string &prompt, int clip_skip, std::vector<float> &context, int &n_windows,
                        std::vector<float> &pooled, std::string &err, std::vector<float> *pooled_l) {
    if (clip_skip <= 0) clip_skip = default_clip_skip(SdVersion::sdxl);
    // The same tokens for both; only the padding differs.
    const std::vector<TokenWindow> wl = tok.windows(prompt, tok.end_id()), wg = tok.windows(prompt, 0);
    const int width_l = clip_l.config().width, width_g = clip_g.config().width, width = width_l + width_g;
    context.clear();
    pooled.clear();
    // Both lists cut the same prompt, so index i pairs the same tokens in each encoder.
    for (size_t i = 0; i < wl.size() && i < wg.size(); i++) {
        std::vector<float> hl, hg;
        // Only the first window requests pooled vectors; later windows pass null.
        if (!clip_l.encode_sdxl(wl[i].ids, clip_skip, hl, i == 0 ? pooled_l : nullptr, err) ||
            !clip_g.encode_sdxl(wg[i].ids, clip_skip, hg, i == 0 ? &pooled : nullptr, err))
            return false;
        apply_emphasis(hl, wl[i].weights, width_l);
        apply_emphasis(hg, wg[i].weights, width_g);
        // The offset where this window's rows begin; resize keeps the earlier windows in front of
        // it.
        const size_t rows = wl[i].ids.size(), at = context.size();
        context.resize(at + rows * width);
        for (size_t t = 0; t < rows; t++) {
            // With widths 768 and 1280, row 1 starts at offset 2048 and its second part at 2816.
            std::copy(hl.begin() + t * width_l, hl.begin() + (t + 1) * width_l, context.begin() + at + t * width);
            std::copy(hg.begin() + t * width_g, hg.begin() + (t + 1) * width_g,
                      context.begin() + at + t * width + width_l);
        }
    }
    n_windows = (int)wl.size();
    return true;
}

namespace {

// Each T5 sequence of the prompt, emphasis applied, rows appended to `out`.
bool encode_t5(const FlowTextEncoders &enc, const std::string &prompt, int length, int max_sequences,
               std::vector<float> &out, std::string &err) {
    for (const T5Tokens &s : enc.t5_tok->sequences(prompt, length, max_sequences)) {
        std::vector<float> hidden;
        if (!enc.t5->encode(s.ids, hidden, err)) return false;
        apply_emphasis(hidden, s.weights, enc.t5->config().width);
        out.insert(out.end(), hidden.begin(), hidden.end());
    }
    return true;
}

// As many T5 sequences as a prompt may have CLIP windows.
constexpr int kMaxT5Sequences = 64;

} // namespace

bool encode_prompt_sd3(const FlowTextEncoders &enc, const std::string &prompt, int clip_skip,
                       std::vector<float> &context, int &tokens, std::vector<float> &pooled, std::string &err) {
    if (!enc.clip_l || !enc.clip_g || !enc.clip_tok || !enc.t5 || !enc.t5_tok) {
        err = "SD 3.x needs CLIP-L, CLIP-G and T5-XXL";
        return false;
    }
    const int width = enc.t5->config().width;
    const int wl = enc.clip_l->config().width, wg = enc.clip_g->config().width;
    // A wider pair would spill past its row in the copy below.
    if (wl + wg > width) {
        err = "the CLIP encoders' states (" + std::to_string(wl + wg) + " wide) do not fit T5's " +
              std::to_string(width);
        return false;
    }
    std::vector<float> clip, pl, pg;
    int windows = 0;
    if (!encode_prompt_sdxl(*enc.clip_l, *enc.clip_g, *enc.clip_tok, prompt, clip_skip, clip, windows, pg, err, &pl))
        return false;
    const size_t rows = clip.size() / (wl + wg);
    // The zero fill supplies the padding: 2048 joined floats in a 4096-wide row leave 2048 zeros.
    context.assign(rows * width, 0.0f);
    for (size_t t = 0; t < rows; t++)
        std::copy(clip.begin() + t * (wl + wg), clip.begin() + (t + 1) * (wl + wg), context.begin() + t * width);
    // encode_t5 appends, so the CLIP rows stay first; one window and one 77-token sequence give
    // 154 rows.
    if (!encode_t5(enc, prompt, kSd3T5Tokens, kMaxT5Sequences, context, err)) return false;
    tokens = (int)(context.size() / width);
    pooled = pl;
    pooled.insert(pooled.end(), pg.begin(), pg.end());
    return true;
}

bool encode_prompt_flux(const FlowTextEncoders &enc, const std::string &prompt, int t5_tokens,
                        std::vector<float> &context, int &tokens, std::vector<float> &pooled, std::string &err) {
    if (!enc.clip_l || !enc.clip_tok || !enc.t5 || !enc.t5_tok) {
        err = "Flux needs CLIP-L and T5-XXL";
        return false;
    }
    // The hidden states are discarded; this call is made for the pooled vector alone.
    std::vector<float> unused;
    if (!enc.clip_l->encode_sdxl(enc.clip_tok->windows(prompt, enc.clip_tok->end_id())[0].ids, 2, unused, &pooled,
                                 err, true))
        return false;
    // Needed because encode_t5 appends to whatever the caller's vector holds.
    context.clear();
    if (!encode_t5(enc, prompt, t5_tokens, 1, context, err)) return false;
    tokens = (int)(context.size() / enc.t5->config().width);
    return true;
}
