// The image engine's load options: q8_0 weights (quant), LoRA merging and
// the TAESD decoder, on the tiny checkpoints, LoRA and decoder that
// obx-tinymodel writes, against independent numpy references
// (sd_load_options_reference.py).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

#include "image/lora.h"
#include "image/sd_checkpoint.h"
#include "image/sd_graph.h"
#include "image/sd_weights.h"
#include "image/taesd.h"
#include "image/text_encoder.h"
#include "image/unet.h"
#include "sd_fixture.h"
#include "support/test_support.h"

namespace {

struct OptionsFixture {
    obxtest::TempDir dir;
    std::string sd1 = sd().st, sd2 = sd().sd2; // the shared checkpoints
    std::string lora = dir.file("tiny-lora.safetensors"), xl_lora = dir.file("tiny-sdxl-lora.safetensors"),
                taesd = dir.file("taesd.safetensors");
    OptionsFixture() {
        const std::string tool = obxtest::bin_dir() + "/obx-tinymodel";
        for (const auto &args : {std::vector<std::string>{tool, lora, "--sd-lora"},
                                 std::vector<std::string>{tool, xl_lora, "--sdxl-lora"},
                                 std::vector<std::string>{tool, taesd, "--taesd"}}) {
            const obxtest::RunResult r = obxtest::run(args, "", 120);
            if (r.exit_code != 0) throw std::runtime_error("obx-tinymodel failed: " + r.err);
        }
    }
};

const OptionsFixture &fx() {
    static OptionsFixture f;
    return f;
}

std::unique_ptr<Checkpoint> open_ck(const std::string &path) {
    std::string err;
    auto ck = Checkpoint::open(path, err);
    EXPECT_TRUE(ck) << err;
    return ck;
}

// A tensor read back from the backend as f32.
std::vector<float> values(const ggml_tensor *t) {
    std::vector<float> out(ggml_nelements(t));
    std::vector<uint8_t> raw(ggml_nbytes(t));
    ggml_backend_tensor_get(t, raw.data(), 0, raw.size());
    if (t->type == GGML_TYPE_F32) memcpy(out.data(), raw.data(), raw.size());
    else ggml_get_type_traits(t->type)->to_float(raw.data(), out.data(), (int64_t)out.size());
    return out;
}

double max_abs(const std::vector<float> &v) {
    double m = 0;
    for (float x : v) m = std::max(m, (double)std::fabs(x));
    return m;
}

// Root mean square of v, or of v - w.
double rms(const std::vector<float> &v, const std::vector<float> *w = nullptr) {
    double s = 0;
    for (size_t i = 0; i < v.size(); i++) s += std::pow(v[i] - (w ? (*w)[i] : 0.0f), 2);
    return std::sqrt(s / std::max<size_t>(v.size(), 1));
}

double max_diff(const std::vector<float> &a, const std::vector<float> &b) {
    EXPECT_EQ(a.size(), b.size());
    double m = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); i++) m = std::max(m, (double)std::fabs(a[i] - b[i]));
    return m;
}

// One UNet evaluation of a fixture on fixed inputs (8x8 latent, 77 tokens).
std::vector<float> unet_out(const std::string &model, SdVersion v, const WeightOptions &opts) {
    std::string err;
    auto ck = open_ck(model);
    Unet unet;
    EXPECT_TRUE(unet.load(*ck, v, cpu(), err, opts)) << err;
    Uniform rnd;
    std::vector<float> x(8 * 8 * 4), ctx(77 * 128), out;
    for (float &f : x) f = 2.0f * rnd();
    for (float &f : ctx) f = rnd();
    EXPECT_TRUE(unet.eval(x, 8, 8, 500.0f, ctx, 77, out, err)) << err;
    return out;
}

std::vector<float> text_out(const std::string &model, SdVersion v, const WeightOptions &opts) {
    std::string err;
    auto ck = open_ck(model);
    ClipTextModel text;
    EXPECT_TRUE(text.load(*ck, v, cpu(), err, opts)) << err;
    std::vector<int32_t> ids(77, 7);
    for (int i = 0; i < 12; i++) ids[i] = 40 + 31 * i;
    std::vector<float> out;
    EXPECT_TRUE(text.encode(ids, 1, out, err)) << err;
    return out;
}

