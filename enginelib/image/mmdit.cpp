// SD 3.x's MMDiT (see mmdit.h). The width is the patch embedding's output,
// heads have 64 channels, the blocks are counted from the checkpoint, and
// each block's options (text side pre-only, q/k norms, second image
// attention) are read from the tensors it has.
#include "image/mmdit.h"

#include <algorithm>
#include <cmath>

namespace {

const std::string kM = "model.diffusion_model.";
// kMaxDepth caps the block count that load() probes for, kHeadDim turns the width into a head
// count and is the length of the q/k norm weights, and kFreqDim is the input width of the timestep
// embedding's MLP.
constexpr int kMaxDepth = 128, kHeadDim = 64, kFreqDim = 256;

// The attention inputs of one stream: q, k, v [width, tokens, n].
struct Qkv {
    ggml_tensor *q, *k, *v;
};

// One linear layer yields q, k and v side by side, so its output is cut into thirds along the
// channel dimension: 4608 values per token give three parts of 1536, at offsets 0, 1536 and 3072.
// A null ln_q or ln_k leaves that part unnormalised, which is how checkpoints without these norms
// run.
Qkv qkv_of(ggml_context *c, ggml_tensor *h, const LinearW &w, ggml_tensor *ln_q, ggml_tensor *ln_k, int heads) {
    ggml_tensor *all = linear(c, h, w);
    const int64_t d = all->ne[0] / 3;
    Qkv r{dit_part(c, all, 0, 0, d), dit_part(c, all, 0, d, d), dit_part(c, all, 0, 2 * d, d)};
    if (ln_q) r.q = head_rms_norm(c, r.q, heads, ln_q);
    if (ln_k) r.k = head_rms_norm(c, r.k, heads, ln_k);
    return r;
}

} // namespace

// Runs one block on both streams. Each stream has its own projections and modulation, but they
// share one attention over the joined tokens, which is where text and image exchange information.
// context and x are replaced by reference with the block's results, so the caller can pass the
// same two variables to the next block.
void joint_block(ggml_context *c, const JointBlockW &b, int heads, ggml_tensor *c_silu, ggml_tensor *&context,
                 ggml_tensor *&x) {
    const MmditStreamW &cs = b.context, &xs = b.x;
    ggml_tensor *cm = linear(c, c_silu, cs.ada), *xm = linear(c, c_silu, xs.ada);
    // Chunks: shift, scale, gate of the attention, then of the MLP, then (MMDiT-X) of attn2.
    auto chunk = [&](ggml_tensor *m, const MmditStreamW &s, int i) { return dit_chunk(c, m, i, s.mods); };
    // Uses chunks 0 and 1, which are the whole modulation of a pre-only context stream; the gates
    // and the MLP's chunks are read further down, past the pre_only() return.
    const Qkv cq = qkv_of(c, dit_modulate(c, context, chunk(cm, cs, 0), chunk(cm, cs, 1)), cs.qkv, cs.ln_q, cs.ln_k,
                          heads);
    const Qkv xq = qkv_of(c, dit_modulate(c, x, chunk(xm, xs, 0), chunk(xm, xs, 1)), xs.qkv, xs.ln_q, xs.ln_k, heads);
    // The token counts are what splits the joint result again: context tokens go first in the
    // concatenation, so they sit at 0..nc-1 and the image tokens start at nc. Changing the order
    // here means changing both dit_part offsets below.
    const int64_t nc = context->ne[1], nx = x->ne[1];
    ggml_tensor *a = multihead_attention(c, ggml_concat(c, cq.q, xq.q, 1), ggml_concat(c, cq.k, xq.k, 1),
                                         ggml_concat(c, cq.v, xq.v, 1), heads, false);
    // The second attention takes the block's input, not the result of the first, so x is kept
    // before it is reassigned. Both attention results are still added to the running x.
    ggml_tensor *x_in = x;
    x = dit_gated_add(c, x, chunk(xm, xs, 2), linear(c, dit_part(c, a, 1, nc, nx), xs.proj));
    if (xs.attn2) {
        const Qkv q2 = qkv_of(c, dit_modulate(c, x_in, chunk(xm, xs, 6), chunk(xm, xs, 7)), xs.qkv2, xs.ln_q2,
                              xs.ln_k2, heads);
        ggml_tensor *a2 = multihead_attention(c, q2.q, q2.k, q2.v, heads, false);
        x = dit_gated_add(c, x, chunk(xm, xs, 8), linear(c, a2, xs.proj2));
    }
    // The MLP's input is x after both attention residuals, so this step has to follow them.
    x = dit_gated_add(c, x, chunk(xm, xs, 5),
                      gelu_mlp(c, dit_modulate(c, x, chunk(xm, xs, 3), chunk(xm, xs, 4)), xs.fc1, xs.fc2));
    // A pre-only context has lent its q, k and v to the attention and has no projection or MLP to
    // go on with. The null context must not reach another block, which would read its shape;
    // load() therefore accepts the two-chunk context modulation in the last block alone.
    if (cs.pre_only()) {
        context = nullptr;
        return;
    }
    context = dit_gated_add(c, context, chunk(cm, cs, 2), linear(c, dit_part(c, a, 1, 0, nc), cs.proj));
    context = dit_gated_add(
        c, context, chunk(cm, cs, 5),
        gelu_mlp(c, dit_modulate(c, context, chunk(cm, cs, 3), chunk(cm, cs, 4)), cs.fc1, cs.fc2));
}

