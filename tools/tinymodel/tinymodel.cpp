// obx-tinymodel OUT.gguf [--size tiny|bench|1b] [--ctx N] [--lora | --mmproj | --outetts 0.2|0.3 | --wavtokenizer | --whisper]
// obx-tinymodel OUT.gguf [--size tiny|bench] --audio-mmproj [--mmproj]
// obx-tinymodel OUT.gguf --qwen2vl [--size tiny|bench] [--mmproj]
// obx-tinymodel OUT.safetensors|OUT.gguf --sd|--sd2|--sdxl [--size tiny|bench] [--merges MERGES.txt]
// obx-tinymodel OUT.safetensors --sd-lora | --sdxl-lora | --taesd
// obx-tinymodel OUT.safetensors|OUT.gguf --sd3 | --flux
// obx-tinymodel OUT.safetensors|OUT.gguf --t5xxl;  OUT.safetensors --clip-l | --clip-g | --vae16
// obx-tinymodel --help | -h     (prints this usage; an output name may not begin with "-")
//
// Writes a deterministic llama-architecture model with random weights and a
// small SentencePiece-style vocabulary: control tokens (BOS, EOS, ChatML turn
// markers), the 256 byte-fallback tokens, the printable ASCII characters and
// a few whole words with the prefixes the merge pass needs. "tiny" stays far
// below 2 MB; "bench" has f16 weights of a few tens of MB so that tokens per
// second mean something; "1b" has the shape of a common 1.1 B model (2048
// wide, 22 layers, grouped-query attention, a 32000-token vocabulary padded
// with pieces no text tokenizes to) in q8_0, about 1.2 GB, for benchmarks of
// realistic size. With --lora it writes instead a small LoRA adapter
// for the model of that size, strong enough to change its greedy output.
// With --mmproj it writes a vision projector for the model of that size: a
// LLaVA-style two-layer MLP over a two-block CLIP vision tower that sees
// 32x32 pixel images in 8x8 patches, so every image is 16 embeddings of the
// text model's width. With --audio-mmproj it writes an audio projector for
// that model instead: an Ultravox-style Whisper encoder and projector that
// turns each 30-second window of audio (a shorter clip is one window) into 50
// embeddings; with --mmproj beside it, one file holding both towers, which
// takes images and audio. --ctx sets the training context the model claims
// (4096 by default), for tests that need inputs longer than it.
// With --outetts 0.2 or 0.3 the model is shaped as an OuteTTS speech-token
// model of that version: its vocabulary also holds the OuteTTS special
// tokens, duration tokens <|t_0.00|> to <|t_1.00|> and the 4096 audio codes
// <|0|> to <|4095|>. --wavtokenizer writes instead a WavTokenizer audio
// decoder (architecture wavtokenizer-dec) for those 4096 codes, whose output
// is a 1282-value spectrum per code (641 log-magnitudes, 641 phases).
// With --sd it writes a tiny SD 1.x-shaped image checkpoint instead
// (tiny_sd.cpp; --sd2 an SD 2.x-shaped one, --sdxl an SDXL-shaped one, tiny
// only), and with --merges the CLIP
// merges table that checkpoint's vocabulary is made of. --sd-lora writes a
// small LoRA in kohya naming for the SD 1.x and 2.x checkpoints (--sdxl-lora
// for the SDXL one), --taesd a TAESD decoder
// with random weights. --t5xxl, --clip-l, --clip-g and --vae16 write the
// separate files of SD 3.x and Flux: a T5 encoder (with its SentencePiece
// model beside it, or in llama.cpp's GGUF form with the vocabulary inside),
// CLIP text encoder files, a 16-channel VAE (tiny_sd.cpp). --sd3 and --flux write
// the tiny SD 3.x MMDiT and Flux DiT (tiny_dit.cpp; as GGUF with q8_0 matrices).
// With --whisper it writes a transcription model in whisper.cpp's format
// instead (whisper_model.cpp).
// With --qwen2vl the text model has the Qwen2-VL shape instead (architecture
// qwen2vl: M-RoPE over rope sections, biased query, key and value, and the
// <|vision_start|> / <|vision_end|> markers in the vocabulary), and with
// --mmproj beside it the matching M-RoPE projector ("qwen2vl_merger"): two
// patch kernels, two blocks, and a merger of 2x2 patches of 8x8 pixels, so
// that an image of W x H pixels becomes (W/16) x (H/16) embeddings that
// advance the text position by the longer of the two sides only.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "ggml.h"
#include "gguf.h"
#include "rng.h"
#include "tiny_dit.h"
#include "tiny_sd.h"

