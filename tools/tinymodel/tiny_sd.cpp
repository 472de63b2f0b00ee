// A tiny random-weight Stable Diffusion 1.x (or 2.x) checkpoint: the real tensor names
// and layout of the CLIP text encoder, the UNet and the VAE, with few
// channels and one block per level, so that the image engine can be tested
// without real weights (or, for benchmarks, one of SD 1.x's or SDXL's full size). Element types are mixed as in converted files
// (f16 matrices, f32 norms, a bf16 position table, an i64 id list) so every
// conversion path is used. The CLIP vocabulary is built from a small merges
// table over a few words, written beside the model or inside the GGUF.
#include "tiny_sd.h"

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "ggml.h"
#include "gguf.h"
#include "image/sd_gguf_names.h"
#include "rng.h"
#include "tiny_writer.h"

namespace {

constexpr int kPositions = 77, kLatent = 4;

// Text encoder, UNet and VAE sizes. The tiny fixture: 128 wide text gives two
// 64-wide heads, as the real encoders have; 32 channels is the least
// GroupNorm(32) allows; one block per level. The bench sizes are SD 1.x's and SDXL's own.
// The VAE always has four levels, as the real one does, so that it scales by
// 8 between latents and pixels; the tiny one is wider only in the two coarse
// levels. The tiny SDXL UNet has SDXL's three levels and transformers of
// several blocks: none at the first level, as in the real one.
struct SdShape {
    int text_width, text_layers;
    int unet_ch, vae_ch;
    std::vector<int> mult;     // the UNet's channel multiplier of each level
    std::vector<int> depth;    // its transformer blocks at each level (0: no transformer)
    int mid_depth;             // and in the middle
    std::vector<int> vae_mult; // the VAE's channel multiplier of each level
    int blocks;                // resnet blocks per level going down
    int text2_width = 0, text2_layers = 0; // SDXL's second text encoder, OpenCLIP bigG
    int levels() const { return (int)mult.size(); }
};
const SdShape kTiny = {128, 2, 32, 32, {1, 2}, {1, 0}, 1, {1, 1, 2, 2}, 1};
// SDXL's text conditioning is CLIP-L's width then bigG's per token (tiny:
// 128 and 192, two and three heads of 64, two layers each).
const SdShape kTinyXl = {128, 2, 32, 32, {1, 2, 4}, {0, 1, 2}, 2, {1, 1, 2, 2}, 1, 192, 2};
const SdShape kFull = {768, 12, 320, 128, {1, 2, 4, 4}, {1, 1, 1, 0}, 1, {1, 2, 4, 4}, 2};
const SdShape kFullXl = {768, 12, 320, 128, {1, 2, 4}, {0, 2, 10}, 10, {1, 2, 4, 4}, 2, 1280, 32};
SdShape S = kTiny;
// SDXL's label embedding's input: bigG's pooled vector, then six size values
// as 256-wide sinusoids.
int xl_adm_in() { return S.text2_width + 6 * 256; }


const char *kWords[] = {"a", "photo", "of", "the", "cat", "dog", "red", "blue", "sitting", "on", "grass",
                        "high", "quality", "painting"};

// Each word grows from its first letter one symbol at a time; the last
// symbol carries the end-of-word mark, as in CLIP's own table.
std::vector<std::string> make_merges() {
    std::vector<std::string> merges;
    std::set<std::string> seen;
    for (const char *w : kWords) {
        const std::string word = w;
        if (word.size() < 2) continue;
        std::string cur(1, word[0]);
        for (size_t i = 1; i < word.size(); i++) {
            std::string next(1, word[i]);
            if (i + 1 == word.size()) next.append("</w>");
            std::string m = cur;
            m.append(" ").append(next);
            if (seen.insert(m).second) merges.push_back(m);
            cur += next;
        }
    }
    return merges;
}

// An OpenCLIP text encoder (SD 2.x's ViT-H, SDXL's bigG) under `t`: fused
// q/k/v, GELU, and the projection to the pooled vector, stored [width, proj]
// (SD 2.x does not use it).
void openclip_text_encoder(Writer &w, int vocab, const std::string &t, int width, int layers, int proj) {
    w.add(t + "token_embedding.weight", "F16", {vocab, width}, 0.3f);
    w.add(t + "positional_embedding", "BF16", {kPositions, width}, 0.1f);
    for (int l = 0; l < layers; l++) {
        const std::string p = t + "transformer.resblocks." + std::to_string(l) + ".";
        w.norm(p + "ln_1", width);
        w.add(p + "attn.in_proj_weight", "F16", {3 * width, width}, 1.0f / std::sqrt((float)width));
        w.add(p + "attn.in_proj_bias", "F32", {3 * width}, 0.05f);
        w.linear(p + "attn.out_proj", width, width);
        w.norm(p + "ln_2", width);
        w.linear(p + "mlp.c_fc", 4 * width, width);
        w.linear(p + "mlp.c_proj", width, 4 * width);
    }
    w.norm(t + "ln_final", width);
    w.add(t + "text_projection", "F16", {width, proj}, 0.1f);
}

// A CLIP ViT-L text encoder in the Hugging Face layout (SD 1.x's, SDXL's
// first) under `t`: separate q/k/v, quick GELU.
void text_encoder(Writer &w, int vocab, const std::string &t, int width, int layers) {
    w.add(t + "embeddings.token_embedding.weight", "F16", {vocab, width}, 0.3f);
    w.add(t + "embeddings.position_embedding.weight", "BF16", {kPositions, width}, 0.1f);
    Tensor ids{t + "embeddings.position_ids", "I64", {1, kPositions}, {}};
    for (int64_t i = 0; i < kPositions; i++) Writer::put(ids, &i, 8);
    w.out.push_back(std::move(ids));
    for (int l = 0; l < layers; l++) {
        const std::string p = t + "encoder.layers." + std::to_string(l) + ".";
        w.norm(p + "layer_norm1", width);
        for (const char *proj : {"q_proj", "k_proj", "v_proj", "out_proj"})
            w.linear(p + "self_attn." + proj, width, width);
        w.norm(p + "layer_norm2", width);
        w.linear(p + "mlp.fc1", 4 * width, width);
        w.linear(p + "mlp.fc2", width, 4 * width);
    }
    w.norm(t + "final_layer_norm", width);
}

// SDXL's two text encoders: CLIP ViT-L under conditioner.embedders.0 and
// OpenCLIP bigG, with its pooled-output projection, under
// conditioner.embedders.1.
void sdxl_text_encoders(Writer &w, int vocab) {
    text_encoder(w, vocab, "conditioner.embedders.0.transformer.text_model.", S.text_width, S.text_layers);
    openclip_text_encoder(w, vocab, "conditioner.embedders.1.model.", S.text2_width, S.text2_layers, S.text2_width);
}

void resblock(Writer &w, const std::string &p, int in, int out, int emb) {
    w.norm(p + ".in_layers.0", in);
    w.conv(p + ".in_layers.2", out, in, 3);
    w.linear(p + ".emb_layers.1", out, emb);
    w.norm(p + ".out_layers.0", out);
    w.conv(p + ".out_layers.3", out, out, 3);
    if (in != out) w.conv(p + ".skip_connection", out, in, 1);
}

void spatial_transformer(Writer &w, const std::string &p, int c, int context, int depth) {
    w.norm(p + ".norm", c);
    if (w.linear_proj) w.linear(p + ".proj_in", c, c);
    else w.conv(p + ".proj_in", c, c, 1);
    for (int d = 0; d < depth; d++) {
        const std::string b = p + ".transformer_blocks." + std::to_string(d) + ".";
        for (const char *a : {"attn1", "attn2"}) {
            const int kv_in = std::string(a) == "attn1" ? c : context;
            w.linear(b + a + ".to_q", c, c, false);
            w.linear(b + a + ".to_k", c, kv_in, false);
            w.linear(b + a + ".to_v", c, kv_in, false);
            w.linear(b + a + ".to_out.0", c, c);
        }
        w.linear(b + "ff.net.0.proj", 8 * c, c); // GEGLU: value and gate halves
        w.linear(b + "ff.net.2", c, 4 * c);
        for (const char *n : {"norm1", "norm2", "norm3"}) w.norm(b + n, c);
    }
    if (w.linear_proj) w.linear(p + ".proj_out", c, c);
    else w.conv(p + ".proj_out", c, c, 1);
}

// The UNet cross-attending to `context` channels of text; with adm_in > 0,
// plus SDXL's label embedding of a vector that wide.
void unet(Writer &w, int context, int adm_in = 0) {
    const std::string u = "model.diffusion_model.";
    const int emb = 4 * S.unet_ch;
    w.linear(u + "time_embed.0", emb, S.unet_ch);
    w.linear(u + "time_embed.2", emb, emb);
    if (adm_in > 0) {
        w.linear(u + "label_emb.0.0", emb, adm_in);
        w.linear(u + "label_emb.0.2", emb, emb);
    }
    w.conv(u + "input_blocks.0.0", S.unet_ch, kLatent, 3);
    std::vector<int> skips = {S.unet_ch};
    int cur = S.unet_ch, idx = 1;
    for (int l = 0; l < S.levels(); l++) {
        for (int b = 0; b < S.blocks; b++) {
            const std::string p = u + "input_blocks." + std::to_string(idx);
            resblock(w, p + ".0", cur, S.mult[l] * S.unet_ch, emb);
            cur = S.mult[l] * S.unet_ch;
            if (S.depth[l]) spatial_transformer(w, p + ".1", cur, context, S.depth[l]);
            skips.push_back(cur);
            idx++;
        }
        if (l + 1 < S.levels()) {
            w.conv(u + "input_blocks." + std::to_string(idx) + ".0.op", cur, cur, 3);
            skips.push_back(cur);
            idx++;
        }
    }
    resblock(w, u + "middle_block.0", cur, cur, emb);
    spatial_transformer(w, u + "middle_block.1", cur, context, S.mid_depth);
    resblock(w, u + "middle_block.2", cur, cur, emb);
    idx = 0;
    for (int l = S.levels() - 1; l >= 0; l--) {
        for (int i = 0; i <= S.blocks; i++) { // the level's blocks, plus the one that takes the downsampler's skip
            const std::string p = u + "output_blocks." + std::to_string(idx);
            const int skip = skips.back();
            skips.pop_back();
            resblock(w, p + ".0", cur + skip, S.mult[l] * S.unet_ch, emb);
            cur = S.mult[l] * S.unet_ch;
            int layer = 1;
            if (S.depth[l]) spatial_transformer(w, p + "." + std::to_string(layer++), cur, context, S.depth[l]);
            if (l > 0 && i == S.blocks) w.conv(p + "." + std::to_string(layer) + ".conv", cur, cur, 3);
            idx++;
        }
    }
    w.norm(u + "out.0", S.unet_ch);
    w.conv(u + "out.2", kLatent, S.unet_ch, 3);
}

// SDXL's UNet: three levels, transformers of several blocks, and the
// label embedding of the pooled text and the size conditioning.
void sdxl_unet(Writer &w) { unet(w, S.text_width + S.text2_width, xl_adm_in()); }

void vae_block(Writer &w, const std::string &p, int in, int out) {
    w.norm(p + ".norm1", in);
    w.conv(p + ".conv1", out, in, 3);
    w.norm(p + ".norm2", out);
    w.conv(p + ".conv2", out, out, 3);
    if (in != out) w.conv(p + ".nin_shortcut", out, in, 1);
}

void vae_mid(Writer &w, const std::string &p, int c) {
    vae_block(w, p + ".block_1", c, c);
    w.norm(p + ".attn_1.norm", c);
    for (const char *n : {"q", "k", "v", "proj_out"}) w.conv(p + ".attn_1." + n, c, c, 1);
    vae_block(w, p + ".block_2", c, c);
}

// The VAE under prefix v with `latent` channels; quant: with the 1x1 convs
// around the latent (SD 1.x, 2.x, SDXL), which SD 3.x's and Flux's lack.
void vae(Writer &w, const std::string &v = "first_stage_model.", int latent = kLatent, bool quant = true) {
    w.conv(v + "encoder.conv_in", S.vae_ch, 3, 3);
    int cur = S.vae_ch;
    for (int l = 0; l < (int)S.vae_mult.size(); l++) {
        const std::string p = v + "encoder.down." + std::to_string(l);
        for (int b = 0; b < S.blocks; b++) {
            vae_block(w, p + ".block." + std::to_string(b), cur, S.vae_mult[l] * S.vae_ch);
            cur = S.vae_mult[l] * S.vae_ch;
        }
        if (l + 1 < (int)S.vae_mult.size()) w.conv(p + ".downsample.conv", cur, cur, 3);
    }
    vae_mid(w, v + "encoder.mid", cur);
    w.norm(v + "encoder.norm_out", cur);
    w.conv(v + "encoder.conv_out", 2 * latent, cur, 3);
    if (quant) {
        w.conv(v + "quant_conv", 2 * latent, 2 * latent, 1);
        w.conv(v + "post_quant_conv", latent, latent, 1);
    }
    w.conv(v + "decoder.conv_in", cur, latent, 3);
    vae_mid(w, v + "decoder.mid", cur);
    for (int l = (int)S.vae_mult.size() - 1; l >= 0; l--) {
        const std::string p = v + "decoder.up." + std::to_string(l);
        for (int b = 0; b <= S.blocks; b++) {
            vae_block(w, p + ".block." + std::to_string(b), cur, S.vae_mult[l] * S.vae_ch);
            cur = S.vae_mult[l] * S.vae_ch;
        }
        if (l > 0) w.conv(p + ".upsample.conv", cur, cur, 3);
    }
    w.norm(v + "decoder.norm_out", cur);
    w.conv(v + "decoder.conv_out", 3, cur, 3);
}


// The tiny T5 v1.1 encoder: 384 wide (SD 3.x's CLIP-L and CLIP-G states,
// 128 + 192 here, fit in its width as the real 768 + 1280 fit in 4096), six
// heads of 64, a gated feed-forward 512 wide, two layers, and a vocabulary
// of 64 rows (more than the tokenizer's pieces, as the real one has).
constexpr int kT5Width = 384, kT5Heads = 6, kT5HeadDim = 64, kT5Ff = 512, kT5Layers = 2, kT5Vocab = 64;

// T5's SentencePiece vocabulary: <pad>, </s>, <unk>, then pieces with
// scores chosen so that the best segmentation is not always the longest
// match ("cats" is "\u2581ca" + "ts", not "\u2581cat" + "s").
struct Piece {
    std::string text;
    float score;
    int type; // SentencePiece's: 1 normal, 2 unknown, 3 control
};
std::vector<Piece> t5_pieces() {
    const std::string sp = "\xe2\x96\x81"; // U+2581, SentencePiece's space
    std::vector<Piece> p = {{"<pad>", 0, 3}, {"</s>", 0, 3}, {"<unk>", 0, 2}, {sp, -2.0f, 1}};
    for (char ch = 'a'; ch <= 'z'; ch++) p.push_back({std::string(1, ch), -5.0f, 1});
    for (const char *word : kWords) p.push_back({sp + word, -4.0f, 1});
    p.push_back({sp + "ca", -3.0f, 1});
    p.push_back({"ts", -1.0f, 1});
    return p;
}

void varint(std::string &out, uint64_t v) {
    for (; v >= 0x80; v >>= 7) out += (char)(0x80 | (v & 0x7f));
    out += (char)v;
}
void field_bytes(std::string &out, int field, const std::string &bytes) {
    varint(out, (uint64_t)field << 3 | 2);
    varint(out, bytes.size());
    out += bytes;
}

// The pieces as a SentencePiece ModelProto: pieces (1: piece, 2: score,
// 3: type), a unigram trainer spec and a normalizer spec without a
// character map (so no normalization beyond spaces).
std::string spiece_model() {
    std::string model;
    for (const Piece &pc : t5_pieces()) {
        std::string m;
        field_bytes(m, 1, pc.text);
        varint(m, 2 << 3 | 5);
        m.append((const char *)&pc.score, 4);
        varint(m, 3 << 3 | 0);
        varint(m, (uint64_t)pc.type);
        field_bytes(model, 1, m);
    }
    std::string trainer;
    varint(trainer, 3 << 3 | 0); // model_type: UNIGRAM
    varint(trainer, 1);
    field_bytes(model, 2, trainer);
    std::string norm;
    field_bytes(norm, 1, "identity");
    field_bytes(model, 3, norm);
    return model;
}

// The T5 encoder in the Hugging Face layout under `p` ("" for a T5 file);
// llama: llama.cpp's GGUF names instead. The attention's query is scaled
// down as T5's initialisation does, so that the unscaled scores stay a few
// units wide.
void t5_encoder(Writer &w, const std::string &p, bool llama = false) {
    const int inner = kT5Heads * kT5HeadDim;
    auto name = [&](int l, const char *hf, const char *gg) {
        return llama ? p + "enc.blk." + std::to_string(l) + "." + gg + ".weight"
                     : p + "encoder.block." + std::to_string(l) + "." + hf + ".weight";
    };
    w.add(p + (llama ? "token_embd.weight" : "shared.weight"), "F16", {kT5Vocab, kT5Width}, 1.0f);
    w.add(name(0, "layer.0.SelfAttention.relative_attention_bias", "attn_rel_b"), "F32", {32, kT5Heads}, 1.0f);
    const float in_scale = 1.0f / std::sqrt((float)kT5Width);
    for (int l = 0; l < kT5Layers; l++) {
        w.add(name(l, "layer.0.layer_norm", "attn_norm"), "F32", {kT5Width}, 0.1f, 1.0f);
        w.add(name(l, "layer.0.SelfAttention.q", "attn_q"), "F16", {inner, kT5Width},
              in_scale * 2.0f / std::sqrt((float)kT5HeadDim));
        w.add(name(l, "layer.0.SelfAttention.k", "attn_k"), "F16", {inner, kT5Width}, in_scale);
        w.add(name(l, "layer.0.SelfAttention.v", "attn_v"), "F16", {inner, kT5Width}, in_scale);
        w.add(name(l, "layer.0.SelfAttention.o", "attn_o"), "F16", {kT5Width, inner}, 1.0f / std::sqrt((float)inner));
        w.add(name(l, "layer.1.layer_norm", "ffn_norm"), "F32", {kT5Width}, 0.1f, 1.0f);
        w.add(name(l, "layer.1.DenseReluDense.wi_0", "ffn_gate"), "F16", {kT5Ff, kT5Width}, in_scale);
        w.add(name(l, "layer.1.DenseReluDense.wi_1", "ffn_up"), "F16", {kT5Ff, kT5Width}, in_scale);
        w.add(name(l, "layer.1.DenseReluDense.wo", "ffn_down"), "F16", {kT5Width, kT5Ff}, 1.0f / std::sqrt((float)kT5Ff));
    }
    w.add(p + (llama ? "enc.output_norm.weight" : "encoder.final_layer_norm.weight"), "F32", {kT5Width}, 0.1f, 1.0f);
}

// The T5 encoder as llama.cpp writes it: architecture t5encoder, its
// names, and the SentencePiece vocabulary as tokenizer.ggml.* arrays.
bool write_t5_gguf(const char *path, const std::vector<Tensor> &ts) {
    gguf_context *g = gguf_init_empty();
    gguf_set_val_str(g, "general.architecture", "t5encoder");
    gguf_set_val_str(g, "general.name", "obx tiny t5");
    gguf_set_val_str(g, "tokenizer.ggml.model", "t5");
    const std::vector<Piece> pieces = t5_pieces();
    std::vector<const char *> texts;
    std::vector<float> scores;
    std::vector<int32_t> types;
    for (const Piece &pc : pieces) {
        texts.push_back(pc.text.c_str());
        scores.push_back(pc.score);
        // llama.cpp's token types: 1 normal, 2 unknown, 3 control (as SentencePiece's).
        types.push_back(pc.type);
    }
    gguf_set_arr_str(g, "tokenizer.ggml.tokens", texts.data(), texts.size());
    gguf_set_arr_data(g, "tokenizer.ggml.scores", GGUF_TYPE_FLOAT32, scores.data(), scores.size());
    gguf_set_arr_data(g, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, types.data(), types.size());
    gguf_set_val_bool(g, "tokenizer.ggml.add_space_prefix", true);
    gguf_set_val_bool(g, "tokenizer.ggml.remove_extra_whitespaces", true);
    ggml_init_params ip = {(ts.size() + 1) * ggml_tensor_overhead(), nullptr, true};
    ggml_context *ctx = ggml_init(ip);
    for (const auto &t : ts) {
        const ggml_type type = t.dtype == "F32" ? GGML_TYPE_F32 : GGML_TYPE_F16;
        int64_t ne[4] = {1, 1, 1, 1};
        const int n = (int)t.shape.size();
        for (int i = 0; i < n; i++) ne[i] = t.shape[n - 1 - i];
        ggml_tensor *gt = ggml_new_tensor(ctx, type, n, ne);
        ggml_set_name(gt, t.name.c_str());
        gt->data = (void *)t.bytes.data();
        gguf_add_tensor(g, gt);
    }
    const bool ok = gguf_write_to_file(g, path, false);
    gguf_free(g);
    ggml_free(ctx);
    return ok;
}

// A CLIP text encoder file in the Hugging Face layout (text_model.*) with
// its projection as a linear layer (text_projection.weight), as SD 3.x's
// and Flux's clip_l.safetensors and clip_g.safetensors hold them: CLIP-L
// 128 wide, CLIP-G (bigG) 192 wide, two layers each.
void hf_clip_file(Writer &w, int vocab, bool bigg) {
    const int width = bigg ? kTinyXl.text2_width : kTinyXl.text_width;
    text_encoder(w, vocab, "text_model.", width, 2);
    w.add("text_projection.weight", "F16", {width, width}, 1.0f / std::sqrt((float)width));
}

} // namespace