// Derives the model's dimensions from tensor shapes, checks that they agree, then requests each
// weight with the shape those dimensions imply and uploads the set at the end. The lookups are
// chained so that the first failure skips the later ones and err still describes it.
bool Mmdit::load(const Checkpoint &ck, ggml_backend_t backend, std::string &err, const WeightOptions &opts) {
    const CheckpointTensor *patch = ck.float_tensor(kM + "x_embedder.proj.weight", err);
    const CheckpointTensor *pos = patch ? ck.float_tensor(kM + "pos_embed", err) : nullptr;
    const CheckpointTensor *ctx = pos ? ck.float_tensor(kM + "context_embedder.weight", err) : nullptr;
    const CheckpointTensor *yin = ctx ? ck.float_tensor(kM + "y_embedder.mlp.0.weight", err) : nullptr;
    const CheckpointTensor *fin = yin ? ck.float_tensor(kM + "final_layer.linear.weight", err) : nullptr;
    if (!fin) return false;
    // ggml lists dimensions innermost first, so the 2x2 kernel is ne[0] and ne[1], the latent
    // channels ne[2] and the width ne[3].
    width_ = (int)patch->ne[3];
    in_ch_ = (int)patch->ne[2];
    heads_ = width_ / kHeadDim;
    // The position table is a flattened square, so its side is the root of its row count: 36864
    // rows give 192. The rounded root is squared again in the check below, which rejects a count
    // that is no perfect square.
    pos_side_ = (int)std::lround(std::sqrt((double)pos->ne[1]));
    context_dim_ = (int)ctx->ne[0];
    adm_dim_ = (int)yin->ne[0];
    // The final layer emits a 2x2 patch per token, four values per channel: 64 outputs mean 16
    // channels. The division truncates, hence the separate remainder check.
    out_ch_ = (int)fin->ne[1] / 4;
    if (patch->ne[0] != 2 || patch->ne[1] != 2 || width_ < kHeadDim || width_ % kHeadDim != 0 ||
        (int64_t)pos_side_ * pos_side_ != pos->ne[1] || pos->ne[0] != width_ || out_ch_ != in_ch_ ||
        fin->ne[1] % 4 != 0) {
        err = "the MMDiT's patch embedding, position table and final layer do not fit together (patch " +
              patch->shape() + ", positions " + pos->shape() + ", final " + fin->shape() + ")";
        return false;
    }
    int depth = 0;
    // Counting stops at the first index without an image-side qkv weight, so blocks after a gap in
    // the numbering are not counted.
    while (depth < kMaxDepth && ck.find(kM + "joint_blocks." + std::to_string(depth) + ".x_block.attn.qkv.weight"))
        depth++;
    if (depth == 0) {
        err = "tensor \"" + kM + "joint_blocks.0.x_block.attn.qkv.weight\" is missing";
        return false;
    }
    weights_ = std::make_unique<WeightSet>(ck, 64 + 48 * (size_t)depth, opts);
    WeightSet &ws = *weights_;
    const int W = width_, hd = kHeadDim;
    patch_w_ = ws.get(kM + "x_embedder.proj.weight", {2, 2, in_ch_, W});
    patch_b_ = ws.get(kM + "x_embedder.proj.bias", {W});
    // Read as one f32 row: only views of it are added, never multiplied.
    pos_ = ws.slice(kM + "pos_embed", {W, pos->ne[1], 1}, {W * pos->ne[1]}, 0);
    t_emb_ = load_time_embed(ws, kM + "t_embedder.mlp", kFreqDim, W);
    y_emb_ = load_time_embed(ws, kM + "y_embedder.mlp", adm_dim_, W);
    context_in_ = load_linear(ws, kM + "context_embedder", context_dim_, W);
    // The final layer has a shift and a scale but no gate, hence two chunks of the width.
    final_ada_ = load_linear(ws, kM + "final_layer.adaLN_modulation.1", W, 2 * W);
    final_out_ = load_linear(ws, kM + "final_layer.linear", W, 4 * out_ch_);
    // Starts from empty entries, so the pointers of optional tensors a block lacks stay null,
    // which qkv_of() reads as "no norm".
    blocks_.assign(depth, {});
    for (int i = 0; i < depth; i++) {
        const std::string b = kM + "joint_blocks." + std::to_string(i) + ".";
        for (const bool is_x : {false, true}) {
            MmditStreamW &s = is_x ? blocks_[i].x : blocks_[i].context;
            const std::string p = b + (is_x ? "x_block." : "context_block.");
            const CheckpointTensor *ada = ck.float_tensor(p + "adaLN_modulation.1.weight", err);
            if (!ada) return false;
            s.attn2 = is_x && ws.has(p + "attn2.qkv.weight");
            // The modulation layer's output is a whole number of width-sized chunks: 9216 outputs
            // at width 1536 are 6. The image stream must have 6, or 9 with a second attention; the
            // context stream 6, or 2 in the last block. joint_block() indexes chunks by these
            // counts.
            s.mods = (int)(ada->ne[1] / W);
            if (s.mods != (is_x ? (s.attn2 ? 9 : 6) : (i + 1 == depth ? 2 : 6)) || ada->ne[1] % W != 0) {
                err = "tensor \"" + p + "adaLN_modulation.1.weight\" has shape " + ada->shape() +
                      ", which is not the modulation this block takes";
                return false;
            }
            s.ada = load_linear(ws, p + "adaLN_modulation.1", W, s.mods * W);
            s.qkv = load_linear(ws, p + "attn.qkv", W, 3 * W);
            // The norm weights cover one head's channels and serve all heads. Finding ln_q is
            // taken to mean that ln_k exists too.
            if (ws.has(p + "attn.ln_q.weight")) {
                s.ln_q = ws.get(p + "attn.ln_q.weight", {hd});
                s.ln_k = ws.get(p + "attn.ln_k.weight", {hd});
            }
            // These are the layers joint_block() skips for a pre-only stream, so they are not
            // requested for it.
            if (!s.pre_only()) {
                s.proj = load_linear(ws, p + "attn.proj", W, W);
                // The MLP's hidden width comes from the checkpoint instead of a fixed multiple of
                // the width.
                const CheckpointTensor *fc1 = ck.float_tensor(p + "mlp.fc1.weight", err);
                if (!fc1) return false;
                s.fc1 = load_linear(ws, p + "mlp.fc1", W, (int)fc1->ne[1]);
                s.fc2 = load_linear(ws, p + "mlp.fc2", (int)fc1->ne[1], W);
            }
            if (s.attn2) {
                s.qkv2 = load_linear(ws, p + "attn2.qkv", W, 3 * W);
                s.proj2 = load_linear(ws, p + "attn2.proj", W, W);
                if (ws.has(p + "attn2.ln_q.weight")) {
                    s.ln_q2 = ws.get(p + "attn2.ln_q.weight", {hd});
                    s.ln_k2 = ws.get(p + "attn2.ln_k.weight", {hd});
                }
            }
        }
    }
    backend_ = backend;
    return ws.upload(backend, err);
}