namespace {

struct Shape {
    int n_embd, n_head, n_head_kv, n_layer, n_ff;
    ggml_type wtype;
    int n_vocab; // at least this many tokens: the base vocabulary is padded
};

enum TokenType { NORMAL = 1, UNKNOWN = 2, CONTROL = 3, BYTE = 6 };

// Audio codes of the speech fixtures (as WavTokenizer has).
constexpr int kAudioCodes = 4096;

struct Vocab {
    std::vector<std::string> tokens;
    std::vector<float> scores;
    std::vector<int32_t> types;
    std::set<std::string> seen;
    void add(const std::string &t, float score, int type) {
        if (!seen.insert(t).second) return;
        tokens.push_back(t);
        scores.push_back(score);
        types.push_back(type);
    }
};

Vocab make_vocab(int n_vocab) {
    Vocab v;
    v.add("<unk>", 0, UNKNOWN);
    v.add("<s>", 0, CONTROL);
    v.add("</s>", 0, CONTROL);
    v.add("<|im_start|>", 0, CONTROL);
    v.add("<|im_end|>", 0, CONTROL);
    for (int b = 0; b < 256; b++) {
        char buf[8];
        snprintf(buf, sizeof buf, "<0x%02X>", b);
        v.add(buf, 0, BYTE);
    }
    const std::string space = "\xe2\x96\x81";  // the SentencePiece space marker
    v.add(space, -1, NORMAL);
    v.add("\n", -1, NORMAL);
    for (int c = 0x21; c < 0x7f; c++) v.add(std::string(1, (char)c), -1, NORMAL);
    const char *words[] = {"user", "assistant", "system", "the", "and", "hello", "world", "yes", "no",
                           "cat", "dog", "story", "once", "upon", "time", "there", "was", "bird",
                           "tree", "river", "light", "night", "day", "sun", "moon", "stone", "house",
                           "is", "it", "of", "to", "in", "on", "at", "an"};
    // Every prefix of a word must be a token too: the merge pass grows pieces
    // one character at a time. Longer pieces score higher so they win.
    for (const char *w : words) {
        for (const std::string &base : {std::string(w), space + w}) {
            size_t first = base.rfind(space, 0) == 0 ? space.size() + 1 : 2;
            for (size_t n = first; n <= base.size(); n++) v.add(base.substr(0, n), (float)n, NORMAL);
        }
    }
    // Padding: no word starts with "x", so the merge pass never reaches these.
    for (int i = 0; (int)v.tokens.size() < n_vocab; i++) v.add(space + "x" + std::to_string(i), -1, NORMAL);
    return v;
}

// The markers the Qwen2-VL projector puts around an image.
void add_vision_tokens(Vocab &v) {
    for (const char *t : {"<|vision_start|>", "<|vision_end|>", "<|image_pad|>"}) v.add(t, 0, CONTROL);
}

// The OuteTTS tokens; version 0.3 separates words with <|space|>.
void add_outetts_tokens(Vocab &v, const std::string &version) {
    for (const char *t : {"<|text_start|>", "<|text_end|>", "<|audio_start|>", "<|audio_end|>", "<|text_sep|>",
                          "<|code_start|>", "<|code_end|>"})
        v.add(t, 0, CONTROL);
    if (version == "0.3") v.add("<|space|>", 0, CONTROL);
    char buf[32];
    for (int i = 0; i <= 100; i++) {
        snprintf(buf, sizeof buf, "<|t_%d.%02d|>", i / 100, i % 100);
        v.add(buf, 0, CONTROL);
    }
    for (int c = 0; c < kAudioCodes; c++) v.add("<|" + std::to_string(c) + "|>", 0, CONTROL);
}

const char *kChatTemplate =
    "{% for message in messages %}{{'<|im_start|>' + message['role'] + '\\n' + message['content'] + "
    "'<|im_end|>' + '\\n'}}{% endfor %}{% if add_generation_prompt %}{{ '<|im_start|>assistant\\n' }}{% endif %}";

void fill(ggml_tensor *t, Rng &rng, float scale) {
    const int64_t n = ggml_nelements(t);
    if (ggml_is_quantized(t->type)) {
        // Row by row through a float buffer, quantized in place.
        std::vector<float> row((size_t)t->ne[0]);
        for (int64_t r = 0; r < ggml_nrows(t); r++) {
            for (float &x : row) x = rng.uniform() * scale;
            ggml_quantize_chunk(t->type, row.data(), (char *)t->data + r * t->nb[1], 0, 1, t->ne[0], nullptr);
        }
    } else if (t->type == GGML_TYPE_F16) {
        auto *d = (ggml_fp16_t *)t->data;
        for (int64_t i = 0; i < n; i++) d[i] = ggml_fp32_to_fp16(rng.normal() * scale);
    } else {
        auto *d = (float *)t->data;
        for (int64_t i = 0; i < n; i++) d[i] = rng.normal() * scale;
    }
}

void fill_ones(ggml_tensor *t) {
    auto *d = (float *)t->data;
    for (int64_t i = 0; i < ggml_nelements(t); i++) d[i] = 1.0f;
}

// A rank-4 adapter on the output head and the first layer's query projection.
int write_lora(const char *out, const Shape &sh, int n_vocab) {
    const int rank = 4;
    gguf_context *g = gguf_init_empty();
    gguf_set_val_str(g, "general.architecture", "llama");
    gguf_set_val_str(g, "general.type", "adapter");
    gguf_set_val_str(g, "adapter.type", "lora");
    gguf_set_val_f32(g, "adapter.lora.alpha", (float)rank);
    ggml_init_params ip = {(size_t)4 * rank * (sh.n_embd * 3 + n_vocab) * sizeof(float) + 16 * ggml_tensor_overhead(),
                           nullptr, false};
    ggml_context *ctx = ggml_init(ip);
    Rng rng{0x10a4ull};
    auto pair = [&](const std::string &name, int n_in, int n_out, float scale) {
        ggml_tensor *a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_in, rank);
        ggml_set_name(a, (name + ".lora_a").c_str());
        fill(a, rng, scale);
        gguf_add_tensor(g, a);
        ggml_tensor *b = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, rank, n_out);
        ggml_set_name(b, (name + ".lora_b").c_str());
        fill(b, rng, scale);
        gguf_add_tensor(g, b);
    };
    pair("output.weight", sh.n_embd, n_vocab, 1.0f);
    pair("blk.0.attn_q.weight", sh.n_embd, sh.n_embd, 0.5f);
    const bool ok = gguf_write_to_file(g, out, false);
    gguf_free(g);
    ggml_free(ctx);
    if (!ok) fprintf(stderr, "cannot write %s\n", out);
    return ok ? 0 : 1;
}

