// The tiny diffusion transformers of obx-tinymodel --sd3 and --flux: random
// weights in the real files' names and layouts with few channels. The SD3
// MMDiT has three joint blocks of 64-wide heads, the first with SD 3.5's
// q/k norms and MMDiT-X's second image attention, the second plain, the
// last with its text side pre-only; the Flux DiT has two double and two
// single blocks of 32-wide heads and the guidance embedding of "dev". As
// GGUF, their matrices are stored as q8_0 blocks.
#include "tiny_dit.h"

#include <string>

#include "tiny_writer.h"

namespace {

// Two layout functions append named tensors to a Writer, and a shared write step turns its list
// into a GGUF or safetensors file. Each public entry point seeds the Writer's generator before any
// tensor is added, so adding, removing or reordering tensors can change the values of those that
// follow. SD3's width is tied to its depth: 64 * 3 = 192, three heads of 64.
constexpr int kSd3Depth = 3, kSd3Width = 64 * kSd3Depth, kSd3PosSide = 8, kLatent = 16;
constexpr int kFluxWidth = 64, kFluxHeadDim = 32, kFluxDouble = 2, kFluxSingle = 2;

// The test is case-sensitive and needs something before the suffix, so a file named just ".gguf"
// is written as safetensors.
bool is_gguf(const char *out) {
    const std::string n = out;
    return n.size() > 5 && n.compare(n.size() - 5, 5, ".gguf") == 0;
}

int write(const char *out, const std::vector<Tensor> &ts) {
    const bool ok = is_gguf(out) ? write_gguf(out, ts, {}, GGML_TYPE_Q8_0) : write_safetensors(out, ts);
    if (ok) return 0;
    fprintf(stderr, "cannot write %s\n", out);
    return 1;
}

// Values spread by 0.1 around 1, so a norm's scale stays close to neutral.
void scale(Writer &w, const std::string &name, int n) { w.add(name, "F32", {n}, 0.1f, 1.0f); }

void mmdit(Writer &w, int context_dim, int adm_dim) {
    const std::string m = "model.diffusion_model.";
    const int W = kSd3Width;
    // The spread is one over the root of the fan-in: 16 channels times a 2x2 patch is 64 inputs,
    // hence 1/8.
    w.add(m + "x_embedder.proj.weight", "F16", {W, kLatent, 2, 2}, 1.0f / 8.0f);
    w.add(m + "x_embedder.proj.bias", "F32", {W}, 0.05f);
    w.add(m + "pos_embed", "BF16", {1, kSd3PosSide * kSd3PosSide, W}, 0.5f);
    w.linear(m + "t_embedder.mlp.0", W, 256);
    w.linear(m + "t_embedder.mlp.2", W, W);
    w.linear(m + "y_embedder.mlp.0", W, adm_dim);
    w.linear(m + "y_embedder.mlp.2", W, W);
    w.linear(m + "context_embedder", W, context_dim);
    for (int i = 0; i < kSd3Depth; i++) {
        const std::string b = m + "joint_blocks." + std::to_string(i) + ".";
        const bool last = i + 1 == kSd3Depth, norms = i != 1, attn2 = i == 0;
        for (const bool x : {false, true}) {
            const std::string p = b + (x ? "x_block." : "context_block.");
            const bool pre_only = last && !x;
            // Six chunks are shift, scale and gate for attention and for the MLP; the second image
            // attention adds three more, and a pre-only side needs just shift and scale. At width
            // 192 that gives 1152, 1728 and 384 outputs.
            w.linear(p + "adaLN_modulation.1", (pre_only ? 2 : x && attn2 ? 9 : 6) * W, W);
            w.linear(p + "attn.qkv", 3 * W, W);
            if (norms) {
                scale(w, p + "attn.ln_q.weight", 64);
                scale(w, p + "attn.ln_k.weight", 64);
            }
            // The last text side still feeds q/k/v to the joint attention, but its own output is
            // dropped, so it has no projection or MLP.
            if (pre_only) continue;
            w.linear(p + "attn.proj", W, W);
            w.linear(p + "mlp.fc1", 4 * W, W);
            w.linear(p + "mlp.fc2", W, 4 * W);
            if (x && attn2) {
                w.linear(p + "attn2.qkv", 3 * W, W);
                w.linear(p + "attn2.proj", W, W);
                scale(w, p + "attn2.ln_q.weight", 64);
                scale(w, p + "attn2.ln_k.weight", 64);
            }
        }
    }
    w.linear(m + "final_layer.adaLN_modulation.1", 2 * W, W);
    // Each token yields a 2x2 patch of 16 latent channels, 64 values.
    w.linear(m + "final_layer.linear", 4 * kLatent, W);
}

void flux(Writer &w, int context_dim, int vec_dim) {
    const int W = kFluxWidth, mlp = 4 * W;
    // The 2x2 patch arrives already flattened, so this is a linear layer over 64 values where SD3
    // uses a convolution.
    w.linear("img_in", W, 4 * kLatent);
    w.linear("txt_in", W, context_dim);
    for (const char *e : {"time_in", "guidance_in"}) {
        w.linear(std::string(e) + ".in_layer", W, 256);
        w.linear(std::string(e) + ".out_layer", W, W);
    }
    w.linear("vector_in.in_layer", W, vec_dim);
    w.linear("vector_in.out_layer", W, W);
    for (int i = 0; i < kFluxDouble; i++) {
        const std::string b = "double_blocks." + std::to_string(i) + ".";
        for (const char *s : {"img_", "txt_"}) {
            const std::string p = b + s;
            w.linear(p + "mod.lin", 6 * W, W);
            w.linear(p + "attn.qkv", 3 * W, W);
            scale(w, p + "attn.norm.query_norm.scale", kFluxHeadDim);
            scale(w, p + "attn.norm.key_norm.scale", kFluxHeadDim);
            w.linear(p + "attn.proj", W, W);
            w.linear(p + "mlp.0", mlp, W);
            w.linear(p + "mlp.2", W, mlp);
        }
    }
    for (int i = 0; i < kFluxSingle; i++) {
        const std::string b = "single_blocks." + std::to_string(i) + ".";
        // Attention and MLP run in parallel from one fused layer: 3 * 64 for q/k/v plus 256 for
        // the MLP is 448 outputs. The next layer takes the attention result and the MLP together,
        // 64 + 256 = 320 inputs.
        w.linear(b + "linear1", 3 * W + mlp, W);
        w.linear(b + "linear2", W, W + mlp);
        scale(w, b + "norm.query_norm.scale", kFluxHeadDim);
        scale(w, b + "norm.key_norm.scale", kFluxHeadDim);
        // One shift, scale and gate serve the whole block, since both branches share a single
        // residual.
        w.linear(b + "modulation.lin", 3 * W, W);
    }
    w.linear("final_layer.adaLN_modulation.1", 2 * W, W);
    w.linear("final_layer.linear", 4 * kLatent, W);
}

} // namespace

int write_tiny_sd3(const char *out) {
    Writer w;
    w.rng = Rng{0x5d3ull};
    mmdit(w, kTinySd3Context, kTinySd3Pooled);
    return write(out, w.out);
}

int write_tiny_flux(const char *out) {
    Writer w;
    w.rng = Rng{0xf1dull};
    flux(w, kTinyFluxContext, kTinyFluxPooled);
    return write(out, w.out);
}
