// The image engine's VAE: decoder and encoder (with their middle attention)
// against the independent numpy reference (sd_vae_reference.py) on the tiny
// checkpoint's four-level VAE, tiled against whole decoding, VAE files with
// and without the checkpoint's prefix, and load errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>

#include "image/sd_checkpoint.h"
#include "image/vae.h"
#include "sd_fixture.h"
#include "support/test_support.h"

namespace {

const std::string kPrefix = "first_stage_model.";

// The fixture's VAE loaded from `file` (the SD 1.x safetensors by default).
void load_vae(Vae &vae, const std::string &file = sd().st) {
    std::string err;
    auto ck = Checkpoint::open(file, err);
    ASSERT_TRUE(ck) << err;
    ASSERT_TRUE(vae.load(*ck, cpu(), err)) << err;
}

std::vector<float> random_latent(int lw, int lh, uint64_t seed) {
    Uniform rnd{seed};
    std::vector<float> x((size_t)lw * lh * 4);
    for (float &v : x) v = 0.8f * rnd(); // about the spread of real latents
    return x;
}

// sd_vae_reference.py's `mode` on the fixture with the image x ([w, h, c]
// in ggml order) and the extra arguments.
std::vector<float> vae_reference(const std::string &mode, const std::vector<float> &x, int w, int h, int c,
                                 const std::vector<std::string> &extra = {}) {
    obxtest::TempDir tmp;
    write_image(tmp.file("in.f32"), x, c, h, w);
    std::vector<std::string> args = {mode, sd().st, kPrefix, tmp.file("in.f32")};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(tmp.file("out.f32"));
    return run_numpy("sd_vae_reference.py", args, tmp.file("out.f32"));
}

// A VAE-only safetensors file made of the fixture's "first_stage_model."
// tensors, their names given `prefix` in its place; with `matrices`, the
// attention's 1x1 kernels stored as [c, c] matrices, as some converters write them.
std::string vae_only_file(const std::string &out, const std::string &prefix, bool matrices = false) {
    const std::string raw = obxtest::read_file(sd().st);
    uint64_t n = 0;
    memcpy(&n, raw.data(), 8);
    const nlohmann::json h = nlohmann::json::parse(raw.substr(8, n));
    nlohmann::json o = nlohmann::json::object();
    std::string data;
    for (const auto &[name, e] : h.items()) {
        if (name.compare(0, kPrefix.size(), kPrefix) != 0) continue;
        const uint64_t b = e["data_offsets"][0], en = e["data_offsets"][1];
        nlohmann::json entry = e;
        if (matrices && name.find(".attn_1.") != std::string::npos && e["shape"].size() == 4)
            entry["shape"] = {e["shape"][0], e["shape"][1]};
        entry["data_offsets"] = {data.size(), data.size() + (en - b)};
        data += raw.substr(8 + n + b, en - b);
        o[prefix + name.substr(kPrefix.size())] = entry;
    }
    const std::string json = o.dump();
    std::string file(8, '\0');
    const uint64_t len = json.size();
    memcpy(file.data(), &len, 8);
    obxtest::write_file(out, file + json + data);
    return out;
}

} // namespace