int write_tiny_sd(const char *out, const char *merges_out, int version, bool full) {
    S = version == 3 ? (full ? kFullXl : kTinyXl) : full ? kFull : kTiny;
    const std::vector<std::string> merges = make_merges();
    // CLIP's vocabulary: 256 byte symbols, the same with the end-of-word
    // mark, one token per merge, then the start and end tokens.
    const int vocab = 512 + (int)merges.size() + 2;
    Writer w;
    w.linear_proj = version >= 2;
    if (version == 3) {
        sdxl_text_encoders(w, vocab);
        sdxl_unet(w);
    } else {
        if (version == 2)
            openclip_text_encoder(w, vocab, "cond_stage_model.model.", S.text_width, S.text_layers, S.text_width);
        else
            text_encoder(w, vocab, "cond_stage_model.transformer.text_model.", S.text_width, S.text_layers);
        unet(w, S.text_width);
    }
    vae(w);
    const std::string name = out;
    const bool gguf = name.size() > 5 && name.compare(name.size() - 5, 5, ".gguf") == 0;
    if (!(gguf ? write_gguf(out, w.out, merges) : write_safetensors(out, w.out))) {
        fprintf(stderr, "cannot write %s\n", out);
        return 1;
    }
    if (merges_out) {
        FILE *f = fopen(merges_out, "w");
        bool ok = f && fprintf(f, "#version: 0.2 (obx-tinymodel)\n") > 0;
        for (const auto &m : merges) ok = ok && fprintf(f, "%s\n", m.c_str()) > 0;
        if (!f || fclose(f) != 0 || !ok) {
            fprintf(stderr, "cannot write %s\n", merges_out);
            return 1;
        }
    }
    return 0;
}