// A projector file being written: its name, the keys of a vision tower, the
// tensors filled from one random stream, and a tower's transformer blocks.
struct ClipWriter {
    gguf_context *g = gguf_init_empty();
    ggml_context *ctx;
    Rng rng;
    int width = 0, ff = 0, blocks = 0; // the vision tower's

    ClipWriter(const char *name, size_t bytes, uint64_t seed)
        : ctx(ggml_init({bytes, nullptr, false})), rng{seed} {
        gguf_set_val_str(g, "general.architecture", "clip");
        gguf_set_val_str(g, "general.name", name);
    }
    // The keys of a vision tower; `type_key` names the projector type
    // ("clip.projector_type", or "clip.vision.projector_type" in a file that
    // also holds an audio tower).
    void vision_keys(const char *type_key, const char *projector_type, int width_, int heads, int ff_, int blocks_,
                     int n_embd, float eps, int image, int patch) {
        width = width_, ff = ff_, blocks = blocks_;
        gguf_set_val_bool(g, "clip.has_vision_encoder", true);
        gguf_set_val_str(g, type_key, projector_type);
        gguf_set_val_bool(g, "clip.use_gelu", true);
        gguf_set_val_u32(g, "clip.vision.embedding_length", width);
        gguf_set_val_u32(g, "clip.vision.attention.head_count", heads);
        gguf_set_val_u32(g, "clip.vision.feed_forward_length", ff);
        gguf_set_val_u32(g, "clip.vision.block_count", blocks);
        gguf_set_val_u32(g, "clip.vision.projection_dim", n_embd);
        gguf_set_val_f32(g, "clip.vision.attention.layer_norm_epsilon", eps);
        gguf_set_val_u32(g, "clip.vision.image_size", image);
        gguf_set_val_u32(g, "clip.vision.patch_size", patch);
    }
    void add(ggml_tensor *t, const std::string &name, float scale) {
        ggml_set_name(t, name.c_str());
        fill(t, rng, scale);
        gguf_add_tensor(g, t);
    }
    void vec(const std::string &name, int n, float scale) { add(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n), name, scale); }
    void mat(const std::string &name, int n_in, int n_out) {
        add(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_in, n_out), name, 1.0f / std::sqrt((float)n_in));
    }
    void ones(const std::string &name, int n) {
        ggml_tensor *w = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n);
        ggml_set_name(w, name.c_str());
        fill_ones(w);
        gguf_add_tensor(g, w);
    }
    // A tower's pre-norm transformer blocks "PREFIX.blk.N." (the key
    // projection of an audio tower has no bias, as Whisper's has none).
    void tower_blocks(const char *prefix, int w, int f, int n, bool key_bias) {
        for (int l = 0; l < n; l++) {
            const std::string p = std::string(prefix) + ".blk." + std::to_string(l) + ".";
            for (const char *m : {"attn_q", "attn_k", "attn_v", "attn_out"}) {
                mat(p + m + ".weight", w, w);
                if (key_bias || strcmp(m, "attn_k") != 0) vec(p + m + ".bias", w, 0.02f);
            }
            for (const char *m : {"ln1", "ln2"}) {
                ones(p + m + ".weight", w);
                vec(p + m + ".bias", w, 0.02f);
            }
            mat(p + "ffn_up.weight", w, f);
            vec(p + "ffn_up.bias", f, 0.02f);
            mat(p + "ffn_down.weight", f, w);
            vec(p + "ffn_down.bias", w, 0.02f);
        }
    }
    void vision_blocks() { tower_blocks("v", width, ff, blocks, true); }
    int write(const char *out) {
        const bool ok = gguf_write_to_file(g, out, false);
        gguf_free(g);
        ggml_free(ctx);
        if (!ok) fprintf(stderr, "cannot write %s\n", out);
        return ok ? 0 : 1;
    }
};