// The decoder on an odd, non-square latent (5 wide, 3 high, so that a transposed
// image cannot pass) against numpy: the float image, then the bytes (RGB
// interleaved, rows from the top), which must be the reference's values
// mapped from [-1, 1] to 0..255 within one step.
TEST(Vae, DecoderMatchesTheNumpyReference) {
    Vae vae;
    ASSERT_NO_FATAL_FAILURE(load_vae(vae));
    ASSERT_EQ(vae.factor(), 8);
    const int LW = 5, LH = 3, W = LW * 8, H = LH * 8;
    const std::vector<float> z = random_latent(LW, LH, 7);
    std::vector<float> img;
    std::vector<uint8_t> rgb;
    std::string err;
    ASSERT_TRUE(vae.decode_float(z, LW, LH, false, img, err)) << err;
    ASSERT_TRUE(vae.decode(z, LW, LH, false, rgb, err)) << err;
    ASSERT_EQ(img.size(), (size_t)W * H * 3);
    ASSERT_EQ(rgb.size(), (size_t)W * H * 3);

    const std::vector<float> ref = vae_reference("decode", z, LW, LH, 4);
    const Diff d = compare(img, ref);
    EXPECT_GT(d.scale, 0.5);
    EXPECT_LT(d.worst, 6e-3); // measured: 1.6e-3 (ggml's convolutions round their inputs to f16)
    EXPECT_LT(d.mean, 1e-3);  // measured: 3e-4

    int clipped = 0;
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++)
            for (int c = 0; c < 3; c++) {
                const float r = ref[(size_t)x + W * (y + (size_t)H * c)];
                const double want = std::clamp((r + 1.0) * 127.5, 0.0, 255.0);
                clipped += r < -1 || r > 1;
                ASSERT_NEAR(rgb[((size_t)y * W + x) * 3 + c], want, 1.0) << x << "," << y << " channel " << c;
            }
    EXPECT_LT(clipped, W * H * 3); // not a page of clamped values

    // A latent that does not match its size is refused.
    EXPECT_FALSE(vae.decode(z, LW + 1, LH, false, rgb, err));
    EXPECT_FALSE(vae.decode({}, 0, 0, true, rgb, err));
    // A latent of NaN (a sampler that diverged) decodes to black, not to undefined bytes.
    ASSERT_TRUE(vae.decode(std::vector<float>(z.size(), NAN), LW, LH, false, rgb, err)) << err;
    EXPECT_EQ(rgb, std::vector<uint8_t>(rgb.size(), 0));
}

// The encoder on a non-square image (40 x 24, an odd latent) against numpy:
// the mean of the latent distribution, scaled.
TEST(Vae, EncoderMatchesTheNumpyReference) {
    Vae vae;
    ASSERT_NO_FATAL_FAILURE(load_vae(vae));
    const int W = 40, H = 24;
    Uniform rnd{99};
    std::vector<uint8_t> rgb((size_t)W * H * 3);
    // A smooth picture with some noise, as photographs are.
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++)
            for (int c = 0; c < 3; c++)
                rgb[((size_t)y * W + x) * 3 + c] =
                    (uint8_t)std::clamp(128.0 + 90.0 * std::sin(0.15 * x * (c + 1) - 0.2 * y) + 30.0 * rnd(), 0.0, 255.0);
    std::vector<float> z;
    std::string err;
    ASSERT_TRUE(vae.encode(rgb, W, H, z, err)) << err;
    ASSERT_EQ(z.size(), (size_t)(W / 8) * (H / 8) * 4);

    std::vector<float> planes((size_t)W * H * 3);
    for (size_t i = 0; i < (size_t)W * H; i++)
        for (int c = 0; c < 3; c++) planes[i + (size_t)W * H * c] = rgb[i * 3 + c] / 127.5f - 1.0f;
    const std::vector<float> ref = vae_reference("encode", planes, W, H, 3);
    const Diff d = compare(z, ref);
    EXPECT_GT(d.scale, 0.1);
    EXPECT_LT(d.worst, 1.5e-3); // measured: 3e-4 (output scale 0.22)
    EXPECT_LT(d.mean, 3e-4);    // measured: 8e-5

    // Sides that are not multiples of 8, or bytes that do not match them, are refused.
    EXPECT_FALSE(vae.encode(std::vector<uint8_t>(44 * 24 * 3), 44, 24, z, err));
    EXPECT_FALSE(vae.encode(rgb, W, H + 8, z, err));
}