int write_tiny_sd_lora(const char *out, bool xl) {
    // Low-rank pairs for a few tensors of the SD 1.x and 2.x fixtures: linear
    // and 1x1 modules (up [out, r], down [r, in]), a 3x3 kernel (down [r, in,
    // 3, 3], up [out, r, 1, 1]), text encoder projections (a third of SD
    // 2.x's fused q/k/v each), one module without alpha, and one naming no
    // tensor. For SDXL's: both text encoders (a third of bigG's fused q/k/v),
    // UNet modules by checkpoint and by diffusers names, the label embedding.
    constexpr int kRank = 4;
    const int kUnetCh = kTiny.unet_ch, kTextWidth = kTiny.text_width;
    const int kXlTextL = kTinyXl.text_width, kXlTextG = kTinyXl.text2_width, kXlContext = kXlTextL + kXlTextG;
    const int kXlAdmIn = kXlTextG + 6 * 256;
    Writer w;
    w.rng = Rng{xl ? 0x10bull : 0x10aull};
    const std::string t = "lora_te_text_model_encoder_layers_", u = "lora_unet_";
    const std::string ts = "_1_transformer_blocks_0_";
    struct Module {
        std::string name;
        int out, in, k;
        bool conv_shapes, alpha;
    };
    const std::vector<Module> modules = !xl ? std::vector<Module>{
        {u + "input_blocks_1_1_proj_in", kUnetCh, kUnetCh, 1, true, true},
        {u + "input_blocks_1" + ts + "attn1_to_q", kUnetCh, kUnetCh, 1, false, true},
        {u + "input_blocks_1" + ts + "attn2_to_k", kUnetCh, kTextWidth, 1, false, false},
        {u + "input_blocks_1_0_in_layers_2", kUnetCh, kUnetCh, 3, true, true},
        {u + "middle_block" + ts + "ff_net_0_proj", 16 * kUnetCh, 2 * kUnetCh, 1, false, true},
        {t + "0_self_attn_q_proj", kTextWidth, kTextWidth, 1, false, true},
        {t + "1_self_attn_v_proj", kTextWidth, kTextWidth, 1, false, true},
        {t + "1_mlp_fc1", 4 * kTextWidth, kTextWidth, 1, false, true},
        {u + "no_such_block_proj", kUnetCh, kUnetCh, 1, false, true},
    } : std::vector<Module>{
        {"lora_te1_text_model_encoder_layers_0_self_attn_q_proj", kXlTextL, kXlTextL, 1, false, true},
        {"lora_te2_text_model_encoder_layers_1_self_attn_k_proj", kXlTextG, kXlTextG, 1, false, true},
        {"lora_te2_text_model_encoder_layers_0_mlp_fc2", kXlTextG, 4 * kXlTextG, 1, false, true},
        {u + "input_blocks_3" + ts + "attn2_to_k", 2 * kUnetCh, kXlContext, 1, false, true},
        {u + "down_blocks_2_attentions_0_transformer_blocks_1_attn1_to_q", 4 * kUnetCh, 4 * kUnetCh, 1, false, true},
        {u + "add_embedding_linear_1", 4 * kUnetCh, kXlAdmIn, 1, false, true},
    };
    for (const Module &m : modules) {
        if (m.conv_shapes) {
            w.add(m.name + ".lora_down.weight", "F16", {kRank, m.in, m.k, m.k}, 1.0f / std::sqrt((float)(m.in * m.k * m.k)));
            w.add(m.name + ".lora_up.weight", "F16", {m.out, kRank, 1, 1}, 0.5f);
        } else {
            w.add(m.name + ".lora_down.weight", "F16", {kRank, m.in}, 1.0f / std::sqrt((float)m.in));
            w.add(m.name + ".lora_up.weight", "F16", {m.out, kRank}, 0.5f);
        }
        if (m.alpha) w.add(m.name + ".alpha", "F32", {}, 0.0f, 2.0f);
    }
    return write_safetensors_file(out, w.out);
}