// Builds the graph from patch tokens x [4 * in_ch_, tokens, n] to output tokens [4 * out_ch_,
// tokens, n]. w and h are in latent pixels, two per patch side. Sizes must have passed shape_ok(),
// or the crop below would leave the position table.
ggml_tensor *Mmdit::build(ggml_context *c, ggml_tensor *x, int w, int h, ggml_tensor *t, ggml_tensor *ctx,
                          ggml_tensor *y) const {
    const int pw = w / 2, ph = h / 2, W = width_;
    // The patch embedding is the stride-2 2x2 convolution as a product over patch tokens.
    x = ggml_add(c, ggml_mul_mat(c, ggml_reshape_2d(c, patch_w_, 4 * in_ch_, W), x), patch_b_);
    // The position table's centre crop of ph x pw patches.
    const int top = (pos_side_ - ph) / 2, left = (pos_side_ - pw) / 2;
    const size_t f = sizeof(float);
    // A 128x128 latent has 64x64 patches; in a table of side 192 that gives top = left = 64, so
    // the view starts at entry 64 * 192 + 64 = 12352. The row stride is that of the full table,
    // which skips the entries outside the crop.
    ggml_tensor *pos = ggml_view_3d(c, pos_, W, pw, ph, W * f, (size_t)pos_side_ * W * f,
                                    ((size_t)top * pos_side_ + left) * W * f);
    // A crop narrower than the table is not contiguous in memory and ggml_reshape needs contiguous
    // data, hence the copy by ggml_cont. The result has no batch dimension and is broadcast over
    // n.
    x = ggml_add(c, x, ggml_reshape_2d(c, ggml_cont(c, pos), W, (int64_t)pw * ph));
    // The timestep is a single value shared by the batch, so its embedding is one column broadcast
    // over the n pooled vectors. ggml_add broadcasts its second operand, so the label embedding
    // has to come first.
    ggml_tensor *cv = ggml_add(c, label_embedding(c, y, y_emb_), time_embedding(c, t, t_emb_)); // [W, n]
    ggml_tensor *c_silu = ggml_silu(c, cv);
    ggml_tensor *context = linear(c, ctx, context_in_);
    // The context may be null after the last block; from here on the image stream alone is used.
    for (const JointBlockW &b : blocks_) joint_block(c, b, heads_, c_silu, context, x);
    ggml_tensor *m = linear(c, c_silu, final_ada_);
    return linear(c, dit_modulate(c, x, dit_chunk(c, m, 0, 2), dit_chunk(c, m, 1, 2)), final_out_);
}

