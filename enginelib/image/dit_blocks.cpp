// The diffusion transformers' shared pieces (see dit_blocks.h).
#include "image/dit_blocks.h"

namespace {

// The token value index of channel k at patch position (py, px).
size_t patch_value(int k, int py, int px, int ch, bool channel_first) {
    // With ch 16, channel 3 at patch position (1, 0) lands at 3 * 4 + 2 = 14 when channel_first,
    // else at 2 * 16 + 3 = 35.
    return channel_first ? (size_t)k * 4 + py * 2 + px : (size_t)(py * 2 + px) * ch + k;
}

} // namespace

// The loops run to ph * 2 and pw * 2 while the latent is indexed with the full w and h, so an odd
// side would leave its last row or column out of the tokens.
std::vector<float> patchify(const std::vector<float> &latent, int w, int h, int ch, bool channel_first) {
    const int pw = w / 2, ph = h / 2;
    std::vector<float> t((size_t)4 * ch * pw * ph);
    for (int k = 0; k < ch; k++)
        for (int y = 0; y < ph * 2; y++)
            for (int x = 0; x < pw * 2; x++) {
                // Patches are numbered row by row: at w 6 (pw 3), pixel y 3, x 4 falls in token 1
                // * 3 + 2 = 5.
                const size_t token = (size_t)(y / 2) * pw + x / 2;
                t[token * 4 * ch + patch_value(k, y % 2, x % 2, ch, channel_first)] =
                    latent[((size_t)k * h + y) * w + x];
            }
    return t;
}

std::vector<float> unpatchify(const std::vector<float> &tokens, int w, int h, int ch, bool channel_first) {
    const int pw = w / 2, ph = h / 2;
    std::vector<float> latent((size_t)w * h * ch);
    for (int k = 0; k < ch; k++)
        for (int y = 0; y < ph * 2; y++)
            for (int x = 0; x < pw * 2; x++) {
                const size_t token = (size_t)(y / 2) * pw + x / 2;
                // The same index pair as in patchify with the two sides swapped, so a round trip
                // needs the same channel_first in both calls.
                latent[((size_t)k * h + y) * w + x] =
                    tokens[token * 4 * ch + patch_value(k, y % 2, x % 2, ch, channel_first)];
            }
    return latent;
}

ggml_tensor *dit_chunk(ggml_context *c, ggml_tensor *mod, int i, int parts) {
    const int64_t d = mod->ne[0] / parts, n = mod->ne[1];
    // The view keeps mod's own row stride, so each of the n rows gives its own chunk i. The copy
    // after it closes the gaps between rows, since ggml reshapes contiguous tensors.
    ggml_tensor *v = ggml_view_2d(c, mod, d, n, mod->nb[1], (size_t)i * d * ggml_element_size(mod));
    return ggml_reshape_3d(c, ggml_cont(c, v), d, 1, n);
}

ggml_tensor *dit_modulate(ggml_context *c, ggml_tensor *x, ggml_tensor *shift, ggml_tensor *scale) {
    ggml_tensor *n = ggml_norm(c, x, 1e-6f);
    // n + n * scale is n (1 + scale), so a zero scale and shift leave the normalized values as
    // they are.
    return ggml_add(c, ggml_add(c, n, ggml_mul(c, n, scale)), shift);
}

ggml_tensor *dit_gated_add(ggml_context *c, ggml_tensor *x, ggml_tensor *gate, ggml_tensor *y) {
    return ggml_add(c, x, ggml_mul(c, y, gate));
}

ggml_tensor *head_rms_norm(ggml_context *c, ggml_tensor *x, int heads, ggml_tensor *scale) {
    const int64_t dim = x->ne[0], tokens = x->ne[1], n = x->ne[2];
    // ggml_rms_norm works along the innermost dimension; putting dim / heads there gives each head
    // of each token its own norm instead of one over the whole width.
    ggml_tensor *h = ggml_reshape_4d(c, ggml_cont(c, x), dim / heads, heads, tokens, n);
    h = ggml_mul(c, ggml_rms_norm(c, h, 1e-6f), scale);
    return ggml_reshape_3d(c, h, dim, tokens, n);
}

ggml_tensor *gelu_mlp(ggml_context *c, ggml_tensor *x, const LinearW &fc1, const LinearW &fc2) {
    return linear(c, ggml_gelu(c, linear(c, x, fc1)), fc2);
}

ggml_tensor *dit_part(ggml_context *c, ggml_tensor *x, int dim, int64_t first, int64_t n) {
    int64_t ne0 = x->ne[0], ne1 = x->ne[1];
    (dim == 0 ? ne0 : ne1) = n;
    // Both strides stay those of x while one extent shrinks, and nb[dim] turns `first` into bytes
    // for either dimension.
    ggml_tensor *v = ggml_view_3d(c, x, ne0, ne1, x->ne[2], x->nb[1], x->nb[2], (size_t)first * x->nb[dim]);
    return ggml_cont(c, v);
}
