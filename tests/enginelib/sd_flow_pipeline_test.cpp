// SD 3.x and Flux through the library's C interface, on the tiny --sd3 and
// --flux transformers (safetensors and GGUF with q8_0 matrices) with their
// CLIP-L, CLIP-G, T5 and 16-channel VAE files: prompt to PNG, guided and
// not, and image to image; a missing encoder or VAE fails the load naming
// its setting; sizes past SD 3.x's position table are refused.
#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "sd_fixture.h"
#include "support/test_support.h"

namespace {

struct FlowFiles {
    obxtest::TempDir dir;
    std::string sd3 = dir.file("sd3.safetensors"), sd3_gguf = dir.file("sd3.gguf"), flux = dir.file("flux.safetensors"),
                flux_gguf = dir.file("flux.gguf"), clip_l = dir.file("clip_l.safetensors"),
                clip_g = dir.file("clip_g.safetensors"), t5 = dir.file("t5xxl.safetensors"),
                vae = dir.file("ae.safetensors");
    FlowFiles() {
        const std::string tool = obxtest::bin_dir() + "/obx-tinymodel";
        for (const auto &[file, flag] : {std::pair{sd3, "--sd3"}, {sd3_gguf, "--sd3"}, {flux, "--flux"},
                                         {flux_gguf, "--flux"}, {clip_l, "--clip-l"}, {clip_g, "--clip-g"},
                                         {t5, "--t5xxl"}, {vae, "--vae16"}}) {
            const obxtest::RunResult r = obxtest::run({tool, file, flag}, "", 120);
            if (r.exit_code != 0) throw std::runtime_error("obx-tinymodel " + std::string(flag) + ": " + r.err);
        }
        // The CLIP merges table, beside a pretend program folder.
        obxtest::write_file(dir.file("clip_merges.txt"), obxtest::read_file(sd().merges));
    }
};
const FlowFiles &ff() {
    static FlowFiles f;
    return f;
}

// A load record of `model` with the encoder and VAE files (sd3: CLIP-G too).
bool load(const std::string &model, bool sd3, const std::function<void(sd_load_model_inputs &)> &edit = {}) {
    sd_load_model_inputs in = sd_record(model, ff().dir.path);
    in.clipl_filename = ff().clip_l.c_str();
    in.clipg_filename = sd3 ? ff().clip_g.c_str() : "";
    in.t5xxl_filename = ff().t5.c_str();
    in.vae_filename = ff().vae.c_str();
    if (edit) edit(in);
    return engine_lib().sd_load_model(in);
}

} // namespace

// Each family, from each file form, makes a PNG of the asked size; the
// seed, the prompt and (SD 3.x) the negative prompt under guidance, or
// (Flux) the distilled guidance, all reach the image; image to image from
// the result makes another.
TEST(FlowPipeline, EachFamilyMakesImages) {
    const struct {
        std::string model;
        bool sd3;
    } cases[] = {{ff().sd3, true}, {ff().sd3_gguf, true}, {ff().flux, false}, {ff().flux_gguf, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.model);
        ASSERT_TRUE(load(c.model, c.sd3)) << engine_lib().sd_last_error();
        Request r;
        r.w = 96;
        r.steps = 2;
        r.sampler = "k_euler";
        r.cfg = 4.5f;
        std::string why;
        const std::string a = generate(r, &why);
        ASSERT_EQ(png_size(a), std::make_pair(96, 64)) << why;
        EXPECT_EQ(generate(r), a);
        Request other = r;
        other.seed = 8;
        EXPECT_NE(generate(other), a);
        other = r;
        other.prompt = "a painting of a blue dog";
        EXPECT_NE(generate(other), a);
        other = r;
        if (c.sd3) other.negative = "grass";
        else other.cfg = 2.0f;
        EXPECT_NE(generate(other), a);
        other = r;
        other.init = a;
        other.strength = 0.5f;
        const std::string b = generate(other, &why);
        EXPECT_EQ(png_size(b), std::make_pair(96, 64)) << why;
        EXPECT_NE(b, a);
    }
}

// A needed text encoder or VAE found nowhere fails the load naming the
// setting to use; SD 3.x's sides stop at its position table's (128 pixels
// in the tiny one).
TEST(FlowPipeline, MissingPartsAndSizesAreNamed) {
    const struct {
        std::string model;
        bool sd3;
        std::function<void(sd_load_model_inputs &)> edit;
        const char *why;
    } cases[] = {
        {ff().flux, false, [](sd_load_model_inputs &in) { in.t5xxl_filename = ""; }, "sdt5xxl"},
        {ff().flux, false, [](sd_load_model_inputs &in) { in.clipl_filename = ""; }, "sdclipl"},
        {ff().sd3, true, [](sd_load_model_inputs &in) { in.clipg_filename = ""; }, "sdclipg"},
        {ff().flux, false, [](sd_load_model_inputs &in) { in.vae_filename = ""; }, "sdvae"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_FALSE(load(c.model, c.sd3, c.edit));
        EXPECT_NE(std::string(engine_lib().sd_last_error()).find(c.why), std::string::npos)
            << engine_lib().sd_last_error();
    }
    ASSERT_TRUE(load(ff().sd3, true)) << engine_lib().sd_last_error();
    Request r;
    r.steps = 1;
    r.w = 144;
    std::string why;
    EXPECT_EQ(generate(r, &why), "");
    EXPECT_NE(why.find("64 to 128 a side"), std::string::npos) << why;
    r.w = 128;
    EXPECT_EQ(png_size(generate(r, &why)), std::make_pair(128, 64)) << why;
}