const struct {
    const char *model_name;
    SdVersion version;
} kVersions[] = {{"SD 1.x", SdVersion::sd1}, {"SD 2.x", SdVersion::sd2}};

const std::string &model_of(SdVersion v) { return v == SdVersion::sd1 ? fx().sd1 : fx().sd2; }

} // namespace

// Which tensors quant makes q8_0: matrices and kernels whose rows are
// multiples of 32, never vectors, kernels of 36-value rows or tables kept
// out of it; with quant off, f16 stays f16 and the rest f32.
TEST(SdQuant, MatricesAndKernelsBecomeQ8WhereRowsAllow) {
    auto ck = open_ck(fx().sd1);
    const std::string u = "model.diffusion_model.", b = u + "input_blocks.1.1.transformer_blocks.0.";
    const struct {
        std::string name;
        std::vector<int64_t> ne;
        bool quantize;
        ggml_type off, on;
        std::vector<int64_t> on_ne;
    } cases[] = {
        {b + "attn1.to_q.weight", {32, 32}, true, GGML_TYPE_F16, GGML_TYPE_Q8_0, {32, 32}},
        {b + "attn2.to_k.weight", {128, 32}, true, GGML_TYPE_F16, GGML_TYPE_Q8_0, {128, 32}},
        {u + "input_blocks.1.0.in_layers.2.weight", {3, 3, 32, 32}, true, GGML_TYPE_F16, GGML_TYPE_Q8_0, {288, 1, 1, 32}},
        {u + "input_blocks.1.1.proj_in.weight", {1, 1, 32, 32}, true, GGML_TYPE_F16, GGML_TYPE_Q8_0, {32, 1, 1, 32}},
        {u + "input_blocks.0.0.weight", {3, 3, 4, 32}, true, GGML_TYPE_F16, GGML_TYPE_F16, {3, 3, 4, 32}},
        {u + "input_blocks.1.0.in_layers.0.weight", {32}, true, GGML_TYPE_F32, GGML_TYPE_F32, {32}},
        {"cond_stage_model.transformer.text_model.embeddings.position_embedding.weight", {128, 77}, false,
         GGML_TYPE_F32, GGML_TYPE_F32, {128, 77}},
    };
    for (bool quant : {false, true}) {
        WeightSet ws(*ck, 16, WeightOptions{quant, nullptr});
        std::vector<ggml_tensor *> got;
        for (const auto &c : cases) got.push_back(ws.get(c.name, c.ne, c.quantize));
        std::string err;
        ASSERT_TRUE(ws.upload(cpu(), err)) << err;
        for (size_t i = 0; i < got.size(); i++) {
            SCOPED_TRACE(cases[i].name + (quant ? " quant" : ""));
            ASSERT_TRUE(got[i]);
            EXPECT_EQ(got[i]->type, quant ? cases[i].on : cases[i].off);
            const std::vector<int64_t> &ne = quant ? cases[i].on_ne : cases[i].ne;
            for (size_t d = 0; d < ne.size(); d++) EXPECT_EQ(got[i]->ne[d], ne[d]);
        }
        // The quantized kernel holds the same values, to q8_0's precision.
        const std::vector<float> k = values(got[2]);
        std::vector<float> ref;
        ASSERT_TRUE(ck->read_f32(cases[2].name, ref, err)) << err;
        EXPECT_LT(max_diff(k, ref), quant ? 0.01 * max_abs(ref) : 1e-7);
    }
}

