// The SD 1.x / 2.x / SDXL UNet (see unet.h). Its shape comes from the
// tensors present: each input block is the first convolution, a
// down-sampler, or a resnet block with an optional spatial transformer; each
// output block a resnet block over the concatenated skip, an optional
// transformer and an optional up-sampler. SDXL adds its label embedding of
// the vector y to the timestep's.
#include "image/unet.h"

#include <algorithm>
#include <cmath>

#include "image/sd_graph.h"

namespace {

// Caps the scans over input and output blocks, which otherwise end at the first index whose
// tensors are absent.
constexpr int kMaxBlocks = 64;
const std::string kU = "model.diffusion_model.";

} // namespace

// Shapes are probed straight from ck, the matching tensors are then requested from the WeightSet,
// and upload() comes last. backend_ is set only after upload() succeeds, and shape_ok() tests it,
// so an evaluation after a failed first load is refused.
bool Unet::load(const Checkpoint &ck, SdVersion version, ggml_backend_t backend, std::string &err,
                const WeightOptions &opts) {
    if (version != SdVersion::sd1 && version != SdVersion::sd2 && version != SdVersion::sdxl) {
        err = std::string("the UNet of ") + sd_version_name(version) + " is not supported by this engine yet";
        return false;
    }
    const CheckpointTensor *cin = ck.float_tensor(kU + "input_blocks.0.0.weight", err);
    // Looked up only when the first lookup succeeded, so err keeps the first failure and one null
    // test covers both tensors.
    const CheckpointTensor *temb = cin ? ck.float_tensor(kU + "time_embed.0.weight", err) : nullptr;
    if (!temb) return false;
    channels_ = (int)cin->ne[3];
    const int emb_dim = (int)temb->ne[1];
    // ne[2] of a kernel is its input channel count and ne[3] its output count. The width must
    // divide by 32 because group_norm() always makes 32 groups: 320 channels give ten per group.
    if (cin->ne[2] != 4 || channels_ < 32 || channels_ % 32 != 0 || channels_ > 4096) {
        err = "tensor \"" + kU + "input_blocks.0.0.weight\" is not a 3x3 convolution from 4 latent channels";
        return false;
    }
    weights_ = std::make_unique<WeightSet>(ck, 4096, opts);
    WeightSet &ws = *weights_;
    // Selects how the transformers project in and out: SD 1.x through 1x1 convolutions, the others
    // through linear layers whose weights have two dimensions.
    const bool linear = version != SdVersion::sd1;
    time_ = load_time_embed(ws, kU + "time_embed", channels_, emb_dim);
    adm_dim_ = 0;
    if (version == SdVersion::sdxl) {
        const CheckpointTensor *label = ck.float_tensor(kU + "label_emb.0.0.weight", err);
        if (!label) return false;
        // The input width of the label MLP's first layer is the length of y. run() checks every
        // conditioning against it, and 0 means that y must be empty.
        adm_dim_ = (int)label->ne[0];
        label_ = load_time_embed(ws, kU + "label_emb.0", adm_dim_, emb_dim);
    }

    // Channel counts come from the first convolution of each resnet block.
    auto res = [&](const std::string &p, Block &b) {
        // For an output block the input count already includes the concatenated skip. With 1280
        // channels from below and a skip of 1280 the kernel says 2560 in and 1280 out, and
        // load_resblock() then also asks for a skip convolution.
        const CheckpointTensor *t = ck.float_tensor(p + ".in_layers.2.weight", err);
        if (!t) return false;
        b.has_res = true;
        b.res = load_resblock(ws, p, (int)t->ne[2], (int)t->ne[3], emb_dim);
        return true;
    };
    auto attn = [&](const std::string &p, int ch, Block &b) {
        // A missing transformer is no error: has_attn stays false and run_block() passes x on.
        // Only a transformer that has its norm but lacks the attn2 key weight fails here.
        if (!ws.has(p + ".norm.weight")) return true;
        const CheckpointTensor *k = ck.float_tensor(p + ".transformer_blocks.0.attn2.to_k.weight", err);
        if (!k) return false;
        // The key projection of the cross-attention takes the text conditioning as input, so its
        // input width is the conditioning's width. graph() and run() size the context by it.
        context_dim_ = (int)k->ne[0];
        // SD 1.x has 8 heads; SD 2.x and SDXL heads of 64 channels.
        const int heads = version == SdVersion::sd1 ? 8 : std::max(1, ch / 64);
        b.has_attn = true;
        b.attn = load_transformer(ws, p, ch, context_dim_, linear, heads);
        return true;
    };
    auto out_ch = [](const Block &b) { return (int)b.res.out_conv.w->ne[3]; };

    // ch follows the channel count through the blocks: a resnet block sets it, while samplers and
    // transformers keep it.
    int ch = channels_;
    for (int i = 0; i < kMaxBlocks; i++) {
        const std::string p = kU + "input_blocks." + std::to_string(i);
        Block b;
        if (i == 0) {
            b.is_conv_in = true;
            b.conv = load_conv(ws, p + ".0", 4, channels_, 3);
        } else if (ws.has(p + ".0.op.weight")) {
            b.has_down = true;
            b.conv = load_conv(ws, p + ".0.op", ch, ch, 3);
            // levels_ starts at 1, so three down-samplers make four levels, and shape_ok() then
            // asks for sides that are multiples of 8.
            levels_++;
        } else if (ws.has(p + ".0.in_layers.2.weight")) {
            if (!res(p + ".0", b)) return false;
            // out_ch() dereferences this tensor, so a null one has to leave before the next line.
            if (!b.res.out_conv.w) return ws.upload(backend, err); // fails with the first fault
            ch = out_ch(b);
            if (!attn(p + ".1", ch, b)) return false;
        } else {
            break;
        }
        input_.push_back(b);
    }
    for (int i = 0; i < 3; i++) {
        const std::string p = kU + "middle_block." + std::to_string(i);
        Block b;
        // Blocks 0 and 2 are resnet blocks and block 1 is the transformer, which works at the
        // width left by the last input block.
        if (i == 1 ? !attn(p, ch, b) : !res(p, b)) return false;
        middle_.push_back(b);
    }
    for (int i = 0; i < kMaxBlocks && ws.has(kU + "output_blocks." + std::to_string(i) + ".0.in_layers.2.weight"); i++) {
        const std::string p = kU + "output_blocks." + std::to_string(i);
        Block b;
        if (!res(p + ".0", b)) return false;
        if (!b.res.out_conv.w) return ws.upload(backend, err);
        ch = out_ch(b);
        if (!attn(p + ".1", ch, b)) return false;
        // The up-sampler takes the next free index in the block: .2 after a transformer at .1, or
        // .1 when there is none.
        const std::string up = p + (b.has_attn ? ".2" : ".1") + ".conv";
        if (ws.has(up + ".weight")) {
            b.has_up = true;
            b.conv = load_conv(ws, up, ch, ch, 3);
        }
        output_.push_back(b);
    }
    // build() pushes one skip per input block and pops one per output block, so unequal counts
    // would empty the stack early or leave skips unused. With 12 input and 11 output blocks the
    // message names output_blocks.11, the first index not found.
    if (output_.size() != input_.size() || input_.size() < 2) {
        err = "the UNet has " + std::to_string(input_.size()) + " input blocks but " +
              std::to_string(output_.size()) + " output blocks (tensor \"" + kU + "output_blocks." +
              std::to_string(output_.size()) + ".0.in_layers.2.weight\" is missing?)";
        return false;
    }
    // ch now holds the width of the last output block, which the final norm and convolution take
    // down to the 4 latent channels.
    out_norm_ = {ws.get(kU + "out.0.weight", {ch}), ws.get(kU + "out.0.bias", {ch})};
    out_conv_ = load_conv(ws, kU + "out.2", ch, 4, 3);
    if (!ws.upload(backend, err)) return false;
    backend_ = backend;
    return true;
}

