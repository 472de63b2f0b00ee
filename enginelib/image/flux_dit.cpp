// Flux.1's DiT (see flux_dit.h). The width is img_in's output, the head
// size the query norm's, the rotary axes split a head as the real model
// does (an eighth for the unused first axis, the rest halved between patch
// row and column: 16, 56, 56 of 128), blocks counted from the checkpoint.
#include "image/flux_dit.h"

#include <cmath>

namespace {

// Loads the Flux transformer and runs it once per call to predict a velocity for a latent. load
// derives the sizes from tensor shapes and gathers the weights; eval cuts the latent into patch
// tokens, computes the rotary tables, runs the graph that build describes and puts the tokens back
// together. In build, text and image pass through the double blocks as two streams with joint
// attention, then through the single blocks as one sequence. Text comes before image in the tables
// and in every joined sequence, and the slices rely on that order. load must succeed before eval
// or compute_bytes can do anything.
constexpr int kMaxBlocks = 256, kFreqDim = 256;

struct Qkv {
    ggml_tensor *q, *k, *v;
};

// q, k, v of a fused projection [3 width (+ more), tokens, 1], q and k RMS-normed per head and rotated.
Qkv split_qkv(ggml_context *c, ggml_tensor *all, int64_t width, int heads, ggml_tensor *q_norm, ggml_tensor *k_norm,
              ggml_tensor *cos_t, ggml_tensor *sin_t) {
    // The first 3 * width values are q, k and v in that order; what follows them in a single block
    // is left for the caller.
    ggml_tensor *q = head_rms_norm(c, dit_part(c, all, 0, 0, width), heads, q_norm);
    ggml_tensor *k = head_rms_norm(c, dit_part(c, all, 0, width, width), heads, k_norm);
    // v is neither normed nor rotated: positions act through the products of q and k alone.
    return {flux_rope(c, q, heads, cos_t, sin_t), flux_rope(c, k, heads, cos_t, sin_t),
            dit_part(c, all, 0, 2 * width, width)};
}

} // namespace

void flux_rope_tables(int txt, int ph, int pw, const int axes[3], std::vector<float> &cos_t,
                      std::vector<float> &sin_t) {
    const int half = (axes[0] + axes[1] + axes[2]) / 2, tokens = txt + ph * pw;
    // Every row starts as cos 1, sin 0, a rotation by nothing. The txt text rows keep that, and
    // the loop below overwrites the image rows after them.
    cos_t.assign((size_t)half * tokens, 1.0f);
    sin_t.assign((size_t)half * tokens, 0.0f);
    for (int i = 0; i < ph * pw; i++) {
        // Position on the three axes: with pw 64, patch 130 is row 2, column 2. The first axis
        // stays at 0, so its angles are 0 for the image too.
        const int pos[3] = {0, i / pw, i % pw};
        float *cr = &cos_t[(size_t)(txt + i) * half], *sr = &sin_t[(size_t)(txt + i) * half];
        int j0 = 0;
        for (int a = 0; a < 3; a++) {
            for (int j = 0; j < axes[a] / 2; j++) {
                // The first pair of an axis turns by one radian per patch and later pairs ever
                // more slowly, down to nearly 1/10000 of that.
                const double angle = pos[a] * std::pow(10000.0, -2.0 * j / axes[a]);
                cr[j0 + j] = (float)std::cos(angle);
                sr[j0 + j] = (float)std::sin(angle);
            }
            // Each axis fills its own run of pairs: axes of 16, 56 and 56 start at pairs 0, 8 and
            // 36 of 64.
            j0 += axes[a] / 2;
        }
    }
}