// A quantized kernel convolves as its own values do through ggml_conv_2d,
// with stride and padding, on a batch of two images that are not square;
// only the rounding of the activations differs.
TEST(SdQuant, QuantizedConvolutionMatchesItsValues) {
    auto ck = open_ck(fx().sd1);
    const std::string name = "model.diffusion_model.input_blocks.2.0.op.weight";
    WeightSet ws(*ck, 1, WeightOptions{true, nullptr});
    ggml_tensor *q = ws.get(name, {3, 3, 32, 32});
    std::string err;
    ASSERT_TRUE(ws.upload(cpu(), err)) << err;
    ASSERT_EQ(q->type, GGML_TYPE_Q8_0);
    ggml_init_params ip = {ggml_tensor_overhead(), nullptr, true};
    ggml_context *kc = ggml_init(ip);
    ggml_tensor *f = ggml_new_tensor_4d(kc, GGML_TYPE_F32, 3, 3, 32, 32);
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(kc, cpu());
    const std::vector<float> k = values(q);
    ggml_backend_tensor_set(f, k.data(), 0, k.size() * sizeof(float));
    const int W = 9, H = 6, N = 2;
    Uniform rnd;
    std::vector<float> x((size_t)W * H * 32 * N), yq, yf;
    for (float &v : x) v = rnd();
    ggml_tensor *in = nullptr;
    auto set = [&] { ggml_backend_tensor_set(in, x.data(), 0, x.size() * sizeof(float)); };
    auto input = [&](ggml_context *c) {
        in = ggml_new_tensor_4d(c, GGML_TYPE_F32, W, H, 32, N);
        ggml_set_input(in);
        return in;
    };
    ASSERT_TRUE(run_graph(cpu(), 64, [&](ggml_context *c) { return weight_conv_2d(c, q, input(c), 2, 1); }, set, yq, err)) << err;
    ASSERT_TRUE(run_graph(cpu(), 64, [&](ggml_context *c) { return ggml_conv_2d(c, f, input(c), 2, 2, 1, 1, 1, 1); }, set, yf, err)) << err;
    ggml_backend_buffer_free(buf);
    ggml_free(kc);
    ASSERT_EQ(yq.size(), (size_t)5 * 3 * 32 * N);
    EXPECT_GT(rms(yf), 0.2);
    EXPECT_LT(rms(yq, &yf), 0.01 * rms(yf)); // measured: 0.0036
}

// Whole fixtures with quant stay close to the unquantized ones and differ
// from them: the quantized kernels and matrices are really in use. q8_0
// rounds weights and, in the products, activations to about 0.5%; through
// the random layers of the fixtures that grows to about 3% (root mean
// square) for the UNet and 2% for the text encoder, while a wrong layout
// of a quantized kernel or matrix would be off by the whole signal.
TEST(SdQuant, UnetAndTextEncoderStayCloseToUnquantized) {
    for (const auto &v : kVersions) {
        SCOPED_TRACE(v.model_name);
        const std::string &model = model_of(v.version);
        const std::vector<float> plain = unet_out(model, v.version, {}), quant = unet_out(model, v.version, {true, nullptr});
        ASSERT_EQ(plain.size(), quant.size());
        EXPECT_GT(rms(plain), 0.3);
        EXPECT_GT(max_diff(plain, quant), 0.0);
        EXPECT_LT(rms(quant, &plain), 0.06 * rms(plain));          // measured: 0.035, 0.029
        EXPECT_LT(max_diff(plain, quant), 0.08 * max_abs(plain)); // measured: 0.022, 0.025
        const std::vector<float> tp = text_out(model, v.version, {}), tq = text_out(model, v.version, {true, nullptr});
        EXPECT_GT(max_diff(tp, tq), 0.0);
        EXPECT_LT(rms(tq, &tp), 0.04 * rms(tp));           // measured: 0.015, 0.018
        EXPECT_LT(max_diff(tp, tq), 0.06 * max_abs(tp)); // measured: 0.029, 0.020
    }
}

namespace {

void rename_tensors(nlohmann::json &h, const std::string &from, const std::string &to) {
    nlohmann::json out = nlohmann::json::object();
    for (auto it = h.begin(); it != h.end(); ++it) {
        std::string k = it.key();
        if (k.rfind(from, 0) == 0) k = to + k.substr(from.size());
        out[k] = it.value();
    }
    h = out;
}

} // namespace