// The first convolution and the down-samplers stand alone and return at once. The other blocks run
// resnet, transformer and up-sampler in that order, so the up-sampler enlarges x just before the
// next block joins it with a larger skip.
ggml_tensor *Unet::run_block(ggml_context *c, ggml_tensor *x, ggml_tensor *emb, ggml_tensor *ctx, ggml_tensor *mask,
                             const Block &b) const {
    if (b.is_conv_in) return conv2d(c, x, b.conv, 1, 1);
    if (b.has_down) return downsample(c, x, b.conv);
    if (b.has_res) x = resblock(c, x, emb, b.res);
    if (b.has_attn) x = spatial_transformer(c, x, ctx, b.attn, mask);
    if (b.has_up) x = upsample(c, x, b.conv);
    return x;
}

ggml_tensor *Unet::build(ggml_context *c, ggml_tensor *x_in, ggml_tensor *t_in, ggml_tensor *c_in,
                         ggml_tensor *y_in, ggml_tensor *mask) const {
    ggml_tensor *emb = time_embedding(c, t_in, time_);
    // The label embedding has a row per batch entry, the timestep's one for all.
    if (adm_dim_ > 0 && y_in) emb = ggml_add(c, label_embedding(c, y_in, label_), emb);
    std::vector<ggml_tensor *> skips;
    ggml_tensor *x = x_in;
    // The output of every input block is kept, including those of the first convolution and the
    // down-samplers.
    for (const Block &b : input_) skips.push_back(x = run_block(c, x, emb, c_in, mask, b));
    for (const Block &b : middle_) x = run_block(c, x, emb, c_in, mask, b);
    for (const Block &b : output_) {
        // Skips are used last in, first out, so each output block meets the input block of the
        // same resolution. Dimension 2 is the channels, and x must come before the skip because
        // the kernels were trained on that order.
        x = ggml_concat(c, x, skips.back(), 2);
        skips.pop_back();
        x = run_block(c, x, emb, c_in, mask, b);
    }
    return conv2d(c, ggml_silu(c, group_norm(c, x, out_norm_)), out_conv_, 1, 1);
}

