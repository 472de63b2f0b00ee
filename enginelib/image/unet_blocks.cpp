// UNet building blocks on ggml (see unet_blocks.h).
#include "image/unet_blocks.h"

#include "image/sd_graph.h"

namespace {

// The most transformer blocks one spatial transformer may have (SDXL's have 10).
constexpr int kMaxTransformerBlocks = 64;

NormW norm_w(WeightSet &ws, const std::string &p, int c) { return {ws.get(p + ".weight", {c}), ws.get(p + ".bias", {c})}; }

// The shape is in ggml's order, fastest dimension first, which is why the output count stands last
// and the bias has one value per output channel.
ConvW conv_w(WeightSet &ws, const std::string &p, int in, int out, int k) {
    return {ws.get(p + ".weight", {k, k, in, out}), ws.get(p + ".bias", {out})};
}

// A per-channel vector shaped to broadcast over [w, h, c, n].
ggml_tensor *per_channel(ggml_context *c, ggml_tensor *v) { return ggml_reshape_4d(c, v, 1, 1, v->ne[0], 1); }

} // namespace

LinearW load_linear(WeightSet &ws, const std::string &p, int in, int out, bool bias) {
    return {ws.get(p + ".weight", {in, out}), bias ? ws.get(p + ".bias", {out}) : nullptr};
}

ggml_tensor *linear(ggml_context *c, ggml_tensor *x, const LinearW &l) {
    // ggml_mul_mat takes the weight first and matches dimension 0 of both operands, so [in, out]
    // with [in, tokens] gives [out, tokens].
    ggml_tensor *y = ggml_mul_mat(c, l.w, x);
    return l.b ? ggml_add(c, y, l.b) : y;
}

// The numbers in the names are places in a sequence that also counts steps without weights, such
// as the SiLU between in_layers.0 and in_layers.2.
ResBlockW load_resblock(WeightSet &ws, const std::string &p, int in, int out, int emb_dim) {
    ResBlockW r;
    r.in_norm = norm_w(ws, p + ".in_layers.0", in);
    r.in_conv = conv_w(ws, p + ".in_layers.2", in, out, 3);
    r.emb = load_linear(ws, p + ".emb_layers.1", emb_dim, out);
    r.out_norm = norm_w(ws, p + ".out_layers.0", out);
    r.out_conv = conv_w(ws, p + ".out_layers.3", out, out, 3);
    // resblock() takes a null skip.w to mean that the input is added as it is, which works only
    // when in equals out.
    if (in != out) r.skip = conv_w(ws, p + ".skip_connection", in, out, 1);
    return r;
}

ggml_tensor *group_norm(ggml_context *c, ggml_tensor *x, const NormW &n, float eps) {
    x = ggml_group_norm(c, x, 32, eps);
    // Scale and shift hold one value per channel, while channels are dimension 2 of an image. They
    // are reshaped to [1, 1, c, 1] so that ggml repeats them over pixels and batch.
    return ggml_add(c, ggml_mul(c, x, per_channel(c, n.w)), per_channel(c, n.b));
}

// A side becomes (side + 2 * pad - k) / stride + 1, rounded down. A 3x3 kernel with pad 1 keeps 64
// at stride 1 and makes it 32 at stride 2. The bias is added unconditionally, so w.b must not be
// null.
ggml_tensor *conv2d(ggml_context *c, ggml_tensor *x, const ConvW &w, int stride, int pad) {
    x = weight_conv_2d(c, w.w, x, stride, pad);
    return ggml_add(c, x, per_channel(c, w.b));
}

ggml_tensor *resblock(ggml_context *c, ggml_tensor *x, ggml_tensor *emb, const ResBlockW &r) {
    ggml_tensor *h = conv2d(c, ggml_silu(c, group_norm(c, x, r.in_norm, r.eps)), r.in_conv, 1, 1);
    if (emb) {
        ggml_tensor *e = ggml_add(c, ggml_mul_mat(c, r.emb.w, ggml_silu(c, emb)), r.emb.b); // [out, n]
        // The embedding becomes one offset per channel, the same at each pixel. When emb has a
        // single row, it is repeated over the whole batch as well.
        h = ggml_add(c, h, ggml_reshape_4d(c, e, 1, 1, e->ne[0], e->ne[1]));
    }
    h = conv2d(c, ggml_silu(c, group_norm(c, h, r.out_norm, r.eps)), r.out_conv, 1, 1);
    // The shortcut starts from x as it came in, before the norm; a 1x1 kernel without padding
    // keeps its sides equal to those of h.
    ggml_tensor *skip = r.skip.w ? conv2d(c, x, r.skip, 1, 0) : x;
    return ggml_add(c, skip, h);
}

