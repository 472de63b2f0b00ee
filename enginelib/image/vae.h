// The VAE of SD 1.x, 2.x, SDXL, SD 3.x and Flux: latents to RGB and back. Its
// shape (latent channels: 4, or 16 for SD 3.x and Flux; channels, levels,
// blocks per level; whether quant_conv and post_quant_conv are there) is read
// from the tensors present; the blocks are the UNet's resnet blocks without
// a timestep embedding, with a single-head attention block in the middle of
// the encoder and of the decoder.
//
// Latents are laid out as Unet::eval takes and returns them: [lw, lh, z] in
// ggml order, innermost first, so the value of channel c at column x of row
// y (row 0 at the top of the image) is latent[x + lw * (y + lh * c)].
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "image/sd_checkpoint.h"
#include "image/sd_graph.h"
#include "image/sd_weights.h"
#include "image/unet_blocks.h"

// The factors the latent spaces are scaled by: SD 1.x/2.x, and SDXL; SD 3.x's
// and Flux's latents are also shifted (the model's latent is (z - shift) * scale).
constexpr float kSdLatentScale = 0.18215f, kSdxlLatentScale = 0.13025f;
constexpr float kSd3LatentScale = 1.5305f, kSd3LatentShift = 0.0609f;
constexpr float kFluxLatentScale = 0.3611f, kFluxLatentShift = 0.1159f;

class Vae {
  public:
    // Reads the VAE onto backend: from a checkpoint's "first_stage_model." tensors, or from a separate
    // VAE file (vae_filename) whose names carry that prefix or none. Shape read from the tensors. False
    // with err naming the missing or misshapen tensor.
    // scale, shift: the model family's latent space (kSdLatentScale, kSdxlLatentScale, kSd3LatentScale
    // with kSd3LatentShift, kFluxLatentScale with kFluxLatentShift).
    bool load(const Checkpoint &ck, ggml_backend_t backend, std::string &err, float scale = kSdLatentScale,
              float shift = 0.0f);
    // Latent channels (4, or 16).
    int channels() const { return z_; }
    // latent: [lw, lh, z] in the layout above, already in the model's latent space (i.e. this divides
    // by the scale factor and adds the shift itself). rgb: lw*8 x lh*8 pixels, 3 bytes each, rows top to bottom,
    // clamped from [-1,1] to 0..255. tiled: decode in overlapping tiles (blended) when the latent is
    // larger than one tile, to bound memory; set_tile() sets the tile and overlap in latent pixels
    // (defaults: 64 and 16, i.e. 512 px tiles) so tests can force tiling on tiny images.
    bool decode(const std::vector<float> &latent, int lw, int lh, bool tiled, std::vector<uint8_t> &rgb, std::string &err);
    // The tile side is at least 1 and the overlap kept between 0 and half the tile.
    void set_tile(int tile, int overlap);
    // rgb (w*h*3 bytes, w and h multiples of 8) to latents [w/8, h/8, z]: the mean of the encoder's
    // distribution less the shift, times the scale factor (deterministic). tiled: in overlapping windows of the image
    // (the decoder's tiles times 8), blended in the latent as decode() blends pixels.
    bool encode(const std::vector<uint8_t> &rgb, int w, int h, std::vector<float> &latent, std::string &err,
                bool tiled = false);

    // decode() before the conversion to bytes: [lw*8, lh*8, 3] in ggml order, nominally in [-1, 1] but
    // not clamped.
    bool decode_float(const std::vector<float> &latent, int lw, int lh, bool tiled, std::vector<float> &image,
                      std::string &err);
    // Pixels per latent pixel along each side: 8 for the real models (2 to the number of levels less one).
    int factor() const { return 1 << (levels_ - 1); }
    int tile() const { return tile_; }
    // The compute buffers decode() of a [lw, lh] latent and encode() of a w x h
    // image need (tiled: of one tile), as the graph allocator lays them out.
    size_t decode_bytes(int lw, int lh, bool tiled) const;
    size_t encode_bytes(int w, int h, bool tiled) const;
    int overlap() const { return overlap_; }

  private:
    struct AttnBlockW {
        NormW norm;
        ggml_tensor *q = nullptr, *k = nullptr, *v = nullptr, *out = nullptr; // [c, c] or 1x1 kernels
        ggml_tensor *q_b = nullptr, *k_b = nullptr, *v_b = nullptr, *out_b = nullptr;
    };
    struct MidW {
        ResBlockW block_1, block_2;
        AttnBlockW attn;
    };
    struct LevelW {
        std::vector<ResBlockW> blocks;
        ConvW resample; // the encoder's down-sampler or the decoder's up-sampler; w null at the last
    };
    ggml_tensor *mid(ggml_context *c, ggml_tensor *x, const MidW &m) const;
    ggml_tensor *attn_block(ggml_context *c, ggml_tensor *x, const AttnBlockW &a) const;
    // The decoder's graph of a [lw, lh] latent and the encoder's of a w x h image; inputs in `in`.
    ggml_tensor *decode_graph(ggml_context *c, int lw, int lh, ggml_tensor *&in) const;
    ggml_tensor *encode_graph(ggml_context *c, int w, int h, ggml_tensor *&in) const;
    bool decode_whole(const std::vector<float> &latent, int lw, int lh, std::vector<float> &image, std::string &err,
                      GraphBuffer *keep = nullptr);
    bool encode_whole(const std::vector<float> &planes, int w, int h, std::vector<float> &latent, std::string &err,
                      GraphBuffer *keep = nullptr);
    // One tile: its input planes (w x h values each) to its output planes.
    using TileFn = std::function<bool(const std::vector<float> &in, int w, int h, std::vector<float> &out,
                                      std::string &err)>;
    // Runs `run` over the overlapping tiles of an lw x lh latent grid (in_c
    // input planes of fi values per grid step, out_c output planes of fo)
    // and blends the outputs with weights falling off across each overlap.
    bool blend_tiles(const std::vector<float> &in, int lw, int lh, int fi, int in_c, int fo, int out_c,
                     std::vector<float> &result, std::string &err, const TileFn &run) const;

    std::unique_ptr<WeightSet> weights_;
    ggml_backend_t backend_ = nullptr;
    int levels_ = 1, z_ = 4;
    float scale_ = kSdLatentScale, shift_ = 0.0f;
    int tile_ = 64, overlap_ = 16;
    // Encoder: conv_in, levels (first to last), mid, norm_out, conv_out, quant_conv (w null without one).
    ConvW enc_in_, enc_out_, quant_;
    std::vector<LevelW> down_;
    MidW enc_mid_;
    NormW enc_norm_;
    // Decoder: post_quant_conv (w null without one), conv_in, mid, levels (index = level; run last to
    // first), norm_out, conv_out.
    ConvW post_quant_, dec_in_, dec_out_;
    MidW dec_mid_;
    std::vector<LevelW> up_;
    NormW dec_norm_;
};