// An Ultravox-style audio tower: the keys and tensor names llama.cpp's clip
// loader reads for projector type "ultravox". A Whisper-shaped encoder (two
// convolutions over 16 mel bands, the second halving the frames, and two
// blocks over the 1500 positions that leaves) reads 16 kHz audio in windows of
// 30 seconds (the library pads a clip to whole windows); its outputs are
// stacked 30 at a time and go through a norm, a SwiGLU layer, a second norm
// and a projection, so that every window is 50 embeddings of the text
// model's width.
constexpr size_t kAudioTowerBytes = (size_t)2 << 20;
void audio_tower(ClipWriter &w, const char *type_key, int n_embd) {
    const int width = 32, heads = 2, ff = 64, blocks = 2, mels = 16, positions = 1500, stack = 30, hidden = 64;
    gguf_set_val_bool(w.g, "clip.has_audio_encoder", true);
    gguf_set_val_str(w.g, type_key, "ultravox");
    gguf_set_val_u32(w.g, "clip.audio.num_mel_bins", mels);
    gguf_set_val_u32(w.g, "clip.audio.embedding_length", width);
    gguf_set_val_u32(w.g, "clip.audio.attention.head_count", heads);
    gguf_set_val_u32(w.g, "clip.audio.feed_forward_length", ff);
    gguf_set_val_u32(w.g, "clip.audio.block_count", blocks);
    gguf_set_val_u32(w.g, "clip.audio.projection_dim", n_embd);
    gguf_set_val_f32(w.g, "clip.audio.attention.layer_norm_epsilon", 1e-5f);
    gguf_set_val_u32(w.g, "clip.audio.projector.stack_factor", stack);
    // The convolution kernels in f16, as converted Whisper encoders have them.
    w.add(ggml_new_tensor_3d(w.ctx, GGML_TYPE_F16, 3, mels, width), "a.conv1d.1.weight", 1.0f / std::sqrt(3.0f * mels));
    w.add(ggml_new_tensor_2d(w.ctx, GGML_TYPE_F32, 1, width), "a.conv1d.1.bias", 0.02f);
    w.add(ggml_new_tensor_3d(w.ctx, GGML_TYPE_F16, 3, width, width), "a.conv1d.2.weight", 1.0f / std::sqrt(3.0f * width));
    w.add(ggml_new_tensor_2d(w.ctx, GGML_TYPE_F32, 1, width), "a.conv1d.2.bias", 0.02f);
    w.add(ggml_new_tensor_2d(w.ctx, GGML_TYPE_F32, width, positions), "a.position_embd.weight", 0.1f);
    w.tower_blocks("a", width, ff, blocks, false);
    w.ones("a.post_ln.weight", width);
    w.vec("a.post_ln.bias", width, 0.02f);
    w.ones("mm.a.norm_pre.weight", width * stack);
    w.mat("mm.a.mlp.1.weight", width * stack, 2 * hidden);
    w.ones("mm.a.norm_mid.weight", hidden);
    w.mat("mm.a.mlp.2.weight", hidden, n_embd);
}

// The projector: the keys and tensor names llama.cpp's clip loader reads for
// projector type "mlp" (ggml shapes list the input width first); with
// `audio` the file holds the audio tower above beside it, and without
// `vision` the audio tower alone.
int write_projector(const char *out, const Shape &sh, bool vision, bool audio) {
    if (!vision) {
        ClipWriter w("obx tiny audio projector", kAudioTowerBytes + (size_t)4 * 64 * sh.n_embd + 64 * ggml_tensor_overhead(),
                     0xa0d10ull);
        audio_tower(w, "clip.projector_type", sh.n_embd);
        return w.write(out);
    }
    const int width = 32, image = 32, patch = 8;
    const int n_patches = (image / patch) * (image / patch);
    ClipWriter w(audio ? "obx tiny vision and audio projector" : "obx tiny projector",
                 (size_t)(4 << 20) + (size_t)4 * sh.n_embd * (sh.n_embd + width + 2) + 64 * ggml_tensor_overhead() +
                     (audio ? kAudioTowerBytes + (size_t)4 * 64 * sh.n_embd + 64 * ggml_tensor_overhead() : 0),
                 0x7e5a11ull);
    w.vision_keys(audio ? "clip.vision.projector_type" : "clip.projector_type", "mlp", width, 2, 64, 2, sh.n_embd, 1e-5f,
                  image, patch);
    const float mean[3] = {0.5f, 0.5f, 0.5f}, stdv[3] = {0.5f, 0.5f, 0.5f};
    gguf_set_arr_data(w.g, "clip.vision.image_mean", GGUF_TYPE_FLOAT32, mean, 3);
    gguf_set_arr_data(w.g, "clip.vision.image_std", GGUF_TYPE_FLOAT32, stdv, 3);
    w.add(ggml_new_tensor_4d(w.ctx, GGML_TYPE_F32, patch, patch, 3, width), "v.patch_embd.weight",
          1.0f / std::sqrt((float)(patch * patch * 3)));
    w.add(ggml_new_tensor_2d(w.ctx, GGML_TYPE_F32, width, n_patches), "v.position_embd.weight", 0.1f);
    w.vision_blocks();
    w.mat("mm.0.weight", width, sh.n_embd);
    w.vec("mm.0.bias", sh.n_embd, 0.02f);
    w.mat("mm.2.weight", sh.n_embd, sh.n_embd);
    w.vec("mm.2.bias", sh.n_embd, 0.02f);
    if (audio) audio_tower(w, "clip.audio.projector_type", sh.n_embd);
    return w.write(out);
}

