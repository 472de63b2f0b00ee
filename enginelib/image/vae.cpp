// The VAE (see vae.h). The encoder runs conv_in, per level its
// resnet blocks and a down-sampler (zero padding on the right and bottom
// only, then a stride-2 3x3 conv), the middle (resnet block, attention,
// resnet block), norm, SiLU, conv_out and quant_conv (when there is one),
// keeping the mean half. The decoder runs post_quant_conv (when there is
// one), conv_in, the middle, the levels from the
// coarsest with up-samplers between them, norm, SiLU and conv_out. All norms
// are 32-group GroupNorms of eps 1e-6. Tiled decoding decodes overlapping
// windows of the latent alone and blends them with weights that fall off
// linearly across each overlap; tiled encoding does the same with windows of
// the image, blended in the latent.
#include "image/vae.h"

#include <algorithm>
#include <cmath>

#include "image/sd_graph.h"

namespace {

constexpr float kEps = 1e-6f;
constexpr int kMaxLevels = 8, kMaxBlocks = 8, kMaxWidth = 8192;
constexpr size_t kMaxNodes = 8192;

// The rows of a weight that is a [c, c] matrix or a [1, 1, c, c] kernel, as a [c, c] matrix.
ggml_tensor *matrix(ggml_context *c, ggml_tensor *w) {
    return w->ne[0] == 1 && w->ne[1] == 1 ? ggml_reshape_2d(c, w, w->ne[2], w->ne[3]) : w;
}

// Whether any tensor's name starts with `prefix`.
bool has_prefix(const Checkpoint &ck, const std::string &prefix) {
    auto it = ck.tensors().lower_bound(prefix);
    return it != ck.tensors().end() && it->first.compare(0, prefix.size(), prefix) == 0;
}

// Where each tile along a side of `size` starts: tiles of `tile`, each
// overlapping the one before by at least `overlap`, the last flush with the end.
std::vector<int> tile_starts(int size, int tile, int overlap) {
    if (size <= tile) return {0};
    std::vector<int> s;
    for (int p = 0;; p += tile - overlap) {
        if (p + tile >= size) {
            s.push_back(size - tile);
            return s;
        }
        s.push_back(p);
    }
}

// The blending weight of pixel i of a tile side of n pixels: rising over
// `ramp` pixels from an edge that another tile overlaps, 1 elsewhere.
float ramp_weight(int i, int n, int ramp, bool before, bool after) {
    float w = 1.0f;
    if (ramp <= 0) return w;
    if (before) w = std::min(w, (i + 0.5f) / ramp);
    if (after) w = std::min(w, (n - i - 0.5f) / ramp);
    return w;
}

} // namespace