ggml_tensor *flux_rope(ggml_context *c, ggml_tensor *x, int heads, ggml_tensor *cos_t, ggml_tensor *sin_t) {
    // Two neighbouring values form one rotated pair, so a head of 128 has 64 pairs, which must
    // equal the tables' row length.
    const int64_t dim = x->ne[0], tokens = x->ne[1], half = dim / heads / 2;
    // [2, pairs, heads, tokens]; the tables [1, pairs, 1, tokens] broadcast over the heads.
    ggml_tensor *p = ggml_reshape_4d(c, ggml_cont(c, x), 2, half, heads, tokens);
    auto part = [&](int i) {
        // Takes the first or second value of every pair; the byte offset is one element and the
        // strides stay those of p.
        return ggml_cont(c, ggml_view_4d(c, p, 1, half, heads, tokens, p->nb[1], p->nb[2], p->nb[3], i * p->nb[0]));
    };
    ggml_tensor *a = part(0), *b = part(1);
    ggml_tensor *ct = ggml_reshape_4d(c, cos_t, 1, half, 1, tokens), *st = ggml_reshape_4d(c, sin_t, 1, half, 1, tokens);
    // The plane rotation (a cos - b sin, a sin + b cos). Both results read the unrotated a and b.
    ggml_tensor *ra = ggml_sub(c, ggml_mul(c, a, ct), ggml_mul(c, b, st));
    ggml_tensor *rb = ggml_add(c, ggml_mul(c, a, st), ggml_mul(c, b, ct));
    // Joining along dimension 0 puts each pair's two values side by side again, so the reshape
    // restores the input's order. The last extent is 1: this takes a batch of one.
    return ggml_reshape_3d(c, ggml_concat(c, ra, rb, 0), dim, tokens, 1);
}

void flux_double_block(ggml_context *c, const FluxDoubleW &b, int heads, ggml_tensor *vec_silu, ggml_tensor *cos_t,
                       ggml_tensor *sin_t, ggml_tensor *&img, ggml_tensor *&txt) {
    const int64_t W = img->ne[0], nt = txt->ne[1], ni = img->ne[1];
    // One projection per stream yields 6 * W values, cut into six chunks by ch.
    ggml_tensor *im = linear(c, vec_silu, b.img.mod), *tm = linear(c, vec_silu, b.txt.mod);
    // Chunks: shift, scale, gate of the attention, then of the MLP.
    auto ch = [&](ggml_tensor *m, int i) { return dit_chunk(c, m, i, 6); };
    // The rotary tables cover [text ‖ image]: each stream rotates with its own tokens' rows.
    ggml_tensor *ct_txt = dit_part(c, cos_t, 1, 0, nt), *st_txt = dit_part(c, sin_t, 1, 0, nt);
    ggml_tensor *ct_img = dit_part(c, cos_t, 1, nt, ni), *st_img = dit_part(c, sin_t, 1, nt, ni);
    // Both streams' q, k and v are taken before either stream is updated, so the attention sees
    // the two as they entered the block.
    const Qkv iq = split_qkv(c, linear(c, dit_modulate(c, img, ch(im, 0), ch(im, 1)), b.img.qkv), W, heads,
                             b.img.q_norm, b.img.k_norm, ct_img, st_img);
    const Qkv tq = split_qkv(c, linear(c, dit_modulate(c, txt, ch(tm, 0), ch(tm, 1)), b.txt.qkv), W, heads,
                             b.txt.q_norm, b.txt.k_norm, ct_txt, st_txt);
    // Joined along the tokens, text first, so every token attends to both streams. The result is
    // cut apart at nt below, in the same order.
    ggml_tensor *a = multihead_attention(c, ggml_concat(c, tq.q, iq.q, 1), ggml_concat(c, tq.k, iq.k, 1),
                                         ggml_concat(c, tq.v, iq.v, 1), heads, false);
    img = dit_gated_add(c, img, ch(im, 2), linear(c, dit_part(c, a, 1, nt, ni), b.img.proj));
    // Reads the img that the line before has just updated: the MLP works on the stream after
    // attention, so these two lines cannot be swapped.
    img = dit_gated_add(c, img, ch(im, 5), gelu_mlp(c, dit_modulate(c, img, ch(im, 3), ch(im, 4)), b.img.mlp0, b.img.mlp2));
    txt = dit_gated_add(c, txt, ch(tm, 2), linear(c, dit_part(c, a, 1, 0, nt), b.txt.proj));
    txt = dit_gated_add(c, txt, ch(tm, 5), gelu_mlp(c, dit_modulate(c, txt, ch(tm, 3), ch(tm, 4)), b.txt.mlp0, b.txt.mlp2));
}