TransformerW load_transformer(WeightSet &ws, const std::string &p, int ch, int context_dim, bool linear, int heads) {
    TransformerW t;
    t.linear = linear;
    t.heads = heads;
    t.norm = norm_w(ws, p + ".norm", ch);
    auto proj = [&](const std::string &name) {
        // Both forms are stored in a ConvW, so t.linear is what tells spatial_transformer() how to
        // apply them.
        return linear ? ConvW{ws.get(name + ".weight", {ch, ch}), ws.get(name + ".bias", {ch})}
                      : conv_w(ws, name, ch, ch, 1);
    };
    t.proj_in = proj(p + ".proj_in");
    t.proj_out = proj(p + ".proj_out");
    for (int i = 0; i < kMaxTransformerBlocks; i++) {
        const std::string b = p + ".transformer_blocks." + std::to_string(i) + ".";
        // Block 0 is asked for without a probe, so a transformer always has at least one block;
        // later ones are loaded until the first gap.
        if (i > 0 && !ws.has(b + "norm1.weight")) break;
        // Queries come from the pixels at width ch. Keys and values come from the pixels too in
        // attn1, but from the text in attn2, hence the separate kv_dim.
        auto attn = [&](const std::string &a, int kv_dim) {
            return AttnW{ws.get(b + a + ".to_q.weight", {ch, ch}), ws.get(b + a + ".to_k.weight", {kv_dim, ch}),
                         ws.get(b + a + ".to_v.weight", {kv_dim, ch}), load_linear(ws, b + a + ".to_out.0", ch, ch)};
        };
        TransformerBlockW tb;
        tb.attn1 = attn("attn1", ch);
        tb.attn2 = attn("attn2", context_dim);
        tb.norm1 = norm_w(ws, b + "norm1", ch);
        tb.norm2 = norm_w(ws, b + "norm2", ch);
        tb.norm3 = norm_w(ws, b + "norm3", ch);
        // The first layer makes the value and the gate together, each 4 * ch wide, and the second
        // takes only their product. For ch = 320 the widths are 2560, then 1280, then 320.
        tb.ff_in = load_linear(ws, b + "ff.net.0.proj", ch, 8 * ch);
        tb.ff_out = load_linear(ws, b + "ff.net.2", 4 * ch, ch);
        t.blocks.push_back(tb);
    }
    return t;
}

namespace {

ggml_tensor *layer_norm(ggml_context *c, ggml_tensor *x, const NormW &n) {
    // ggml_norm works along dimension 0, which for tokens is the channels, so scale and shift need
    // no reshaping here.
    return ggml_add(c, ggml_mul(c, ggml_norm(c, x, 1e-5f), n.w), n.b);
}

ggml_tensor *attention(ggml_context *c, ggml_tensor *x, ggml_tensor *ctx, const AttnW &a, int heads,
                       ggml_tensor *key_mask) {
    // ctx supplies both keys and values, and passing x itself as ctx makes this self-attention.
    // The result has as many tokens as x, whatever the length of ctx.
    ggml_tensor *o = multihead_attention(c, ggml_mul_mat(c, a.q, x), ggml_mul_mat(c, a.k, ctx),
                                         ggml_mul_mat(c, a.v, ctx), heads, false, key_mask);
    return linear(c, o, a.out);
}

} // namespace