bool Vae::load(const Checkpoint &ck, ggml_backend_t backend, std::string &err, float scale, float shift) {
    scale_ = scale;
    shift_ = shift;
    backend_ = nullptr;
    // A checkpoint's VAE, or a VAE file with or without the checkpoint's prefix.
    std::string p = "first_stage_model.";
    if (!ck.find(p + "decoder.conv_in.weight") && ck.find("decoder.conv_in.weight")) p.clear();
    const CheckpointTensor *dec_in = ck.float_tensor(p + "decoder.conv_in.weight", err);
    const CheckpointTensor *enc_in = dec_in ? ck.float_tensor(p + "encoder.conv_in.weight", err) : nullptr;
    if (!enc_in) return false;
    z_ = (int)dec_in->ne[2];
    if (dec_in->n_dims != 4 || dec_in->ne[0] != 3 || dec_in->ne[1] != 3 || z_ < 1 || z_ > 64) {
        err = "tensor \"" + p + "decoder.conv_in.weight\" is not a 3x3 convolution from the latent channels";
        return false;
    }
    levels_ = 0;
    while (levels_ < kMaxLevels && (has_prefix(ck, p + "decoder.up." + std::to_string(levels_) + ".") ||
                                    has_prefix(ck, p + "encoder.down." + std::to_string(levels_) + ".")))
        levels_++;
    if (levels_ == 0) {
        err = "tensor \"" + p + "decoder.up.0.block.0.conv1.weight\" is missing";
        if (has_prefix(ck, p + "decoder.up_blocks.")) err += " (the file is a VAE in the diffusers layout, which this engine does not read)";
        return false;
    }

    auto width_ok = [&](int64_t c, const std::string &name) {
        if (c >= 1 && c <= kMaxWidth) return true;
        err = "tensor \"" + name + "\" gives the VAE a width of " + std::to_string(c) + " channels";
        return false;
    };
    if (!width_ok(enc_in->ne[3], p + "encoder.conv_in.weight") || !width_ok(dec_in->ne[3], p + "decoder.conv_in.weight"))
        return false;

    weights_ = std::make_unique<WeightSet>(ck, 1024);
    WeightSet &ws = *weights_;
    // A resnet block from `ch` channels, which become its width (read from its first conv).
    auto res = [&](const std::string &bp, int &ch, ResBlockW &r) {
        const CheckpointTensor *t = ck.float_tensor(bp + ".conv1.weight", err);
        if (!t) return false;
        const int in = ch, out = (int)t->ne[3];
        if (!width_ok(out, bp + ".conv1.weight")) return false;
        r.in_norm = load_norm(ws, bp + ".norm1", in);
        r.in_conv = load_conv(ws, bp + ".conv1", in, out, 3);
        r.out_norm = load_norm(ws, bp + ".norm2", out);
        r.out_conv = load_conv(ws, bp + ".conv2", out, out, 3);
        if (in != out) r.skip = load_conv(ws, bp + ".nin_shortcut", in, out, 1);
        r.eps = kEps;
        ch = out;
        return true;
    };
    auto level = [&](const std::string &lp, int &ch, LevelW &l) {
        for (int b = 0; b < kMaxBlocks && (b == 0 || has_prefix(ck, lp + ".block." + std::to_string(b) + ".")); b++) {
            l.blocks.emplace_back();
            if (!res(lp + ".block." + std::to_string(b), ch, l.blocks.back())) return false;
        }
        return true;
    };
    // The attention's projections are 1x1 convs in the original layout and
    // [c, c] matrices in some converted files.
    auto proj = [&](const std::string &name, int ch, ggml_tensor *&w, ggml_tensor *&b) {
        const CheckpointTensor *t = ck.float_tensor(name + ".weight", err);
        if (!t) return false;
        w = t->n_dims == 2 ? ws.get(name + ".weight", {ch, ch}) : ws.get(name + ".weight", {1, 1, ch, ch});
        b = ws.get(name + ".bias", {ch});
        return true;
    };
    // The middle keeps its width.
    auto same = [&](const std::string &bp, int ch, ResBlockW &r) {
        int out = ch;
        if (!res(bp, out, r)) return false;
        if (out != ch) err = "tensor \"" + bp + ".conv1.weight\" changes the width of the VAE's middle";
        return out == ch;
    };
    auto middle = [&](const std::string &mp, int ch, MidW &m) {
        if (!same(mp + ".block_1", ch, m.block_1)) return false;
        const std::string a = mp + ".attn_1";
        m.attn.norm = load_norm(ws, a + ".norm", ch);
        if (!proj(a + ".q", ch, m.attn.q, m.attn.q_b) || !proj(a + ".k", ch, m.attn.k, m.attn.k_b) ||
            !proj(a + ".v", ch, m.attn.v, m.attn.v_b) || !proj(a + ".proj_out", ch, m.attn.out, m.attn.out_b))
            return false;
        return same(mp + ".block_2", ch, m.block_2);
    };

    int ch = (int)enc_in->ne[3];
    enc_in_ = load_conv(ws, p + "encoder.conv_in", 3, ch, 3);
    down_.assign(levels_, LevelW{});
    for (int l = 0; l < levels_; l++) {
        const std::string lp = p + "encoder.down." + std::to_string(l);
        if (!level(lp, ch, down_[l])) return false;
        if (l + 1 < levels_) down_[l].resample = load_conv(ws, lp + ".downsample.conv", ch, ch, 3);
    }
    if (!middle(p + "encoder.mid", ch, enc_mid_)) return false;
    enc_norm_ = load_norm(ws, p + "encoder.norm_out", ch);
    enc_out_ = load_conv(ws, p + "encoder.conv_out", ch, 2 * z_, 3);
    // SD 3.x's and Flux's VAEs have neither 1x1 conv around the latent.
    const bool quant_convs = ck.find(p + "quant_conv.weight") || ck.find(p + "post_quant_conv.weight");
    quant_ = quant_convs ? load_conv(ws, p + "quant_conv", 2 * z_, 2 * z_, 1) : ConvW{};
    post_quant_ = quant_convs ? load_conv(ws, p + "post_quant_conv", z_, z_, 1) : ConvW{};
    ch = (int)dec_in->ne[3];
    dec_in_ = load_conv(ws, p + "decoder.conv_in", z_, ch, 3);
    if (!middle(p + "decoder.mid", ch, dec_mid_)) return false;
    up_.assign(levels_, LevelW{});
    for (int l = levels_ - 1; l >= 0; l--) {
        const std::string lp = p + "decoder.up." + std::to_string(l);
        if (!level(lp, ch, up_[l])) return false;
        if (l > 0) up_[l].resample = load_conv(ws, lp + ".upsample.conv", ch, ch, 3);
    }
    dec_norm_ = load_norm(ws, p + "decoder.norm_out", ch);
    dec_out_ = load_conv(ws, p + "decoder.conv_out", ch, 3, 3);
    // Every shape check is WeightSet's: a tensor whose shape does not follow
    // from the ones before fails the upload with its name.
    if (!ws.upload(backend, err)) return false;
    backend_ = backend;
    return true;
}