ggml_tensor *flux_single_block(ggml_context *c, const FluxSingleW &b, int heads, ggml_tensor *vec_silu,
                               ggml_tensor *cos_t, ggml_tensor *sin_t, ggml_tensor *x) {
    // One projection feeds attention and MLP side by side, and another merges them. With W 3072
    // and an MLP of 12288, linear1 gives 9216 + 12288 = 21504 values and linear2 takes 3072 +
    // 12288 = 15360.
    const int64_t W = x->ne[0];
    ggml_tensor *m = linear(c, vec_silu, b.mod); // shift, scale, gate
    ggml_tensor *h = linear(c, dit_modulate(c, x, dit_chunk(c, m, 0, 3), dit_chunk(c, m, 1, 3)), b.linear1);
    const Qkv q = split_qkv(c, h, W, heads, b.q_norm, b.k_norm, cos_t, sin_t);
    ggml_tensor *a = multihead_attention(c, q.q, q.k, q.v, heads, false);
    ggml_tensor *mlp = ggml_gelu(c, dit_part(c, h, 0, 3 * W, b.mlp));
    // Attention output first, then MLP: linear2's input columns are laid out in that order.
    return dit_gated_add(c, x, dit_chunk(c, m, 2, 3), linear(c, ggml_concat(c, a, mlp, 0), b.linear2));
}

