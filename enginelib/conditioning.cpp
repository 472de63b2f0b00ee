// Prompt to UNet conditioning (see conditioning.h).
#include "conditioning.h"

// Turns a prompt into one flat float array for the UNet: encode_prompt splits it into windows,
// runs each through the text encoder, rescales it with apply_emphasis and appends the rows in
// window order.
int default_clip_skip(SdVersion v) { return v == SdVersion::sd1 ? 1 : 2; }

int32_t clip_pad_id(SdVersion v, const ClipTokenizer &tok) { return v == SdVersion::sd1 ? tok.end_id() : 0; }

void apply_emphasis(std::vector<float> &hidden, const std::vector<float> &weights, int width) {
    if (hidden.empty() || hidden.size() != weights.size() * (size_t)width) return;
    double before = 0, after = 0;
    for (float v : hidden) before += v;
    for (size_t t = 0; t < weights.size(); t++)
        for (int i = 0; i < width; i++) hidden[t * width + i] *= weights[t];
    for (float v : hidden) after += v;
    if (after == 0) return;
    // Both sums cover the same number of values, so their ratio is the ratio of the means: values
    // 1 and 3 with weights 1 and 2 sum to 4, then 7, and 4/7 brings them back to 4.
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
        // A failure here leaves the earlier windows in out and n_windows unset, so neither may be
        // used after false.
        if (!text.encode(w.ids, clip_skip, hidden, err)) return false;
        apply_emphasis(hidden, w.weights, text.config().width);
        out.insert(out.end(), hidden.begin(), hidden.end());
    }
    n_windows = (int)windows.size();
    return true;
}