void Vae::set_tile(int tile, int overlap) {
    tile_ = std::max(tile, 1);
    overlap_ = std::clamp(overlap, 0, tile_ / 2);
}

ggml_tensor *Vae::attn_block(ggml_context *c, ggml_tensor *x, const AttnBlockW &a) const {
    const int64_t w = x->ne[0], h = x->ne[1], ch = x->ne[2];
    ggml_tensor *t = group_norm(c, x, a.norm, kEps);
    // Pixels become tokens: [c, w * h], row by row.
    t = ggml_reshape_2d(c, ggml_cont(c, ggml_permute(c, t, 1, 2, 0, 3)), ch, w * h);
    auto lin = [&](ggml_tensor *in, ggml_tensor *m, ggml_tensor *b) { return ggml_add(c, ggml_mul_mat(c, matrix(c, m), in), b); };
    ggml_tensor *o = multihead_attention(c, lin(t, a.q, a.q_b), lin(t, a.k, a.k_b), lin(t, a.v, a.v_b), 1, false);
    o = lin(o, a.out, a.out_b);
    o = ggml_cont(c, ggml_permute(c, ggml_reshape_3d(c, o, ch, w, h), 2, 0, 1, 3));
    return ggml_add(c, x, ggml_reshape_4d(c, o, w, h, ch, 1));
}

ggml_tensor *Vae::mid(ggml_context *c, ggml_tensor *x, const MidW &m) const {
    x = resblock(c, x, nullptr, m.block_1);
    x = attn_block(c, x, m.attn);
    return resblock(c, x, nullptr, m.block_2);
}

ggml_tensor *Vae::decode_graph(ggml_context *c, int lw, int lh, ggml_tensor *&in) const {
    in = ggml_new_tensor_4d(c, GGML_TYPE_F32, lw, lh, z_, 1);
    ggml_set_input(in);
    ggml_tensor *x = ggml_scale_bias(c, in, 1.0f / scale_, shift_);
    if (post_quant_.w) x = conv2d(c, x, post_quant_, 1, 0);
    x = mid(c, conv2d(c, x, dec_in_, 1, 1), dec_mid_);
    for (int l = levels_ - 1; l >= 0; l--) {
        for (const ResBlockW &b : up_[l].blocks) x = resblock(c, x, nullptr, b);
        if (l > 0) x = upsample(c, x, up_[l].resample);
    }
    return conv2d(c, ggml_silu(c, group_norm(c, x, dec_norm_, kEps)), dec_out_, 1, 1);
}