// Tiled decoding. A latent within one tile decodes exactly as a whole. A
// larger one (13 x 10 latent pixels in tiles of 6 overlapping by 2: three
// by two tiles, the last column shifted left to end flush) gives
// an image of the same size that matches the numpy reference's tiled
// decoding. Tiles see only their own part in the GroupNorms and the middle
// attention, which moves this random-weight VAE's output a good deal, so
// against the whole decoding only a loose bound holds: with tiles of 8 and
// overlap 4 the mean difference measures 0.22 (output scale 3), while two
// latents that differ only in their noise decode 0.48 apart.
TEST(Vae, TiledDecodingMatchesTheReferenceAndStaysNearWholeDecoding) {
    Vae vae;
    ASSERT_NO_FATAL_FAILURE(load_vae(vae));
    EXPECT_EQ(vae.tile(), 64);
    EXPECT_EQ(vae.overlap(), 16);
    vae.set_tile(4, 9); // an overlap of more than half the tile is cut to half
    EXPECT_EQ(vae.overlap(), 2);
    std::string err;
    std::vector<float> whole, tiled;
    const std::vector<float> small = random_latent(6, 4, 3);
    vae.set_tile(6, 2);
    ASSERT_TRUE(vae.decode_float(small, 6, 4, false, whole, err)) << err;
    ASSERT_TRUE(vae.decode_float(small, 6, 4, true, tiled, err)) << err;
    EXPECT_EQ(whole, tiled);

    const int LW = 13, LH = 10;
    // A smooth latent with some noise: real latents are pictures, not white noise.
    std::vector<float> z = random_latent(LW, LH, 11);
    for (int c = 0; c < 4; c++)
        for (int y = 0; y < LH; y++)
            for (int x = 0; x < LW; x++) z[x + LW * (y + LH * c)] += (float)std::sin(0.5 * x + 0.3 * y + c);
    ASSERT_TRUE(vae.decode_float(z, LW, LH, true, tiled, err)) << err;
    ASSERT_EQ(tiled.size(), (size_t)LW * 8 * LH * 8 * 3);
    const std::vector<float> ref = vae_reference("tiled", z, LW, LH, 4, {"6", "2"});
    Diff d = compare(tiled, ref);
    EXPECT_GT(d.scale, 0.5);
    EXPECT_LT(d.worst, 8e-3); // measured: 3e-3
    EXPECT_LT(d.mean, 1e-3);  // measured: 4e-4

    vae.set_tile(8, 4);
    ASSERT_TRUE(vae.decode_float(z, LW, LH, false, whole, err)) << err;
    ASSERT_TRUE(vae.decode_float(z, LW, LH, true, tiled, err)) << err;
    d = compare(tiled, whole);
    EXPECT_LT(d.mean, 0.3);
    std::vector<uint8_t> rgb;
    ASSERT_TRUE(vae.decode(z, LW, LH, true, rgb, err)) << err;
    EXPECT_EQ(rgb.size(), (size_t)LW * 8 * LH * 8 * 3);
}

// Tiled encoding. An image within one tile encodes exactly as a whole. A
// larger one (104 x 80 pixels, a 13 x 10 latent, in tiles of 6 latent
// pixels overlapping by 2: tiles start at 0, 4, 7 across and 0, 4 down) is
// the blend of its windows' encodings: where only one tile reaches, the
// latent is exactly that window's own encoding. Against the whole encoding
// only a loose bound holds, as for decoding (the tiles' GroupNorms and
// attention see only their window).
TEST(Vae, TiledEncodingBlendsTheWindowsOfTheImage) {
    Vae vae;
    ASSERT_NO_FATAL_FAILURE(load_vae(vae));
    vae.set_tile(6, 2);
    auto picture = [](int w, int h, uint64_t seed) {
        Uniform rnd{seed};
        std::vector<uint8_t> rgb((size_t)w * h * 3);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                for (int c = 0; c < 3; c++)
                    rgb[((size_t)y * w + x) * 3 + c] = (uint8_t)std::clamp(
                        128.0 + 90.0 * std::sin(0.1 * x * (c + 1) - 0.15 * y) + 30.0 * rnd(), 0.0, 255.0);
        return rgb;
    };
    std::string err;
    std::vector<float> whole, tiled;
    const std::vector<uint8_t> small = picture(48, 32, 5);
    ASSERT_TRUE(vae.encode(small, 48, 32, whole, err)) << err;
    ASSERT_TRUE(vae.encode(small, 48, 32, tiled, err, true)) << err;
    EXPECT_EQ(whole, tiled);

    const int W = 104, H = 80, LW = 13, LH = 10;
    const std::vector<uint8_t> rgb = picture(W, H, 6);
    ASSERT_TRUE(vae.encode(rgb, W, H, tiled, err, true)) << err;
    ASSERT_EQ(tiled.size(), (size_t)LW * LH * 4);
    // The window of the tile at latent (tx, ty), 48 x 48 pixels, encoded alone.
    auto window = [&](int tx, int ty) {
        std::vector<uint8_t> part((size_t)48 * 48 * 3);
        for (int y = 0; y < 48; y++)
            std::copy_n(&rgb[((size_t)(ty * 8 + y) * W + tx * 8) * 3], 48 * 3, &part[(size_t)y * 48 * 3]);
        std::vector<float> z;
        EXPECT_TRUE(vae.encode(part, 48, 48, z, err)) << err;
        return z;
    };
    struct Corner {
        int tx, ty, x0, x1, y0, y1; // the tile, and the latent pixels only it covers
    };
    for (const Corner &k : {Corner{0, 0, 0, 4, 0, 4}, Corner{7, 4, 10, 13, 6, 10}}) {
        const std::vector<float> z = window(k.tx, k.ty);
        ASSERT_EQ(z.size(), (size_t)6 * 6 * 4);
        for (int c = 0; c < 4; c++)
            for (int y = k.y0; y < k.y1; y++)
                for (int x = k.x0; x < k.x1; x++)
                    EXPECT_EQ(tiled[x + LW * (y + LH * c)], z[(x - k.tx) + 6 * ((y - k.ty) + 6 * c)])
                        << x << "," << y << "," << c;
    }
    ASSERT_TRUE(vae.encode(rgb, W, H, whole, err)) << err;
    const Diff d = compare(tiled, whole);
    EXPECT_GT(d.worst, 0.0); // the middle is blended, not any one window's
    EXPECT_LT(d.mean, 0.5 * d.scale);
}