// The LoRA module `module` of lora_file, loaded with multiplier 0.7, lands
// on `tensor` of `model` as numpy computes W + multiplier * alpha / rank * up
// @ down (on the third `part` of a fused q/k/v, or all of it for -1), also
// when the merged tensor is then quantized.
void expect_merged(const std::string &model, const Checkpoint &ck, const Lora &lora, const std::string &lora_file,
                   const std::string &module, const std::string &tensor, int part) {
    SCOPED_TRACE(module + " -> " + tensor);
    const CheckpointTensor *t = ck.find(tensor);
    ASSERT_TRUE(t);
    ASSERT_TRUE(lora.touches(tensor));
    const std::vector<int64_t> ne(t->ne, t->ne + t->n_dims);
    obxtest::TempDir tmp;
    std::vector<float> ref, orig;
    ASSERT_NO_FATAL_FAILURE(ref = run_numpy("sd_load_options_reference.py",
                                            {"lora", model, lora_file, "0.7", module, tensor, std::to_string(part),
                                             tmp.file("w.f32")},
                                            tmp.file("w.f32")));
    std::string err;
    ASSERT_TRUE(ck.read_f32(tensor, orig, err)) << err;
    ASSERT_EQ(ref.size(), orig.size());
    const double scale = max_abs(ref);
    EXPECT_GT(max_diff(ref, orig), 0.05 * scale); // the delta is no rounding error
    for (bool quant : {false, true}) {
        WeightSet ws(ck, 1, WeightOptions{quant, &lora});
        ggml_tensor *w = ws.get(tensor, ne);
        ASSERT_TRUE(ws.upload(cpu(), err)) << err;
        // f16 storage rounds to 1/2048 of the value; q8_0 to 1/254 of a block's largest.
        EXPECT_LT(max_diff(values(w), ref), (quant ? 1e-2 : 1e-3) * scale) << (quant ? "quant" : "");
    }
}

// Each module of the fixture LoRA lands on the tensor its kohya name
// transforms to (SD 2.x's fused q/k/v rows by thirds); the module naming no
// tensor is counted and skipped.
TEST(SdLora, MergedWeightsMatchTheNumpyReference) {
    const std::string u = "model.diffusion_model.", ts = ".1.transformer_blocks.0.";
    const std::string te1 = "cond_stage_model.transformer.text_model.encoder.layers.";
    const std::string te2 = "cond_stage_model.model.transformer.resblocks.";
    const std::string lu = "lora_unet_", lt = "lora_te_text_model_encoder_layers_";
    const struct {
        std::string module, sd1, sd2;
        int sd2_part;
    } rows[] = {
        {lu + "input_blocks_1_1_proj_in", u + "input_blocks.1.1.proj_in.weight", "", -1},
        {lu + "input_blocks_1_1_transformer_blocks_0_attn1_to_q", u + "input_blocks.1" + ts + "attn1.to_q.weight", "", -1},
        {lu + "input_blocks_1_1_transformer_blocks_0_attn2_to_k", u + "input_blocks.1" + ts + "attn2.to_k.weight", "", -1},
        {lu + "input_blocks_1_0_in_layers_2", u + "input_blocks.1.0.in_layers.2.weight", "", -1},
        {lu + "middle_block_1_transformer_blocks_0_ff_net_0_proj", u + "middle_block" + ts + "ff.net.0.proj.weight", "", -1},
        {lt + "0_self_attn_q_proj", te1 + "0.self_attn.q_proj.weight", te2 + "0.attn.in_proj_weight", 0},
        {lt + "1_self_attn_v_proj", te1 + "1.self_attn.v_proj.weight", te2 + "1.attn.in_proj_weight", 2},
        {lt + "1_mlp_fc1", te1 + "1.mlp.fc1.weight", te2 + "1.mlp.c_fc.weight", -1},
    };
    const float mult = 0.7f;
    for (const auto &v : kVersions) {
        SCOPED_TRACE(v.model_name);
        const std::string &model = model_of(v.version);
        auto ck = open_ck(model);
        std::string err;
        Lora lora;
        ASSERT_TRUE(lora.load(fx().lora, *ck, mult, err)) << err;
        EXPECT_EQ(lora.matched(), 8);
        EXPECT_EQ(lora.unmatched(), std::vector<std::string>{"lora_unet_no_such_block_proj"});
        for (const auto &r : rows) {
            const bool sd2 = v.version == SdVersion::sd2 && !r.sd2.empty();
            expect_merged(model, *ck, lora, fx().lora, r.module, sd2 ? r.sd2 : r.sd1, sd2 ? r.sd2_part : -1);
        }
    }
}