// The M-RoPE projector: the keys and tensor names llama.cpp's clip loader
// reads for projector type "qwen2vl_merger". The two patch kernels (one per
// frame of a video pair) are summed for a still image; the merger joins 2x2
// neighbouring patches (4 x width values) through a two-layer MLP.
int write_qwen2vl_projector(const char *out, const Shape &sh) {
    const int width = 32, patch = 8, merged = 4 * width;
    ClipWriter w("obx tiny qwen2vl projector",
                 (size_t)(4 << 20) + (size_t)4 * (merged * (merged + sh.n_embd + 2)) + 64 * ggml_tensor_overhead(),
                 0x9e2e1ull);
    w.vision_keys("clip.projector_type", "qwen2vl_merger", width, 2, 64, 2, sh.n_embd, 1e-6f, 64, patch);
    gguf_set_val_u32(w.g, "clip.vision.spatial_merge_size", 2);
    const float mean[3] = {0.48f, 0.46f, 0.41f}, stdv[3] = {0.27f, 0.26f, 0.28f};
    gguf_set_arr_data(w.g, "clip.vision.image_mean", GGUF_TYPE_FLOAT32, mean, 3);
    gguf_set_arr_data(w.g, "clip.vision.image_std", GGUF_TYPE_FLOAT32, stdv, 3);
    const float k = 1.0f / std::sqrt((float)(patch * patch * 3));
    // Kept in f16, as converted projectors have their convolution kernels.
    w.add(ggml_new_tensor_4d(w.ctx, GGML_TYPE_F16, patch, patch, 3, width), "v.patch_embd.weight", k);
    w.add(ggml_new_tensor_4d(w.ctx, GGML_TYPE_F16, patch, patch, 3, width), "v.patch_embd.weight.1", k);
    w.vision_blocks();
    w.ones("v.post_ln.weight", width);
    w.vec("v.post_ln.bias", width, 0.02f);
    w.mat("mm.0.weight", merged, merged);
    w.vec("mm.0.bias", merged, 0.02f);
    w.mat("mm.2.weight", merged, sh.n_embd);
    w.vec("mm.2.bias", sh.n_embd, 0.02f);
    return w.write(out);
}

// The WavTokenizer decoder: the keys and tensors llama.cpp's
// wavtokenizer-dec architecture reads (a 1-D convolution, six position-net
// blocks, ConvNeXt blocks, a spectrum head), tiny but complete.
int write_wavtokenizer(const char *out) {
    const int n_in = 32, n = 32, n_ff = 64, posnet = 6, convnext = 2, width = 1282;
    const std::string a = "wavtokenizer-dec";
    gguf_context *g = gguf_init_empty();
    gguf_set_val_str(g, "general.architecture", a.c_str());
    gguf_set_val_str(g, "general.name", "obx tiny wavtokenizer");
    gguf_set_val_u32(g, (a + ".vocab_size").c_str(), kAudioCodes);
    gguf_set_val_u32(g, (a + ".context_length").c_str(), 8192);
    gguf_set_val_u32(g, (a + ".features_length").c_str(), n_in);
    gguf_set_val_u32(g, (a + ".embedding_length").c_str(), width);
    gguf_set_val_u32(g, (a + ".block_count").c_str(), posnet);
    gguf_set_val_u32(g, (a + ".feed_forward_length").c_str(), n_ff);
    gguf_set_val_u32(g, (a + ".posnet.embedding_length").c_str(), n);
    gguf_set_val_u32(g, (a + ".posnet.block_count").c_str(), posnet);
    gguf_set_val_u32(g, (a + ".convnext.embedding_length").c_str(), n);
    gguf_set_val_u32(g, (a + ".convnext.block_count").c_str(), convnext);
    gguf_set_val_f32(g, (a + ".attention.layer_norm_epsilon").c_str(), 1e-6f);
    gguf_set_val_f32(g, (a + ".attention.group_norm_epsilon").c_str(), 1e-6f);
    gguf_set_val_u32(g, (a + ".attention.group_norm_groups").c_str(), 4);
    gguf_set_val_str(g, "tokenizer.ggml.model", "none");

    ggml_init_params ip = {(size_t)(8 << 20) + (size_t)4 * (kAudioCodes * n_in + n * width) + 128 * ggml_tensor_overhead(),
                           nullptr, false};
    ggml_context *ctx = ggml_init(ip);
    Rng rng{0x3a7e70cull};
    auto add = [&](ggml_tensor *t, const std::string &name, float scale) {
        ggml_set_name(t, name.c_str());
        fill(t, rng, scale);
        gguf_add_tensor(g, t);
    };
    auto ones = [&](const std::string &name, int len) {
        ggml_tensor *t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, len);
        ggml_set_name(t, name.c_str());
        fill_ones(t);
        gguf_add_tensor(g, t);
    };
    auto f32 = [&](const std::string &name, std::vector<int64_t> ne, float scale) {
        add(ggml_new_tensor(ctx, GGML_TYPE_F32, (int)ne.size(), ne.data()), name, scale);
    };
    // Convolution kernels are f16, as the converted decoders have them.
    auto kernel = [&](const std::string &name, int k, int c_in, int c_out) {
        add(ggml_new_tensor_3d(ctx, GGML_TYPE_F16, k, c_in, c_out), name, 1.0f / std::sqrt((float)(k * c_in)));
    };
    f32("token_embd.weight", {n_in, kAudioCodes}, 1.0f);
    kernel("conv1d.weight", 7, n_in, n);
    f32("conv1d.bias", {1, n}, 0.02f);
    for (int i = 0; i < posnet; i++) {
        const std::string p = "posnet." + std::to_string(i) + ".";
        if (i == 2) {
            f32(p + "attn_norm.weight", {1, n}, 0.1f);
            f32(p + "attn_norm.bias", {1, n}, 0.02f);
            for (const char *m : {"attn_q", "attn_k", "attn_v", "attn_output"}) {
                f32(p + m + ".weight", {1, n, n}, 1.0f / std::sqrt((float)n));
                f32(p + m + ".bias", {1, n}, 0.02f);
            }
        } else if (i == 5) {
            f32(p + "attn_norm.weight", {1, n}, 0.1f);
            f32(p + "attn_norm.bias", {1, n}, 0.02f);
        } else {
            for (const char *m : {"norm1", "norm2"}) {
                f32(p + m + ".weight", {1, n}, 0.1f);
                f32(p + m + ".bias", {1, n}, 0.02f);
            }
            kernel(p + "conv1.weight", 3, n, n);
            f32(p + "conv1.bias", {1, n}, 0.02f);
            kernel(p + "conv2.weight", 3, n, n);
            f32(p + "conv2.bias", {1, n}, 0.02f);
        }
    }
    ones("token_embd_norm.weight", n);
    f32("token_embd_norm.bias", {n}, 0.02f);
    for (int i = 0; i < convnext; i++) {
        const std::string p = "convnext." + std::to_string(i) + ".";
        add(ggml_new_tensor_3d(ctx, GGML_TYPE_F16, 7, 1, n), p + "dw.weight", 1.0f / std::sqrt(7.0f));
        f32(p + "dw.bias", {1, n}, 0.02f);
        ones(p + "norm.weight", n);
        f32(p + "norm.bias", {n}, 0.02f);
        f32(p + "pw1.weight", {n, n_ff}, 1.0f / std::sqrt((float)n));
        f32(p + "pw1.bias", {n_ff}, 0.02f);
        f32(p + "pw2.weight", {n_ff, n}, 1.0f / std::sqrt((float)n_ff));
        f32(p + "pw2.bias", {n}, 0.02f);
        f32(p + "gamma.weight", {n}, 0.1f);
    }
    ones("output_norm.weight", n);
    f32("output_norm.bias", {n}, 0.02f);
    f32("output.weight", {n, width}, 1.0f / std::sqrt((float)n));
    f32("output.bias", {width}, 0.02f);

    const bool ok = gguf_write_to_file(g, out, false);
    gguf_free(g);
    ggml_free(ctx);
    if (!ok) fprintf(stderr, "cannot write %s\n", out);
    return ok ? 0 : 1;
}