ggml_tensor *Vae::encode_graph(ggml_context *c, int w, int h, ggml_tensor *&in) const {
    in = ggml_new_tensor_4d(c, GGML_TYPE_F32, w, h, 3, 1);
    ggml_set_input(in);
    ggml_tensor *x = conv2d(c, in, enc_in_, 1, 1);
    for (int l = 0; l < levels_; l++) {
        for (const ResBlockW &b : down_[l].blocks) x = resblock(c, x, nullptr, b);
        if (l + 1 < levels_) x = conv2d(c, ggml_pad(c, x, 1, 1, 0, 0), down_[l].resample, 2, 0);
    }
    x = mid(c, x, enc_mid_);
    x = conv2d(c, ggml_silu(c, group_norm(c, x, enc_norm_, kEps)), enc_out_, 1, 1);
    if (quant_.w) x = conv2d(c, x, quant_, 1, 0);
    // The mean is the first half of the channels, the log-variance the second.
    ggml_tensor *mean = ggml_view_4d(c, x, x->ne[0], x->ne[1], z_, 1, x->nb[1], x->nb[2], x->nb[2] * z_, 0);
    return ggml_scale_bias(c, mean, scale_, -shift_ * scale_);
}

size_t Vae::decode_bytes(int lw, int lh, bool tiled) const {
    if (!backend_ || lw < 1 || lh < 1) return 0;
    if (tiled) {
        lw = std::min(lw, tile_);
        lh = std::min(lh, tile_);
    }
    ggml_tensor *in = nullptr;
    return measure_graph(backend_, kMaxNodes, [&](ggml_context *c) { return decode_graph(c, lw, lh, in); });
}

size_t Vae::encode_bytes(int w, int h, bool tiled) const {
    if (!backend_ || w < factor() || h < factor()) return 0;
    if (tiled) {
        w = std::min(w, tile_ * factor());
        h = std::min(h, tile_ * factor());
    }
    ggml_tensor *in = nullptr;
    return measure_graph(backend_, kMaxNodes, [&](ggml_context *c) { return encode_graph(c, w, h, in); });
}

bool Vae::decode_whole(const std::vector<float> &latent, int lw, int lh, std::vector<float> &image, std::string &err,
                       GraphBuffer *keep) {
    ggml_tensor *in = nullptr;
    auto build = [&](ggml_context *c) { return decode_graph(c, lw, lh, in); };
    auto set_inputs = [&] { ggml_backend_tensor_set(in, latent.data(), 0, latent.size() * sizeof(float)); };
    if (!run_graph(backend_, kMaxNodes, build, set_inputs, image, err, keep)) {
        err = "the VAE decoder: " + err;
        return false;
    }
    return true;
}

bool Vae::decode_float(const std::vector<float> &latent, int lw, int lh, bool tiled, std::vector<float> &image,
                       std::string &err) {
    if (!backend_) {
        err = "the VAE is not loaded";
        return false;
    }
    if (lw < 1 || lh < 1 || latent.size() != (size_t)lw * lh * z_) {
        err = "the VAE decoder takes a latent of " + std::to_string(z_) + " channels and at least one pixel";
        return false;
    }
    if (!tiled || (lw <= tile_ && lh <= tile_)) return decode_whole(latent, lw, lh, image, err);
    GraphBuffer buffer; // every tile has the same size
    return blend_tiles(latent, lw, lh, 1, z_, factor(), 3, image, err,
                       [&](const std::vector<float> &part, int tw, int th, std::vector<float> &out, std::string &e) {
                           return decode_whole(part, tw, th, out, e, &buffer);
                       });
}