// An SDXL LoRA: "lora_te1_" modules reach CLIP-L, "lora_te2_" ones OpenCLIP
// bigG (its fused q/k/v by thirds), UNet modules by checkpoint or diffusers
// names, the label embedding included.
TEST(SdLora, SdxlModulesReachBothTextEncodersAndTheUnet) {
    const std::string u = "model.diffusion_model.", l = "conditioner.embedders.0.transformer.text_model.encoder.layers.",
                      g = "conditioner.embedders.1.model.transformer.resblocks.";
    const struct {
        std::string module, tensor;
        int part;
    } rows[] = {
        {"lora_te1_text_model_encoder_layers_0_self_attn_q_proj", l + "0.self_attn.q_proj.weight", -1},
        {"lora_te2_text_model_encoder_layers_1_self_attn_k_proj", g + "1.attn.in_proj_weight", 1},
        {"lora_te2_text_model_encoder_layers_0_mlp_fc2", g + "0.mlp.c_proj.weight", -1},
        {"lora_unet_input_blocks_3_1_transformer_blocks_0_attn2_to_k",
         u + "input_blocks.3.1.transformer_blocks.0.attn2.to_k.weight", -1},
        {"lora_unet_down_blocks_2_attentions_0_transformer_blocks_1_attn1_to_q",
         u + "input_blocks.5.1.transformer_blocks.1.attn1.to_q.weight", -1},
        {"lora_unet_add_embedding_linear_1", u + "label_emb.0.0.weight", -1},
    };
    auto ck = open_ck(sd().sdxl);
    std::string err;
    Lora lora;
    ASSERT_TRUE(lora.load(fx().xl_lora, *ck, 0.7f, err)) << err;
    EXPECT_EQ(lora.matched(), (int)std::size(rows));
    EXPECT_TRUE(lora.unmatched().empty());
    for (const auto &r : rows) expect_merged(sd().sdxl, *ck, lora, fx().xl_lora, r.module, r.tensor, r.part);
}

// Most trainers name UNet modules by the diffusers layout: such a LoRA
// changes the same tensors as the same factors under checkpoint names.
TEST(SdLora, DiffusersModuleNamesReachTheSameTensors) {
    const std::string u = "model.diffusion_model.", lu = "lora_unet_", tb = "_transformer_blocks_0_";
    const struct {
        std::string module, checkpoint_name, diffusers_name, tensor;
    } rows[] = {
        {"input_blocks_1_1_proj_in", "input_blocks_1_1_proj_in", "down_blocks_0_attentions_0_proj_in",
         u + "input_blocks.1.1.proj_in.weight"},
        {"input_blocks_1_0_in_layers_2", "input_blocks_1_0_in_layers_2", "down_blocks_0_resnets_0_conv1",
         u + "input_blocks.1.0.in_layers.2.weight"},
        {"middle_block_1" + tb + "ff_net_0_proj", "middle_block_1" + tb + "ff_net_0_proj",
         "mid_block_attentions_0" + tb + "ff_net_0_proj", u + "middle_block.1.transformer_blocks.0.ff.net.0.proj.weight"},
        // The fixture has one resnet block per level: output block 3 is the second of the shallow level.
        {"input_blocks_1_1" + tb + "attn1_to_q", "output_blocks_3_1" + tb + "attn1_to_q",
         "up_blocks_1_attentions_1" + tb + "attn1_to_q", u + "output_blocks.3.1.transformer_blocks.0.attn1.to_q.weight"},
    };
    obxtest::TempDir tmp;
    auto renamed = [&](const std::string &file, bool diffusers) {
        return edited_safetensors(fx().lora, tmp.file(file), [&](nlohmann::json &h) {
            for (const auto &r : rows) rename_tensors(h, lu + r.module + ".", lu + (diffusers ? r.diffusers_name : r.checkpoint_name) + ".");
        });
    };
    const std::string by_checkpoint = renamed("a.safetensors", false), by_diffusers = renamed("b.safetensors", true);
    auto ck = open_ck(fx().sd1);
    std::string err;
    Lora a, b;
    ASSERT_TRUE(a.load(by_checkpoint, *ck, 1.0f, err)) << err;
    ASSERT_TRUE(b.load(by_diffusers, *ck, 1.0f, err)) << err;
    EXPECT_EQ(b.matched(), a.matched());
    for (const auto &r : rows) {
        SCOPED_TRACE(r.diffusers_name);
        EXPECT_TRUE(b.touches(r.tensor));
        std::vector<float> wa, wb, orig;
        ASSERT_TRUE(ck->read_f32(r.tensor, orig, err)) << err;
        wa = wb = orig;
        ASSERT_TRUE(a.merge(r.tensor, wa, err)) << err;
        ASSERT_TRUE(b.merge(r.tensor, wb, err)) << err;
        EXPECT_EQ(wa, wb);
        EXPECT_GT(max_diff(wa, orig), 0.01);
    }
}

