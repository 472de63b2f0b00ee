// UNet building blocks on ggml (see unet_blocks.h).
#include "unet_blocks.h"

namespace {

// Both vectors hold one value for each of the c channels, which group_norm spreads over the image
// through per_channel.
NormW norm_w(WeightSet &ws, const std::string &p, int c) { return {ws.get(p + ".weight", {c}), ws.get(p + ".bias", {c})}; }

// ggml lists the fastest-varying dimension first, so a PyTorch kernel of [out, in, k, k] is asked
// for as [k, k, in, out].
ConvW conv_w(WeightSet &ws, const std::string &p, int in, int out, int k) {
    return {ws.get(p + ".weight", {k, k, in, out}), ws.get(p + ".bias", {out})};
}

LinearW linear_w(WeightSet &ws, const std::string &p, int in, int out) {
    return {ws.get(p + ".weight", {in, out}), ws.get(p + ".bias", {out})};
}

// A per-channel vector shaped to broadcast over [w, h, c, n].
ggml_tensor *per_channel(ggml_context *c, ggml_tensor *v) { return ggml_reshape_4d(c, v, 1, 1, v->ne[0], 1); }

} // namespace

// The numbers in the names skip layers without weights, such as the SiLU between norm and conv.
// When in == out, skip.w stays null, which resblock tests.
ResBlockW load_resblock(WeightSet &ws, const std::string &p, int in, int out, int emb_dim) {
    ResBlockW r;
    r.in_norm = norm_w(ws, p + ".in_layers.0", in);
    r.in_conv = conv_w(ws, p + ".in_layers.2", in, out, 3);
    r.emb = linear_w(ws, p + ".emb_layers.1", emb_dim, out);
    r.out_norm = norm_w(ws, p + ".out_layers.0", out);
    r.out_conv = conv_w(ws, p + ".out_layers.3", out, out, 3);
    if (in != out) r.skip = conv_w(ws, p + ".skip_connection", in, out, 1);
    return r;
}

ggml_tensor *group_norm(ggml_context *c, ggml_tensor *x, const NormW &n) {
    x = ggml_group_norm(c, x, 32, 1e-5f);
    return ggml_add(c, ggml_mul(c, x, per_channel(c, n.w)), per_channel(c, n.b));
}

// A 3x3 kernel at stride 1 with pad 1 keeps the size (64 + 2 - 3 + 1 = 64), which resblock needs
// for its final add.
ggml_tensor *conv2d(ggml_context *c, ggml_tensor *x, const ConvW &w, int stride, int pad) {
    x = ggml_conv_2d(c, w.w, x, stride, stride, pad, pad, 1, 1);
    return ggml_add(c, x, per_channel(c, w.b));
}

ggml_tensor *resblock(ggml_context *c, ggml_tensor *x, ggml_tensor *emb, const ResBlockW &r) {
    ggml_tensor *h = conv2d(c, ggml_silu(c, group_norm(c, x, r.in_norm)), r.in_conv, 1, 1);
    ggml_tensor *e = ggml_add(c, ggml_mul_mat(c, r.emb.w, ggml_silu(c, emb)), r.emb.b); // [out, n]
    // [out, n] becomes [1, 1, out, n], so each image of the batch gets its own shift; per_channel
    // would fix the batch at 1.
    h = ggml_add(c, h, ggml_reshape_4d(c, e, 1, 1, e->ne[0], e->ne[1]));
    h = conv2d(c, ggml_silu(c, group_norm(c, h, r.out_norm)), r.out_conv, 1, 1);
    ggml_tensor *skip = r.skip.w ? conv2d(c, x, r.skip, 1, 0) : x;
    return ggml_add(c, skip, h);
}