bool FluxDit::load(const Checkpoint &ck, ggml_backend_t backend, std::string &err, const WeightOptions &opts) {
    // The weights may sit under the full checkpoint's prefix or at the root; img_in decides for
    // all the names below.
    const std::string p = ck.find("model.diffusion_model.img_in.weight") ? "model.diffusion_model." : "";
    // Each lookup runs only if the one before succeeded, so err keeps the message of the first
    // tensor that failed.
    const CheckpointTensor *img = ck.float_tensor(p + "img_in.weight", err);
    const CheckpointTensor *txt = img ? ck.float_tensor(p + "txt_in.weight", err) : nullptr;
    const CheckpointTensor *vec = txt ? ck.float_tensor(p + "vector_in.in_layer.weight", err) : nullptr;
    const CheckpointTensor *qn = vec ? ck.float_tensor(p + "double_blocks.0.img_attn.norm.query_norm.scale", err)
                                     : nullptr;
    if (!qn) return false;
    // A linear weight in ggml order is [inputs, outputs], so img_in gives the token size in ne[0]
    // and the model width in ne[1].
    width_ = (int)img->ne[1];
    in_ch_ = (int)img->ne[0];
    context_dim_ = (int)txt->ne[0];
    vec_dim_ = (int)vec->ne[0];
    const int hd = (int)qn->ne[0];
    // A width of 3072 with a query norm of 128 values makes 24 heads.
    heads_ = hd > 0 ? width_ / hd : 0;
    axes_[0] = hd / 8;
    axes_[1] = axes_[2] = (hd - axes_[0]) / 2;
    // The heads must fill the width exactly, a token must hold four latent pixels, and each axis
    // must split into pairs. A head of 16 passes the first tests but gives axes of 2, 7 and 7, and
    // 7 is odd; 128 gives 16, 56 and 56.
    if (hd < 16 || hd % 16 != 0 || heads_ < 1 || heads_ * hd != width_ || in_ch_ % 4 != 0 || axes_[1] % 2 != 0) {
        err = "the Flux model's width " + std::to_string(width_) + " and head size " + std::to_string(hd) +
              " do not fit together";
        return false;
    }
    // Counting stops at the first missing index, so blocks after a gap in the numbering are not
    // used.
    int nd = 0, ns = 0;
    while (nd < kMaxBlocks && ck.find(p + "double_blocks." + std::to_string(nd) + ".img_attn.qkv.weight")) nd++;
    while (ns < kMaxBlocks && ck.find(p + "single_blocks." + std::to_string(ns) + ".linear1.weight")) ns++;
    weights_ = std::make_unique<WeightSet>(ck, 64 + 40 * (size_t)nd + 12 * (size_t)ns, opts);
    WeightSet &ws = *weights_;
    const int W = width_;
    auto embed = [&](const std::string &q, int in) {
        return TimeEmbedW{load_linear(ws, q + ".in_layer", in, W), load_linear(ws, q + ".out_layer", W, W), in};
    };
    img_in_ = load_linear(ws, p + "img_in", in_ch_, W);
    txt_in_ = load_linear(ws, p + "txt_in", context_dim_, W);
    time_ = embed(p + "time_in", kFreqDim);
    vector_ = embed(p + "vector_in", vec_dim_);
    // Guidance is optional in a checkpoint; without the tensor the embedding stays empty.
    guidance_ = ws.has(p + "guidance_in.in_layer.weight") ? embed(p + "guidance_in", kFreqDim) : TimeEmbedW{};
    final_ada_ = load_linear(ws, p + "final_layer.adaLN_modulation.1", W, 2 * W);
    final_out_ = load_linear(ws, p + "final_layer.linear", W, in_ch_);
    double_.assign(nd, {});
    for (int i = 0; i < nd; i++) {
        const std::string b = p + "double_blocks." + std::to_string(i) + ".";
        for (const bool is_img : {true, false}) {
            FluxStreamW &s = is_img ? double_[i].img : double_[i].txt;
            const std::string q = b + (is_img ? "img_" : "txt_");
            // The MLP's hidden width is read from the tensor, as nothing else fixes it, and both
            // of its layers are then loaded to match.
            const CheckpointTensor *mlp = ck.float_tensor(q + "mlp.0.weight", err);
            if (!mlp) return false;
            s.mod = load_linear(ws, q + "mod.lin", W, 6 * W);
            s.qkv = load_linear(ws, q + "attn.qkv", W, 3 * W);
            s.q_norm = ws.get(q + "attn.norm.query_norm.scale", {hd});
            s.k_norm = ws.get(q + "attn.norm.key_norm.scale", {hd});
            s.proj = load_linear(ws, q + "attn.proj", W, W);
            s.mlp0 = load_linear(ws, q + "mlp.0", W, (int)mlp->ne[1]);
            s.mlp2 = load_linear(ws, q + "mlp.2", (int)mlp->ne[1], W);
        }
    }
    single_.assign(ns, {});
    for (int i = 0; i < ns; i++) {
        const std::string b = p + "single_blocks." + std::to_string(i) + ".";
        FluxSingleW &s = single_[i];
        const CheckpointTensor *l1 = ck.float_tensor(b + "linear1.weight", err);
        if (!l1) return false;
        // What linear1 gives beyond q, k and v is the MLP's share: 21504 - 3 * 3072 = 12288. A
        // remainder below 1 would leave it no values.
        s.mlp = (int)l1->ne[1] - 3 * W;
        if (s.mlp < 1) {
            err = "tensor \"" + b + "linear1.weight\" has shape " + l1->shape() + ", too narrow for q, k and v";
            return false;
        }
        s.mod = load_linear(ws, b + "modulation.lin", W, 3 * W);
        s.linear1 = load_linear(ws, b + "linear1", W, 3 * W + s.mlp);
        s.linear2 = load_linear(ws, b + "linear2", W + s.mlp, W);
        s.q_norm = ws.get(b + "norm.query_norm.scale", {hd});
        s.k_norm = ws.get(b + "norm.key_norm.scale", {hd});
    }
    // Kept for eval and compute_bytes, which run and measure their graphs on the backend that
    // holds the weights.
    backend_ = backend;
    return ws.upload(backend, err);
}