// Multiplier 0 leaves both models exactly as they were; another multiplier
// changes what the UNet computes.
TEST(SdLora, MultiplierZeroChangesNothing) {
    for (const auto &v : kVersions) {
        SCOPED_TRACE(v.model_name);
        const std::string &model = model_of(v.version);
        auto ck = open_ck(model);
        std::string err;
        Lora zero, strong;
        ASSERT_TRUE(zero.load(fx().lora, *ck, 0.0f, err)) << err;
        ASSERT_TRUE(strong.load(fx().lora, *ck, 1.0f, err)) << err;
        EXPECT_FALSE(zero.touches("model.diffusion_model.input_blocks.1.1.proj_in.weight"));
        const std::vector<float> plain = unet_out(model, v.version, {});
        EXPECT_EQ(unet_out(model, v.version, {false, &zero}), plain);
        EXPECT_EQ(text_out(model, v.version, {false, &zero}), text_out(model, v.version, {}));
        EXPECT_GT(max_diff(unet_out(model, v.version, {false, &strong}), plain), 1e-3 * max_abs(plain));
    }
}

// Broken LoRA files fail with a message naming the fault; none crashes.
TEST(SdLora, BrokenFilesFailWithTheReason) {
    obxtest::TempDir tmp;
    const std::string lt = "lora_te_text_model_encoder_layers_";
    obxtest::write_file(tmp.file("junk.safetensors"), std::string(64, 'x'));
    const std::string raw = obxtest::read_file(fx().lora);
    obxtest::write_file(tmp.file("cut.safetensors"), raw.substr(0, raw.size() / 2));
    const struct {
        std::string file, why;
    } cases[] = {
        {tmp.file("absent.safetensors"), "cannot open"},
        {tmp.file("junk.safetensors"), "LoRA file"},
        {tmp.file("cut.safetensors"), "LoRA file"},
        {edited_safetensors(fx().lora, tmp.file("foreign.safetensors"),
                            [](nlohmann::json &h) { rename_tensors(h, "lora_", "lycoris_"); }),
         "names no tensor of"},
        {edited_safetensors(fx().lora, tmp.file("empty.safetensors"),
                            [](nlohmann::json &h) { h = {{"__metadata__", h["__metadata__"]}}; }),
         "holds no LoRA modules"},
        {edited_safetensors(fx().lora, tmp.file("no-up.safetensors"),
                            [&](nlohmann::json &h) { h.erase(lt + "1_mlp_fc1.lora_up.weight"); }),
         "\"" + lt + "1_mlp_fc1\" has no lora_up weight"},
        // fc1's factors on fc2, whose shape is the transpose of fc1's.
        {edited_safetensors(fx().lora, tmp.file("misfit.safetensors"),
                            [&](nlohmann::json &h) { rename_tensors(h, lt + "1_mlp_fc1", lt + "1_mlp_fc2"); }),
         "does not fit tensor \"cond_stage_model.transformer.text_model.encoder.layers.1.mlp.fc2.weight\""},
        {edited_safetensors(fx().lora, tmp.file("empty-factor.safetensors"),
                            [&](nlohmann::json &h) {
                                auto &up = h[lt + "1_mlp_fc1.lora_up.weight"];
                                up["shape"] = {0, 4};
                                up["data_offsets"][1] = up["data_offsets"][0];
                            }),
         "has an empty factor"},
        // A LoHa module: its factors are no lora_up and lora_down.
        {edited_safetensors(fx().lora, tmp.file("loha.safetensors"),
                            [&](nlohmann::json &h) {
                                rename_tensors(h, lt + "1_mlp_fc1.lora_up.weight", lt + "1_mlp_fc1.hada_w1_a");
                                rename_tensors(h, lt + "1_mlp_fc1.lora_down.weight", lt + "1_mlp_fc1.hada_w1_b");
                            }),
         "\"" + lt + "1_mlp_fc1\" has a \"hada_w1_a\" tensor"},
        {edited_safetensors(fx().lora, tmp.file("bad-alpha.safetensors"),
                            [&](nlohmann::json &h) { h[lt + "1_mlp_fc1.alpha"]["dtype"] = "I32"; }),
         "unusable alpha"},
    };
    auto ck = open_ck(fx().sd1);
    for (const auto &c : cases) {
        Lora lora;
        std::string err;
        EXPECT_FALSE(lora.load(c.file, *ck, 1.0f, err)) << c.file;
        EXPECT_NE(err.find(c.why), std::string::npos) << c.file << " -> " << err;
    }
}