ggml_tensor *Unet::graph(ggml_context *c, int w, int h, int tokens, int batch, bool masked, float cfg,
                         Inputs &in) const {
    in = Inputs{};
    in.x = ggml_new_tensor_4d(c, GGML_TYPE_F32, w, h, 4, batch);
    in.t = ggml_new_tensor_1d(c, GGML_TYPE_F32, 1);
    in.ctx = ggml_new_tensor_3d(c, GGML_TYPE_F32, context_dim_, tokens, batch);
    for (ggml_tensor *t : {in.x, in.t, in.ctx}) ggml_set_input(t);
    if (adm_dim_ > 0) {
        in.y = ggml_new_tensor_2d(c, GGML_TYPE_F32, adm_dim_, batch);
        ggml_set_input(in.y);
    }
    if (masked) {
        in.mask = ggml_new_tensor_4d(c, GGML_TYPE_F32, tokens, 1, 1, batch);
        ggml_set_input(in.mask);
    }
    ggml_tensor *out = build(c, in.x, in.t, in.ctx, in.y, in.mask);
    // A single conditioning needs no combining, so cfg has no effect here.
    if (batch == 1) return out;
    // Entry 0 under the prompt, entry 1 under the negative prompt.
    ggml_tensor *cond = ggml_view_4d(c, out, w, h, 4, 1, out->nb[1], out->nb[2], out->nb[3], 0);
    // The offset nb[3] is the byte size of one batch entry, so this view starts at entry 1.
    ggml_tensor *uncond = ggml_view_4d(c, out, w, h, 4, 1, out->nb[1], out->nb[2], out->nb[3], out->nb[3]);
    // With cond 0.5, uncond 0.2 and cfg 7 this gives 0.2 + 7 * 0.3 = 2.3. A cfg of 1 gives cond
    // back and 0 gives uncond.
    return ggml_add(c, uncond, ggml_scale(c, ggml_sub(c, cond, uncond), cfg));
}

bool Unet::shape_ok(int w, int h, bool inputs_ok, std::string &err) const {
    // Each down-sampler halves the sides and each up-sampler doubles them, so a side that turns
    // odd on the way no longer fits its skip: 5 becomes 3 and returns as 6. With four levels align
    // is 8, so 64 passes and 60 does not.
    const int align = 1 << (levels_ - 1);
    if (backend_ && inputs_ok && w >= align && h >= align && w % align == 0 && h % align == 0) return true;
    err = "the UNet takes a latent whose sides are multiples of " + std::to_string(align) +
          " and conditioning of width " + std::to_string(context_dim_);
    return false;
}