// Even sides make whole 2x2 patches, and the limit keeps the centre crop inside the position
// table: a table of side 192 allows latents up to 384 on a side.
bool Mmdit::shape_ok(int w, int h, std::string &err) const {
    if (!weights_) {
        err = "the MMDiT is not loaded";
        return false;
    }
    if (w < 2 || h < 2 || w % 2 || h % 2 || w / 2 > pos_side_ || h / 2 > pos_side_) {
        err = "the MMDiT takes latents of even sides up to " + std::to_string(2 * pos_side_) + ", not " +
              std::to_string(w) + "x" + std::to_string(h);
        return false;
    }
    return true;
}

// Evaluates one latent at one sigma for several conditionings in a single batch; outs gets one
// latent-sized result per conditioning, in their order. conds must not be empty, since the first
// entry sets the token count.
bool Mmdit::run(const std::vector<float> &latent, int w, int h, float sigma, const std::vector<const Cond *> &conds,
                std::vector<std::vector<float>> &outs, std::string &err) {
    if (!shape_ok(w, h, err)) return false;
    if (latent.size() != (size_t)w * h * in_ch_) {
        err = "the MMDiT takes a latent of " + std::to_string(in_ch_) + " channels";
        return false;
    }
    for (const Cond *k : conds)
        if (k->tokens < 1 || k->context.size() != (size_t)k->tokens * context_dim_ || k->y.size() != (size_t)adm_dim_) {
            err = "the MMDiT takes a conditioning of " + std::to_string(context_dim_) + " values per token and a "
                  "pooled vector of " + std::to_string(adm_dim_);
            return false;
        }
    const int n = (int)conds.size(), tokens = conds[0]->tokens, np = (w / 2) * (h / 2);
    // The batch is one rectangular tensor without padding or a mask, so each conditioning needs
    // the same token count. eval_guided() splits unequal pairs before calling.
    for (const Cond *k : conds)
        if (k->tokens != tokens) {
            err = "internal: a batch of conditionings of different lengths";
            return false;
        }
    // The kernel is flattened from [2, 2, channels, width], so a token must hold the four pixels
    // of channel 0, then those of channel 1, and so on.
    const std::vector<float> patches = patchify(latent, w, h, in_ch_, true);
    // The model's timestep is sigma scaled to thousands: 0.5 becomes 500.
    const float step = sigma * 1000.0f;
    // build_graph assigns these pointers and set_inputs writes through them, so the graph has to
    // be built and allocated before the inputs are set.
    ggml_tensor *xi = nullptr, *ti = nullptr, *ci = nullptr, *yi = nullptr;
    auto build_graph = [&](ggml_context *c) {
        xi = ggml_new_tensor_3d(c, GGML_TYPE_F32, 4 * in_ch_, np, n);
        ti = ggml_new_tensor_1d(c, GGML_TYPE_F32, 1);
        ci = ggml_new_tensor_3d(c, GGML_TYPE_F32, context_dim_, tokens, n);
        yi = ggml_new_tensor_2d(c, GGML_TYPE_F32, adm_dim_, n);
        // Marking them as inputs makes the graph allocator place them up front in separate memory,
        // so they can be filled before the computation starts.
        for (ggml_tensor *in : {xi, ti, ci, yi}) ggml_set_input(in);
        return build(c, xi, w, h, ti, ci, yi);
    };
    auto set_inputs = [&] {
        ggml_backend_tensor_set(ti, &step, 0, sizeof step);
        // Each batch entry gets the same patches but its own context and pooled vector; offsets
        // are in bytes.
        for (int b = 0; b < n; b++) {
            const Cond &k = *conds[b];
            const size_t px = patches.size() * sizeof(float), cx = k.context.size() * sizeof(float),
                         yx = k.y.size() * sizeof(float);
            ggml_backend_tensor_set(xi, patches.data(), b * px, px);
            ggml_backend_tensor_set(ci, k.context.data(), b * cx, cx);
            ggml_backend_tensor_set(yi, k.y.data(), b * yx, yx);
        }
    };
    std::vector<float> all;
    if (!run_graph(backend_, kMaxNodes, build_graph, set_inputs, all, err, &buffer_)) {
        err = "the MMDiT: " + err;
        return false;
    }
    outs.clear();
    for (int b = 0; b < n; b++) {
        // An output entry is as long as the input patches because load() insists on equal input
        // and output channel counts.
        const std::vector<float> one(all.begin() + (size_t)b * patches.size(),
                                     all.begin() + (size_t)(b + 1) * patches.size());
        outs.push_back(unpatchify(one, w, h, out_ch_, false));
    }
    return true;
}