ggml_tensor *FluxDit::build(ggml_context *c, ggml_tensor *img, ggml_tensor *txt, ggml_tensor *t, ggml_tensor *g,
                            ggml_tensor *y, ggml_tensor *cos_t, ggml_tensor *sin_t) const {
    img = linear(c, img, img_in_);
    txt = linear(c, txt, txt_in_);
    // Pooled text, timestep and, where present, guidance are summed into one vector. Its SiLU is
    // computed once and feeds the modulation of every block and of the final layer.
    ggml_tensor *vec = ggml_add(c, label_embedding(c, y, vector_), time_embedding(c, t, time_));
    if (has_guidance()) vec = ggml_add(c, vec, time_embedding(c, g, guidance_));
    ggml_tensor *vec_silu = ggml_silu(c, vec);
    for (const FluxDoubleW &b : double_) flux_double_block(c, b, heads_, vec_silu, cos_t, sin_t, img, txt);
    const int64_t nt = txt->ne[1], ni = img->ne[1];
    ggml_tensor *x = ggml_concat(c, txt, img, 1);
    for (const FluxSingleW &b : single_) x = flux_single_block(c, b, heads_, vec_silu, cos_t, sin_t, x);
    // The text tokens have served as context; the output is predicted from the image tokens alone.
    x = dit_part(c, x, 1, nt, ni);
    // The final layer has a shift and a scale but no gate, hence two chunks.
    ggml_tensor *m = linear(c, vec_silu, final_ada_);
    return linear(c, dit_modulate(c, x, dit_chunk(c, m, 0, 2), dit_chunk(c, m, 1, 2)), final_out_);
}

// Both sides must be even because a token covers 2x2 latent pixels. eval and compute_bytes call
// this before they touch the weights.
bool FluxDit::shape_ok(int w, int h, std::string &err) const {
    if (!weights_) {
        err = "the Flux model is not loaded";
        return false;
    }
    if (w < 2 || h < 2 || w % 2 || h % 2) {
        err = "the Flux model takes latents of even sides, not " + std::to_string(w) + "x" + std::to_string(h);
        return false;
    }
    return true;
}