// A separate VAE file loads with the checkpoint's prefix or none (and with
// the attention's projections as matrices), as does the GGUF checkpoint's
// VAE, and each decodes exactly as the checkpoint's own.
TEST(Vae, SeparateFilesAndGgufLoad) {
    Vae own;
    ASSERT_NO_FATAL_FAILURE(load_vae(own));
    const std::vector<float> z = random_latent(2, 3, 5);
    std::vector<float> want, got;
    std::string err;
    ASSERT_TRUE(own.decode_float(z, 2, 3, false, want, err)) << err;
    obxtest::TempDir tmp;
    for (const std::string &file : {vae_only_file(tmp.file("vae-prefixed.safetensors"), kPrefix),
                                    vae_only_file(tmp.file("vae.safetensors"), ""),
                                    vae_only_file(tmp.file("vae-matrices.safetensors"), "", true), sd().gguf}) {
        SCOPED_TRACE(file);
        Vae vae;
        ASSERT_NO_FATAL_FAILURE(load_vae(vae, file));
        ASSERT_TRUE(vae.decode_float(z, 2, 3, false, got, err)) << err;
        EXPECT_EQ(got, want);
    }
}

// A VAE that lacks a tensor, or has one of the wrong shape, is refused with
// the tensor's name.
TEST(Vae, LoadFailuresNameTheTensor) {
    const std::string v = kPrefix;
    const struct {
        const char *what;
        std::function<void(nlohmann::json &)> edit;
        std::string named;
    } cases[] = {
        {"no VAE", [&](nlohmann::json &h) {
             for (auto it = h.begin(); it != h.end();)
                 it = it.key().compare(0, v.size(), v) == 0 ? h.erase(it) : std::next(it);
         }, v + "decoder.conv_in.weight"},
        {"no attention key", [&](nlohmann::json &h) { h.erase(v + "decoder.mid.attn_1.k.weight"); },
         v + "decoder.mid.attn_1.k.weight"},
        {"no down-sampler", [&](nlohmann::json &h) { h.erase(v + "encoder.down.2.downsample.conv.weight"); },
         v + "encoder.down.2.downsample.conv.weight"},
        {"a block's first conv missing", [&](nlohmann::json &h) { h.erase(v + "decoder.up.3.block.1.conv1.weight"); },
         v + "decoder.up.3.block.1.conv1.weight"},
        {"no post-quant conv", [&](nlohmann::json &h) { h.erase(v + "post_quant_conv.bias"); }, v + "post_quant_conv.bias"},
        {"a shortcut the wrong way round", [&](nlohmann::json &h) {
             h[v + "decoder.up.1.block.0.nin_shortcut.weight"]["shape"] = {64, 32, 1, 1};
         }, v + "decoder.up.1.block.0.nin_shortcut.weight\" has shape"},
    };
    obxtest::TempDir tmp;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string err;
        auto ck = Checkpoint::open(edited_safetensors(sd().st, tmp.file("edited.safetensors"), c.edit), err);
        ASSERT_TRUE(ck) << err;
        Vae vae;
        EXPECT_FALSE(vae.load(*ck, cpu(), err));
        EXPECT_NE(err.find(c.named), std::string::npos) << err;
        std::vector<uint8_t> rgb;
        EXPECT_FALSE(vae.decode(random_latent(2, 2, 1), 2, 2, false, rgb, err)); // nothing half-loaded runs
    }
}