bool Mmdit::eval(const std::vector<float> &latent, int w, int h, float sigma, const Cond &cond,
                 std::vector<float> &out, std::string &err) {
    std::vector<std::vector<float>> outs;
    if (!run(latent, w, h, sigma, {&cond}, outs, err)) return false;
    out = std::move(outs[0]);
    return true;
}

// Classifier-free guidance. Conditionings of equal length run as one batch of two, others as two
// separate runs; either way outs[0] ends up conditional and outs[1] unconditional.
bool Mmdit::eval_guided(const std::vector<float> &latent, int w, int h, float sigma, const Cond &cond,
                        const Cond &uncond, float cfg, std::vector<float> &out, std::string &err) {
    std::vector<std::vector<float>> outs, second;
    if (cond.tokens == uncond.tokens) {
        if (!run(latent, w, h, sigma, {&cond, &uncond}, outs, err)) return false;
    } else {
        if (!run(latent, w, h, sigma, {&cond}, outs, err) || !run(latent, w, h, sigma, {&uncond}, second, err))
            return false;
        outs.push_back(std::move(second[0]));
    }
    out.resize(latent.size());
    // Moves from the unconditional result towards the conditional one and beyond: with 1 and 3 at
    // cfg 4.5 the value is 1 + 4.5 * 2 = 10. A cfg of 1 gives the conditional result.
    for (size_t i = 0; i < out.size(); i++) out[i] = outs[1][i] + cfg * (outs[0][i] - outs[1][i]);
    return true;
}

// Measures the graph without evaluating it; 0 means the size or token count is refused. The guided
// case assumes a batch of two with equal token counts.
size_t Mmdit::compute_bytes(int w, int h, int tokens, bool guided) const {
    std::string err;
    if (!shape_ok(w, h, err) || tokens < 1) return 0;
    const int n = guided ? 2 : 1;
    return measure_graph(backend_, kMaxNodes, [&](ggml_context *c) {
        // These shapes must stay in step with the inputs made in run(), or the measured size would
        // no longer match the graph that is evaluated.
        ggml_tensor *x = ggml_new_tensor_3d(c, GGML_TYPE_F32, 4 * in_ch_, (w / 2) * (h / 2), n);
        ggml_tensor *t = ggml_new_tensor_1d(c, GGML_TYPE_F32, 1);
        ggml_tensor *ctx = ggml_new_tensor_3d(c, GGML_TYPE_F32, context_dim_, tokens, n);
        ggml_tensor *y = ggml_new_tensor_2d(c, GGML_TYPE_F32, adm_dim_, n);
        for (ggml_tensor *in : {x, t, ctx, y}) ggml_set_input(in);
        return build(c, x, w, h, t, ctx, y);
    });
}