bool Unet::run(const std::vector<float> &latent, int w, int h, float timestep, const std::vector<const Cond *> &conds,
               float cfg, std::vector<float> &out, std::string &err) {
    bool inputs_ok = latent.size() == (size_t)w * h * 4;
    for (const Cond *k : conds) inputs_ok &= k->tokens >= 1 && k->context.size() == (size_t)k->tokens * context_dim_;
    if (!shape_ok(w, h, inputs_ok, err)) return false;
    int tokens = 0;
    for (const Cond *k : conds) {
        if (k->y.size() != (size_t)adm_dim_) {
            err = adm_dim_ > 0 ? "the UNet takes a vector y of " + std::to_string(adm_dim_) + " values, not " +
                                     std::to_string(k->y.size())
                               : std::string("the UNet takes no vector y");
            return false;
        }
        tokens = std::max(tokens, k->tokens);
    }
    const int batch = (int)conds.size();
    bool masked = false;
    // Lengths of 77 and 154 give tokens = 154 and a mask, while equal lengths need none.
    for (const Cond *k : conds) masked |= k->tokens != tokens;
    Inputs in;
    // Building the graph fills `in` and set_inputs reads it, so the graph has to be built before
    // the inputs are set.
    auto build_graph = [&](ggml_context *c) { return graph(c, w, h, tokens, batch, masked, cfg, in); };
    auto set_inputs = [&] {
        const size_t lat = latent.size() * sizeof(float), row = (size_t)context_dim_ * sizeof(float);
        ggml_backend_tensor_set(in.t, &timestep, 0, sizeof timestep);
        std::vector<float> mask;
        for (int b = 0; b < batch; b++) {
            const Cond &k = *conds[b];
            // Every batch entry gets the same latent; only the conditioning differs.
            ggml_backend_tensor_set(in.x, latent.data(), b * lat, lat);
            // A shorter conditioning is padded with zeros, which its mask hides.
            const size_t at = (size_t)b * tokens * row;
            ggml_backend_tensor_set(in.ctx, k.context.data(), at, k.context.size() * sizeof(float));
            if (k.tokens < tokens) {
                const std::vector<float> zeros((size_t)(tokens - k.tokens) * context_dim_, 0.0f);
                ggml_backend_tensor_set(in.ctx, zeros.data(), at + (size_t)k.tokens * row, zeros.size() * sizeof(float));
            }
            if (in.y) ggml_backend_tensor_set(in.y, k.y.data(), b * k.y.size() * sizeof(float), k.y.size() * sizeof(float));
            // Entries are laid end to end, as the mask tensor expects: 77 tokens out of 154 give
            // 77 zeros, then 77 values of -inf.
            for (int i = 0; i < tokens; i++) mask.push_back(i < k.tokens ? 0.0f : -INFINITY);
        }
        if (in.mask) ggml_backend_tensor_set(in.mask, mask.data(), 0, mask.size() * sizeof(float));
    };
    if (!run_graph(backend_, kMaxNodes, build_graph, set_inputs, out, err, &buffer_)) {
        err = "the UNet: " + err;
        return false;
    }
    return true;
}

bool Unet::eval(const std::vector<float> &latent, int w, int h, float timestep, const std::vector<float> &context,
                int tokens, std::vector<float> &out, std::string &err, const std::vector<float> &y) {
    // Cond holds references, so the caller's vectors must outlive it; here it lives only for this
    // call.
    const Cond cond{context, tokens, y};
    return run(latent, w, h, timestep, {&cond}, 1.0f, out, err);
}

bool Unet::eval_guided(const std::vector<float> &latent, int w, int h, float timestep, const Cond &cond,
                       const Cond &uncond, float cfg, std::vector<float> &out, std::string &err) {
    // The order matters: graph() takes entry 0 as cond and entry 1 as uncond.
    return run(latent, w, h, timestep, {&cond, &uncond}, cfg, out, err);
}

size_t Unet::compute_bytes(int w, int h, int tokens, bool guided) const {
    std::string err;
    if (!shape_ok(w, h, tokens >= 1, err)) return 0;
    Inputs in;
    // The graph is only measured, so the value of cfg is arbitrary: it scales a tensor without
    // changing any size.
    return measure_graph(backend_, kMaxNodes,
                         [&](ggml_context *c) { return graph(c, w, h, tokens, guided ? 2 : 1, guided, 7.0f, in); });
}

std::vector<float> sdxl_vector(const std::vector<float> &pooled, int width, int height, int adm_dim) {
    // Signed arithmetic lets a pooled vector longer than adm_dim give a negative rest, which the
    // next line rejects, instead of wrapping round.
    const long rest = (long)adm_dim - (long)pooled.size();
    if (rest <= 0 || rest % 12 != 0) return {};
    // Six numbers, each with a cosine and a sine half, make twelve parts. An adm_dim of 2816 with
    // 1280 pooled values leaves 1536, so half is 128 and each number takes 256 values.
    const int half = (int)(rest / 12);
    std::vector<float> y = pooled;
    y.reserve(adm_dim);
    for (const int v : {height, width, 0, 0, height, width}) {
        // The frequency falls from 1 at j = 0 towards 1/10000; with half = 128 it is 0.01 at j =
        // 64. A v of 0, as for the crop, gives 128 ones and then 128 zeros.
        for (int j = 0; j < half; j++) y.push_back((float)std::cos(v * std::exp(-std::log(10000.0) * j / half)));
        for (int j = 0; j < half; j++) y.push_back((float)std::sin(v * std::exp(-std::log(10000.0) * j / half)));
    }
    return y;
}