int write_tiny_taesd(const char *out) {
    // The TAESD decoder's layout (see enginelib/image/taesd.cpp) with 16 channels.
    constexpr int kCh = 16;
    Writer w;
    w.rng = Rng{0x7ae5dull};
    // Gains that keep the signal near unit size through the ReLU stack
    // (He-scaled convs, quiet residual branches) and the image mostly
    // inside [0, 1], where the bytes show every difference.
    auto conv = [&](const std::string &p, int n_out, int n_in, bool bias, float gain, float bias_at = 0.0f) {
        w.add(p + ".weight", "F16", {n_out, n_in, 3, 3}, gain / std::sqrt((float)(n_in * 9)));
        if (bias) w.add(p + ".bias", "F32", {n_out}, 0.05f, bias_at);
    };
    auto block = [&](int i) {
        const std::string p = std::to_string(i) + ".conv.";
        conv(p + "0", kCh, kCh, true, std::sqrt(2.0f));
        conv(p + "2", kCh, kCh, true, std::sqrt(2.0f));
        conv(p + "4", kCh, kCh, true, 0.3f);
    };
    conv("1", kCh, kLatent, true, std::sqrt(2.0f));
    for (int at : {3, 8, 13}) {
        for (int i = 0; i < 3; i++) block(at + i);
        conv(std::to_string(at + 4), kCh, kCh, false, 1.0f);
    }
    block(18);
    conv("19", 3, kCh, true, 0.5f, 0.5f);
    return write_safetensors_file(out, w.out);
}