bool FluxDit::eval(const std::vector<float> &latent, int w, int h, float sigma, const std::vector<float> &context,
                   int tokens, const std::vector<float> &y, float guidance, std::vector<float> &out,
                   std::string &err) {
    if (!shape_ok(w, h, err)) return false;
    // tokens < 1 is tested before tokens is cast to size_t, so a negative count is not turned into
    // a huge one. The sizes must match exactly, since set_inputs copies each vector at its full
    // length into a tensor shaped from these numbers.
    if (latent.size() != (size_t)w * h * latent_channels() || tokens < 1 ||
        context.size() != (size_t)tokens * context_dim_ || y.size() != (size_t)vec_dim_) {
        err = "the Flux model takes a latent of " + std::to_string(latent_channels()) + " channels, " +
              std::to_string(context_dim_) + " values per text token and a pooled vector of " +
              std::to_string(vec_dim_);
        return false;
    }
    const int ph = h / 2, pw = w / 2;
    // Channel-first order here and in the unpatchify at the end; the two must agree, or the
    // channels come back mixed.
    const std::vector<float> patches = patchify(latent, w, h, latent_channels(), true);
    std::vector<float> cos_v, sin_v;
    flux_rope_tables(tokens, ph, pw, axes_, cos_v, sin_v);
    // The embeddings take both values times 1000: sigma 0.75 becomes 750 and guidance 3.5 becomes
    // 3500.
    const float steps[2] = {sigma * 1000.0f, guidance * 1000.0f};
    // Shared by the two lambdas: build_graph stores the tensors here and set_inputs fills them, so
    // the slot order must match in both.
    ggml_tensor *in[7] = {};
    auto build_graph = [&](ggml_context *c) {
        in[0] = ggml_new_tensor_3d(c, GGML_TYPE_F32, in_ch_, (int64_t)ph * pw, 1);
        in[1] = ggml_new_tensor_3d(c, GGML_TYPE_F32, context_dim_, tokens, 1);
        in[2] = ggml_new_tensor_1d(c, GGML_TYPE_F32, 1);
        in[3] = has_guidance() ? ggml_new_tensor_1d(c, GGML_TYPE_F32, 1) : nullptr;
        in[4] = ggml_new_tensor_2d(c, GGML_TYPE_F32, vec_dim_, 1);
        in[5] = ggml_new_tensor_2d(c, GGML_TYPE_F32, head_dim() / 2, tokens + (int64_t)ph * pw);
        in[6] = ggml_new_tensor_2d(c, GGML_TYPE_F32, head_dim() / 2, tokens + (int64_t)ph * pw);
        // The input flag makes ggml's allocator place these tensors at the start of the graph,
        // without overlap.
        for (ggml_tensor *t : in)
            if (t) ggml_set_input(t);
        return build(c, in[0], in[1], in[2], in[3], in[4], in[5], in[6]);
    };
    auto set_inputs = [&] {
        // A null source marks the two scalars, which come from steps[i - 2]: slot 2 is the
        // timestep, slot 3 the guidance.
        const std::vector<float> *src[7] = {&patches, &context, nullptr, nullptr, &y, &cos_v, &sin_v};
        for (int i = 0; i < 7; i++) {
            // Slot 3 is null in a model without guidance, and the guidance argument then has no
            // effect.
            if (!in[i]) continue;
            if (src[i]) ggml_backend_tensor_set(in[i], src[i]->data(), 0, src[i]->size() * sizeof(float));
            else ggml_backend_tensor_set(in[i], &steps[i - 2], 0, sizeof(float));
        }
    };
    std::vector<float> tokens_out;
    if (!run_graph(backend_, kMaxNodes, build_graph, set_inputs, tokens_out, err, &buffer_)) {
        err = "the Flux model: " + err;
        return false;
    }
    out = unpatchify(tokens_out, w, h, latent_channels(), true);
    return true;
}

// Measures the graph eval would build for this size, without computing it. It answers 0 for a size
// eval would refuse or when nothing is loaded.
size_t FluxDit::compute_bytes(int w, int h, int tokens) const {
    std::string err;
    if (!shape_ok(w, h, err) || tokens < 1) return 0;
    const int64_t n = (int64_t)(w / 2) * (h / 2);
    return measure_graph(backend_, kMaxNodes, [&](ggml_context *c) {
        // These shapes repeat those in eval and must change with them, or the measured size drifts
        // from the real one. A 128x128 latent with 512 text tokens has n = 4096 and tables of 4608
        // rows.
        ggml_tensor *in[7] = {ggml_new_tensor_3d(c, GGML_TYPE_F32, in_ch_, n, 1),
                              ggml_new_tensor_3d(c, GGML_TYPE_F32, context_dim_, tokens, 1),
                              ggml_new_tensor_1d(c, GGML_TYPE_F32, 1),
                              has_guidance() ? ggml_new_tensor_1d(c, GGML_TYPE_F32, 1) : nullptr,
                              ggml_new_tensor_2d(c, GGML_TYPE_F32, vec_dim_, 1),
                              ggml_new_tensor_2d(c, GGML_TYPE_F32, head_dim() / 2, tokens + n),
                              ggml_new_tensor_2d(c, GGML_TYPE_F32, head_dim() / 2, tokens + n)};
        for (ggml_tensor *t : in)
            if (t) ggml_set_input(t);
        return build(c, in[0], in[1], in[2], in[3], in[4], in[5], in[6]);
    });
}