// The TAESD decoder of the fixture against numpy on a 5x3 latent (not
// square, so a transposition shows): 40x24 RGB bytes, rows top to bottom.
TEST(SdTaesd, DecodeMatchesTheNumpyReference) {
    Taesd taesd;
    std::string err;
    ASSERT_TRUE(taesd.load(fx().taesd, cpu(), err)) << err;
    const int lw = 5, lh = 3;
    Uniform rnd;
    std::vector<float> latent((size_t)lw * lh * 4);
    for (float &f : latent) f = 4.0f * rnd(); // past the input clamp's knee
    std::vector<uint8_t> rgb;
    ASSERT_TRUE(taesd.decode(latent, lw, lh, rgb, err)) << err;
    const int w = lw * 8, h = lh * 8;
    ASSERT_EQ(rgb.size(), (size_t)w * h * 3);
    obxtest::TempDir tmp;
    write_image(tmp.file("x.f32"), latent, 4, lh, lw);
    std::vector<float> ref;
    ASSERT_NO_FATAL_FAILURE(ref = run_numpy("sd_load_options_reference.py", {"taesd", fx().taesd, tmp.file("x.f32"), tmp.file("o.f32")}, tmp.file("o.f32")));
    ASSERT_EQ(ref.size(), rgb.size());
    int worst = 0, lo = 255, hi = 0;
    double mean = 0;
    for (int c = 0; c < 3; c++)
        for (int i = 0; i < w * h; i++) {
            const int got = rgb[(size_t)i * 3 + c], want = (int)std::lround(ref[(size_t)c * w * h + i] * 255.0f);
            worst = std::max(worst, std::abs(got - want));
            mean += std::abs(got - want);
            lo = std::min(lo, got);
            hi = std::max(hi, got);
        }
    EXPECT_LE(worst, 2); // the convolutions round their inputs to f16
    EXPECT_LT(mean / rgb.size(), 0.2);
    EXPECT_GT(hi - lo, 64) << "a flat image shows nothing";
    EXPECT_FALSE(taesd.decode(std::vector<float>(7), 2, 2, rgb, err));
}

// Without the side file the load names it and says where it comes from; a
// file of another kind is refused.
TEST(SdTaesd, MissingOrWrongFileFailsWithTheReason) {
    obxtest::TempDir tmp;
    const std::string side = beside_program(tmp.path, kTaesdFile);
    EXPECT_EQ(side, tmp.path + "/taesd.safetensors");
    EXPECT_EQ(beside_program(tmp.path + "/", kTaesdFile), side);
    const struct {
        std::string file;
        std::vector<std::string> why;
    } cases[] = {
        {side, {side + " does not exist", "TAESD", "taesd_decoder.safetensors", "beside the program"}},
        {fx().lora, {fx().lora + " is not a TAESD decoder", "\"1.weight\""}},
        {edited_safetensors(fx().taesd, tmp.file("no-block.safetensors"), [](nlohmann::json &h) { h.erase("14.conv.2.bias"); }),
         {"\"14.conv.2.bias\" is missing"}},
    };
    for (const auto &c : cases) {
        Taesd taesd;
        std::string err;
        EXPECT_FALSE(taesd.load(c.file, cpu(), err)) << c.file;
        for (const std::string &w : c.why) EXPECT_NE(err.find(w), std::string::npos) << c.file << " -> " << err;
    }
}