bool Vae::blend_tiles(const std::vector<float> &in, int lw, int lh, int fi, int in_c, int fo, int out_c,
                      std::vector<float> &result, std::string &err, const TileFn &run) const {
    const int IW = lw * fi, IH = lh * fi, W = lw * fo, H = lh * fo;
    const std::vector<int> xs = tile_starts(lw, tile_, overlap_), ys = tile_starts(lh, tile_, overlap_);
    const int tw = std::min(lw, tile_), th = std::min(lh, tile_), iw = tw * fi, ih = th * fi, pw = tw * fo,
              ph = th * fo, ramp = overlap_ * fo;
    std::vector<float> sum((size_t)W * H * out_c, 0.0f), weight((size_t)W * H, 0.0f), part, out;
    for (size_t iy = 0; iy < ys.size(); iy++)
        for (size_t ix = 0; ix < xs.size(); ix++) {
            part.assign((size_t)iw * ih * in_c, 0.0f);
            for (int ch = 0; ch < in_c; ch++)
                for (int y = 0; y < ih; y++)
                    std::copy_n(&in[(size_t)xs[ix] * fi + (size_t)IW * ((size_t)ys[iy] * fi + y + (size_t)IH * ch)],
                                iw, &part[(size_t)iw * (y + (size_t)ih * ch)]);
            if (!run(part, iw, ih, out, err)) return false;
            const int ox = xs[ix] * fo, oy = ys[iy] * fo;
            for (int y = 0; y < ph; y++) {
                const float wy = ramp_weight(y, ph, ramp, iy > 0, iy + 1 < ys.size());
                for (int x = 0; x < pw; x++) {
                    const float wt = wy * ramp_weight(x, pw, ramp, ix > 0, ix + 1 < xs.size());
                    const size_t at = (size_t)(ox + x) + (size_t)W * (oy + y);
                    weight[at] += wt;
                    for (int ch = 0; ch < out_c; ch++)
                        sum[at + (size_t)W * H * ch] += wt * out[(size_t)x + (size_t)pw * (y + (size_t)ph * ch)];
                }
            }
        }
    result.resize(sum.size());
    for (size_t i = 0; i < sum.size(); i++) result[i] = sum[i] / weight[i % ((size_t)W * H)];
    return true;
}

bool Vae::decode(const std::vector<float> &latent, int lw, int lh, bool tiled, std::vector<uint8_t> &rgb,
                 std::string &err) {
    std::vector<float> img;
    if (!decode_float(latent, lw, lh, tiled, img, err)) return false;
    const size_t n = (size_t)lw * factor() * lh * factor();
    rgb.resize(n * 3);
    for (size_t i = 0; i < n; i++)
        for (int ch = 0; ch < 3; ch++) {
            const float v = (img[i + n * ch] + 1.0f) * 127.5f;
            rgb[i * 3 + ch] = v >= 0.0f ? (uint8_t)(std::min(v, 255.0f) + 0.5f) : 0; // NaN too becomes 0
        }
    return true;
}

bool Vae::encode(const std::vector<uint8_t> &rgb, int w, int h, std::vector<float> &latent, std::string &err,
                 bool tiled) {
    if (!backend_) {
        err = "the VAE is not loaded";
        return false;
    }
    const int f = factor();
    if (w < f || h < f || w % f || h % f || rgb.size() != (size_t)w * h * 3) {
        err = "the VAE encoder takes an RGB image whose sides are multiples of " + std::to_string(f);
        return false;
    }
    const size_t n = (size_t)w * h;
    std::vector<float> planes(n * 3);
    for (size_t i = 0; i < n; i++)
        for (int ch = 0; ch < 3; ch++) planes[i + n * ch] = rgb[i * 3 + ch] / 127.5f - 1.0f;
    const int lw = w / f, lh = h / f;
    if (!tiled || (lw <= tile_ && lh <= tile_)) return encode_whole(planes, w, h, latent, err);
    GraphBuffer buffer; // every tile has the same size
    return blend_tiles(planes, lw, lh, f, 3, 1, z_, latent, err,
                       [&](const std::vector<float> &part, int tw, int th, std::vector<float> &out, std::string &e) {
                           return encode_whole(part, tw, th, out, e, &buffer);
                       });
}

bool Vae::encode_whole(const std::vector<float> &planes, int w, int h, std::vector<float> &latent, std::string &err,
                       GraphBuffer *keep) {
    ggml_tensor *in = nullptr;
    auto build = [&](ggml_context *c) { return encode_graph(c, w, h, in); };
    auto set_inputs = [&] { ggml_backend_tensor_set(in, planes.data(), 0, planes.size() * sizeof(float)); };
    if (!run_graph(backend_, kMaxNodes, build, set_inputs, latent, err, keep)) {
        err = "the VAE encoder: " + err;
        return false;
    }
    return true;
}