ggml_tensor *spatial_transformer(ggml_context *c, ggml_tensor *x, ggml_tensor *context, const TransformerW &t,
                                 ggml_tensor *context_mask) {
    // The sizes are noted now because the tokens lose the split of w * h, which is needed to
    // restore the image at the end.
    const int64_t w = x->ne[0], h = x->ne[1], ch = x->ne[2], n = x->ne[3];
    ggml_tensor *in = x;
    x = group_norm(c, x, t.norm, 1e-6f);
    // The convolution needs the image layout and the linear projection needs channels in dimension
    // 0, so one runs before the reshape to tokens and the other after it. The way out mirrors
    // this.
    if (!t.linear) x = conv2d(c, x, t.proj_in, 1, 0);
    // Pixels become tokens: [c, w * h, n], row by row.
    x = ggml_reshape_3d(c, ggml_cont(c, ggml_permute(c, x, 1, 2, 0, 3)), ch, w * h, n);
    if (t.linear) x = ggml_add(c, ggml_mul_mat(c, t.proj_in.w, x), t.proj_in.b);

    for (const TransformerBlockW &b : t.blocks) {
        ggml_tensor *n1 = layer_norm(c, x, b.norm1);
        // The normalised tokens serve as queries and as context, with no mask, since the padding
        // exists only in the text conditioning.
        x = ggml_add(c, x, attention(c, n1, n1, b.attn1, t.heads, nullptr));
        x = ggml_add(c, x, attention(c, layer_norm(c, x, b.norm2), context, b.attn2, t.heads, context_mask));
        ggml_tensor *f = linear(c, layer_norm(c, x, b.norm3), b.ff_in); // [8c, tokens, n]: value, gate
        const int64_t inner = f->ne[0] / 2;
        // The view starts `at` elements into each row but keeps the full row stride, so it has
        // gaps; ggml_cont copies it into a dense tensor.
        auto half = [&](int64_t at) {
            return ggml_cont(c, ggml_view_3d(c, f, inner, f->ne[1], f->ne[2], f->nb[1], f->nb[2],
                                             at * ggml_element_size(f)));
        };
        // The second half, through GELU, scales the first element by element. Of 2560 channels, 0
        // to 1279 are the value and 1280 to 2559 the gate.
        f = ggml_mul(c, half(0), ggml_gelu_erf(c, half(inner)));
        x = ggml_add(c, x, linear(c, f, b.ff_out));
    }

    if (t.linear) x = ggml_add(c, ggml_mul_mat(c, t.proj_out.w, x), t.proj_out.b);
    // Tokens back to pixels: [w, h, c, n].
    x = ggml_cont(c, ggml_permute(c, ggml_reshape_4d(c, x, ch, w, h, n), 2, 0, 1, 3));
    if (!t.linear) x = conv2d(c, x, t.proj_out, 1, 0);
    // The untouched input is added back, so the blocks compute a change to the image, and the
    // result must have the shape of x.
    return ggml_add(c, x, in);
}

ConvW load_conv(WeightSet &ws, const std::string &prefix, int in, int out, int k) { return conv_w(ws, prefix, in, out, k); }

NormW load_norm(WeightSet &ws, const std::string &prefix, int channels) { return norm_w(ws, prefix, channels); }

ggml_tensor *downsample(ggml_context *c, ggml_tensor *x, const ConvW &w) { return conv2d(c, x, w, 2, 1); }

ggml_tensor *upsample(ggml_context *c, ggml_tensor *x, const ConvW &w) {
    // Nearest-neighbour scaling turns 32 into 64, and the padded 3x3 convolution keeps that size.
    return conv2d(c, ggml_upscale(c, x, 2, GGML_SCALE_MODE_NEAREST), w, 1, 1);
}

TimeEmbedW load_time_embed(WeightSet &ws, const std::string &p, int channels, int emb_dim) {
    // The third field records the input width. time_embedding() makes sinusoids of that width,
    // while label_embedding() gets its input ready-made and does not read it.
    return {load_linear(ws, p + ".0", channels, emb_dim), load_linear(ws, p + ".2", emb_dim, emb_dim), channels};
}

namespace {

ggml_tensor *embed_mlp(ggml_context *c, ggml_tensor *x, const TimeEmbedW &t) {
    return linear(c, ggml_silu(c, linear(c, x, t.in)), t.out);
}

} // namespace

ggml_tensor *time_embedding(ggml_context *c, ggml_tensor *timesteps, const TimeEmbedW &t) {
    // The sinusoids must be as wide as the input of t.in, which holds because load_time_embed()
    // uses the same `channels` for both.
    return embed_mlp(c, ggml_timestep_embedding(c, timesteps, t.channels, 10000), t);
}

ggml_tensor *label_embedding(ggml_context *c, ggml_tensor *y, const TimeEmbedW &t) { return embed_mlp(c, y, t); }