void print_usage(FILE *to) {
    fprintf(to, "usage: obx-tinymodel OUT.gguf [--size tiny|bench|1b] [--ctx N] "
                "[--lora | --mmproj | --outetts 0.2|0.3 | --wavtokenizer | --whisper]\n"
                "       obx-tinymodel OUT.gguf [--size tiny|bench] --audio-mmproj [--mmproj]\n"
                "       obx-tinymodel OUT.gguf --qwen2vl [--size tiny|bench] [--mmproj]\n"
                "       obx-tinymodel OUT.safetensors|OUT.gguf --sd|--sd2|--sdxl [--size tiny|bench] [--merges MERGES.txt]\n"
                "       obx-tinymodel OUT.safetensors --sd-lora | --sdxl-lora | --taesd\n"
                "       obx-tinymodel OUT.safetensors|OUT.gguf --sd3 | --flux\n"
                "       obx-tinymodel OUT.safetensors|OUT.gguf --t5xxl\n"
                "       obx-tinymodel OUT.safetensors --clip-l | --clip-g | --vae16\n"
                "       obx-tinymodel --help\n");
}

}  // namespace

int write_whisper_model(const char *out, bool bench);

int main(int argc, char **argv) {
    const char *out = nullptr;
    std::string size = "tiny";
    bool lora = false, mmproj = false, audio_mmproj = false, wavtokenizer = false, whisper = false, qwen2vl = false;
    std::string outetts;
    int sd = 0;
    std::string sd_side;
    const char *merges = nullptr;
    long ctx_len = 4096;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--size") && i + 1 < argc) size = argv[++i];
        else if (!strcmp(argv[i], "--lora")) lora = true;
        else if (!strcmp(argv[i], "--mmproj")) mmproj = true;
        else if (!strcmp(argv[i], "--audio-mmproj")) audio_mmproj = true;
        else if (!strcmp(argv[i], "--sd")) sd = 1;
        else if (!strcmp(argv[i], "--sd2")) sd = 2;
        else if (!strcmp(argv[i], "--sdxl")) sd = 3;
        else if (!strcmp(argv[i], "--sd-lora")) sd_side = "lora";
        else if (!strcmp(argv[i], "--sdxl-lora")) sd_side = "xl-lora";
        else if (!strcmp(argv[i], "--taesd")) sd_side = "taesd";
        else if (!strcmp(argv[i], "--sd3")) sd_side = "sd3";
        else if (!strcmp(argv[i], "--flux")) sd_side = "flux";
        else if (!strcmp(argv[i], "--t5xxl") || !strcmp(argv[i], "--clip-l") || !strcmp(argv[i], "--clip-g") ||
                 !strcmp(argv[i], "--vae16"))
            sd_side = argv[i] + 2;
        else if (!strcmp(argv[i], "--merges") && i + 1 < argc) merges = argv[++i];
        else if (!strcmp(argv[i], "--outetts") && i + 1 < argc) outetts = argv[++i];
        else if (!strcmp(argv[i], "--wavtokenizer")) wavtokenizer = true;
        else if (!strcmp(argv[i], "--whisper")) whisper = true;
        else if (!strcmp(argv[i], "--qwen2vl")) qwen2vl = true;
        else if (!strcmp(argv[i], "--ctx") && i + 1 < argc) ctx_len = strtol(argv[++i], nullptr, 10);
        else if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "-h")) { print_usage(stdout); return 0; }
        // An unknown option (or one missing its value) is never taken for the output name.
        else if (argv[i][0] == '-') {
            fprintf(stderr, "unknown option or missing value: %s\n", argv[i]);
            print_usage(stderr);
            return 2;
        }
        else if (!out) out = argv[i];
        else { fprintf(stderr, "unexpected argument: %s\n", argv[i]); return 2; }
    }
    const Shape sh = size == "tiny"    ? Shape{64, 2, 1, 2, 128, GGML_TYPE_F32, 0}
                     : size == "bench" ? Shape{768, 12, 4, 4, 2048, GGML_TYPE_F16, 0}
                                       : Shape{2048, 32, 4, 22, 5632, GGML_TYPE_Q8_0, 32000};
    if (out && !sd_side.empty() && argc == 3) {
        if (sd_side == "sd3") return write_tiny_sd3(out);
        if (sd_side == "flux") return write_tiny_flux(out);
        if (sd_side == "taesd") return write_tiny_taesd(out);
        if (sd_side == "lora" || sd_side == "xl-lora") return write_tiny_sd_lora(out, sd_side == "xl-lora");
        return write_tiny_text_encoder(out, sd_side);
    }
    if (out && sd && (size == "tiny" || size == "bench") && !lora && !mmproj && !audio_mmproj && !wavtokenizer && !whisper && outetts.empty()) return write_tiny_sd(out, merges, sd, size == "bench");
    if (!out || merges || sd || !sd_side.empty() || (size != "tiny" && size != "bench" && size != "1b") ||
        (lora + mmproj + wavtokenizer + whisper + !outetts.empty()) > 1 || (size == "1b" && (lora || mmproj || whisper)) ||
        (!outetts.empty() && outetts != "0.2" && outetts != "0.3") || ctx_len < 16 || ctx_len > (1 << 20) ||
        (qwen2vl && (size == "1b" || lora || wavtokenizer || whisper || !outetts.empty() || audio_mmproj)) ||
        (audio_mmproj && (size == "1b" || lora || wavtokenizer || whisper || !outetts.empty()))) {
        print_usage(stderr);
        return 2;
    }
    if (whisper) return write_whisper_model(out, size == "bench");
    const int head_dim = sh.n_embd / sh.n_head;
    const int n_embd_kv = head_dim * sh.n_head_kv;
    if (wavtokenizer) return write_wavtokenizer(out);
    Vocab vocab = make_vocab(sh.n_vocab);
    if (!outetts.empty()) add_outetts_tokens(vocab, outetts);
    if (qwen2vl) add_vision_tokens(vocab);
    const int n_vocab = (int)vocab.tokens.size();
    if (lora) return write_lora(out, sh, n_vocab);
    if (mmproj && qwen2vl) return write_qwen2vl_projector(out, sh);
    if (mmproj || audio_mmproj) return write_projector(out, sh, mmproj, audio_mmproj);

    const std::string arch = qwen2vl ? "qwen2vl" : "llama";
    auto key = [&](const char *k) { return arch + "." + k; };
    gguf_context *g = gguf_init_empty();
    gguf_set_val_str(g, "general.architecture", arch.c_str());
    gguf_set_val_str(g, "general.name", (!outetts.empty() ? "obx tiny outetts" : "obx " + (qwen2vl ? arch + " " : "") + size).c_str());
    // The llama_ftype numbers: all f32, mostly f16, mostly q8_0.
    gguf_set_val_u32(g, "general.file_type", sh.wtype == GGML_TYPE_F32 ? 0 : sh.wtype == GGML_TYPE_F16 ? 1 : 7);
    gguf_set_val_u32(g, key("context_length").c_str(), (uint32_t)ctx_len);
    gguf_set_val_u32(g, key("embedding_length").c_str(), sh.n_embd);
    gguf_set_val_u32(g, key("block_count").c_str(), sh.n_layer);
    gguf_set_val_u32(g, key("feed_forward_length").c_str(), sh.n_ff);
    gguf_set_val_u32(g, key("attention.head_count").c_str(), sh.n_head);
    gguf_set_val_u32(g, key("attention.head_count_kv").c_str(), sh.n_head_kv);
    gguf_set_val_u32(g, key("rope.dimension_count").c_str(), head_dim);
    gguf_set_val_f32(g, key("rope.freq_base").c_str(), 10000.0f);
    gguf_set_val_f32(g, key("attention.layer_norm_rms_epsilon").c_str(), 1e-5f);
    gguf_set_val_u32(g, key("vocab_size").c_str(), n_vocab);
    if (qwen2vl) {
        // The rotary pairs split between time, height, width (and an unused
        // fourth section), in Qwen2-VL's proportions of 2:3:3.
        const int32_t pairs = head_dim / 2, sections[4] = {pairs / 4, pairs * 3 / 8, pairs - pairs / 4 - pairs * 3 / 8, 0};
        gguf_set_arr_data(g, key("rope.dimension_sections").c_str(), GGUF_TYPE_INT32, sections, 4);
    }

    std::vector<const char *> toks;
    for (const auto &t : vocab.tokens) toks.push_back(t.c_str());
    gguf_set_val_str(g, "tokenizer.ggml.model", "llama");
    gguf_set_arr_str(g, "tokenizer.ggml.tokens", toks.data(), toks.size());
    gguf_set_arr_data(g, "tokenizer.ggml.scores", GGUF_TYPE_FLOAT32, vocab.scores.data(), vocab.scores.size());
    gguf_set_arr_data(g, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, vocab.types.data(), vocab.types.size());
    gguf_set_val_u32(g, "tokenizer.ggml.unknown_token_id", 0);
    gguf_set_val_u32(g, "tokenizer.ggml.bos_token_id", 1);
    gguf_set_val_u32(g, "tokenizer.ggml.eos_token_id", 2);
    gguf_set_val_u32(g, "tokenizer.ggml.eot_token_id", 4);
    gguf_set_val_bool(g, "tokenizer.ggml.add_bos_token", true);
    gguf_set_val_bool(g, "tokenizer.ggml.add_eos_token", false);
    // Without this every special token would be followed by a space marker.
    gguf_set_val_bool(g, "tokenizer.ggml.add_space_prefix", false);
    gguf_set_val_str(g, "tokenizer.chat_template", kChatTemplate);

    const ggml_type wtype = sh.wtype;
    auto rows = [&](int64_t n_rows) { return (size_t)n_rows * ggml_row_size(wtype, sh.n_embd); };
    const size_t per_layer = rows(2 * sh.n_embd + 2 * n_embd_kv + 2 * sh.n_ff) +
                             (size_t)sh.n_embd * ggml_row_size(wtype, sh.n_ff) + 2 * sh.n_embd * sizeof(float);
    const size_t total = rows(2 * (int64_t)n_vocab) + sh.n_embd * sizeof(float) + per_layer * sh.n_layer +
                         (10 * (size_t)sh.n_layer + 64) * ggml_tensor_overhead() + (1 << 20);
    ggml_init_params ip = {total, nullptr, false};
    ggml_context *ctx = ggml_init(ip);
    if (!ctx) { fprintf(stderr, "out of memory\n"); return 1; }

    Rng rng{size == "tiny" ? 0x0b5e11aull : 0xbe7c4ull};
    auto matrix = [&](const std::string &name, int rows_in, int cols_out, float scale) {
        ggml_tensor *t = ggml_new_tensor_2d(ctx, wtype, rows_in, cols_out);
        ggml_set_name(t, name.c_str());
        fill(t, rng, scale);
        gguf_add_tensor(g, t);
    };
    auto norm = [&](const std::string &name) {
        ggml_tensor *t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, sh.n_embd);
        ggml_set_name(t, name.c_str());
        fill_ones(t);
        gguf_add_tensor(g, t);
    };
    const float s = 1.0f / std::sqrt((float)sh.n_embd);
    matrix("token_embd.weight", sh.n_embd, n_vocab, 1.0f);
    for (int l = 0; l < sh.n_layer; l++) {
        const std::string p = "blk." + std::to_string(l) + ".";
        norm(p + "attn_norm.weight");
        matrix(p + "attn_q.weight", sh.n_embd, sh.n_embd, s);
        matrix(p + "attn_k.weight", sh.n_embd, n_embd_kv, s);
        matrix(p + "attn_v.weight", sh.n_embd, n_embd_kv, s);
        if (qwen2vl) {
            for (const auto &[name, n] : {std::pair<const char *, int>{"attn_q.bias", sh.n_embd}, {"attn_k.bias", n_embd_kv},
                                          {"attn_v.bias", n_embd_kv}}) {
                ggml_tensor *b = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n);
                ggml_set_name(b, (p + name).c_str());
                fill(b, rng, 0.02f);
                gguf_add_tensor(g, b);
            }
        }
        matrix(p + "attn_output.weight", sh.n_embd, sh.n_embd, s);
        norm(p + "ffn_norm.weight");
        matrix(p + "ffn_gate.weight", sh.n_embd, sh.n_ff, s);
        matrix(p + "ffn_up.weight", sh.n_embd, sh.n_ff, s);
        matrix(p + "ffn_down.weight", sh.n_ff, sh.n_embd, 1.0f / std::sqrt((float)sh.n_ff));
    }
    norm("output_norm.weight");
    // A strong output head makes the next-token distribution peaked enough
    // for varied greedy text instead of a flat, noisy one.
    matrix("output.weight", sh.n_embd, n_vocab, 3.0f * s);

    const bool ok = gguf_write_to_file(g, out, false);
    gguf_free(g);
    ggml_free(ctx);
    if (!ok) { fprintf(stderr, "cannot write %s\n", out); return 1; }
    return 0;
}