int write_tiny_text_encoder(const char *out, const std::string &kind) {
    Writer w;
    w.rng = Rng{kind == "t5xxl" ? 0x75ull : kind == "clip-l" ? 0xc11ull : 0xc16ull};
    const std::string name = out;
    const bool gguf = name.size() > 5 && name.compare(name.size() - 5, 5, ".gguf") == 0;
    if (kind == "t5xxl") {
        t5_encoder(w, "", gguf);
        if (gguf) {
            if (write_t5_gguf(out, w.out)) return 0;
            fprintf(stderr, "cannot write %s\n", out);
            return 1;
        }
        // The SentencePiece model beside the weights, where the engine looks for it.
        const size_t slash = name.rfind('/');
        const std::string spiece = (slash == std::string::npos ? "" : name.substr(0, slash + 1)) + "spiece.model";
        const std::string model = spiece_model();
        FILE *f = fopen(spiece.c_str(), "wb");
        const bool ok = f && fwrite(model.data(), 1, model.size(), f) == model.size();
        if (!f || fclose(f) != 0 || !ok) {
            fprintf(stderr, "cannot write %s\n", spiece.c_str());
            return 1;
        }
        return write_safetensors_file(out, w.out);
    }
    if (gguf) {
        fprintf(stderr, "the CLIP and VAE files are written as safetensors\n");
        return 1;
    }
    if (kind == "vae16") {
        S = kTiny;
        vae(w, "", 16, false);
        return write_safetensors_file(out, w.out);
    }
    hf_clip_file(w, 512 + (int)make_merges().size() + 2, kind == "clip-g");
    return write_safetensors_file(out, w.out);
}