// SD 3.x's and Flux's VAE: 16 latent channels, no quant convs, names
// without a prefix (Flux's ae.safetensors), and each family's latent scale
// and shift, decoder and encoder against numpy. Bounds relative to the
// output's scale (measured: 1.6e-3 at worst, 2.2e-4 on average; ggml's
// convolutions round their inputs to f16).
TEST(Vae, SixteenChannelsWithTheFamiliesScaleAndShift) {
    const int LW = 5, LH = 3, W = LW * 8, H = LH * 8;
    Uniform rnd{31};
    std::vector<uint8_t> rgb((size_t)W * H * 3);
    for (size_t i = 0; i < rgb.size(); i++) rgb[i] = (uint8_t)(128 + 100 * rnd());
    std::vector<float> planes((size_t)W * H * 3);
    for (size_t i = 0; i < (size_t)W * H; i++)
        for (int c = 0; c < 3; c++) planes[i + (size_t)W * H * c] = rgb[i * 3 + c] / 127.5f - 1.0f;
    const struct {
        const char *family;
        float scale, shift;
    } cases[] = {{"Flux", kFluxLatentScale, kFluxLatentShift}, {"SD 3.x", kSd3LatentScale, kSd3LatentShift}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.family);
        Vae vae;
        std::string err;
        auto ck = Checkpoint::open(sd().vae16, err);
        ASSERT_TRUE(ck) << err;
        ASSERT_TRUE(vae.load(*ck, cpu(), err, c.scale, c.shift)) << err;
        EXPECT_EQ(vae.channels(), 16);
        EXPECT_EQ(vae.factor(), 8);
        std::vector<float> z((size_t)LW * LH * 16);
        for (float &v : z) v = c.scale * rnd(); // about the spread of the family's latents
        std::vector<float> img;
        ASSERT_TRUE(vae.decode_float(z, LW, LH, false, img, err)) << err;
        obxtest::TempDir tmp;
        write_image(tmp.file("z.f32"), z, 16, LH, LW);
        const std::string scale = std::to_string(c.scale), shift = std::to_string(c.shift);
        std::vector<float> ref = run_numpy("sd_vae_reference.py",
                                           {"decode_shifted", sd().vae16, "", tmp.file("z.f32"), scale, shift, tmp.file("o.f32")},
                                           tmp.file("o.f32"));
        Diff d = compare(img, ref);
        EXPECT_GT(d.scale, 0.5);
        EXPECT_LT(d.worst / d.scale, 3e-3);
        EXPECT_LT(d.mean / d.scale, 5e-4);

        ASSERT_TRUE(vae.encode(rgb, W, H, z, err)) << err;
        ASSERT_EQ(z.size(), (size_t)LW * LH * 16);
        write_image(tmp.file("x.f32"), planes, 3, H, W);
        ref = run_numpy("sd_vae_reference.py",
                        {"encode_shifted", sd().vae16, "", tmp.file("x.f32"), scale, shift, tmp.file("o.f32")},
                        tmp.file("o.f32"));
        d = compare(z, ref);
        EXPECT_GT(d.scale, 0.05);
        EXPECT_LT(d.worst / d.scale, 3e-3);
        EXPECT_LT(d.mean / d.scale, 5e-4);
        // A 4-channel latent is not this VAE's.
        EXPECT_FALSE(vae.decode_float(std::vector<float>((size_t)LW * LH * 4), LW, LH, false, img, err));
    }
}
