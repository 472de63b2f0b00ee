// The whole image pipeline through the library's C interface, on the tiny
// checkpoints: prompt to PNG with every sampler, image to image, the load
// options, and the requests it refuses.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/base64.h"
#include "engine_fixture.h"
#include "sd_fixture.h"
#include "support/test_support.h"

namespace {

// The side files the load options read, beside a pretend program folder.
struct PipelineFixture {
    obxtest::TempDir dir;
    std::string lora = dir.file("tiny-lora.safetensors");
    PipelineFixture() {
        const std::string tool = obxtest::bin_dir() + "/obx-tinymodel";
        for (const auto &args : {std::vector<std::string>{tool, lora, "--sd-lora"},
                                 std::vector<std::string>{tool, dir.file("taesd.safetensors"), "--taesd"}}) {
            const obxtest::RunResult r = obxtest::run(args, "", 120);
            if (r.exit_code != 0) throw std::runtime_error("obx-tinymodel failed: " + r.err);
        }
        obxtest::write_file(dir.file("clip_merges.txt"), obxtest::read_file(sd().merges));
    }
};

const PipelineFixture &pf() {
    static PipelineFixture f;
    return f;
}

void load(const std::string &model, const std::function<void(sd_load_model_inputs &)> &edit = {}) {
    sd_load_model_inputs in = sd_record(model, pf().dir.path);
    if (edit) edit(in);
    ASSERT_TRUE(engine_lib().sd_load_model(in)) << engine_lib().sd_last_error();
}

} // namespace

// Every sampler makes a PNG of the asked size; the seed alone decides the bytes.
TEST(ImagePipeline, EverySamplerMakesTheAskedImageAndTheSeedDecides) {
    ASSERT_NO_FATAL_FAILURE(load(sd().st));
    for (const char *sampler : {"k_euler", "k_euler_a", "k_heun", "k_dpm_2", "k_dpmpp_2m", "k_lcm"}) {
        SCOPED_TRACE(sampler);
        Request r;
        r.sampler = sampler;
        r.w = 96;
        const std::string a = generate(r);
        EXPECT_EQ(png_size(a), std::make_pair(96, 64));
        EXPECT_GT(engine_lib().sd_last_step_seconds(), 0.0f); // what the benchmark reads
        EXPECT_EQ(generate(r), a);
        r.seed = 8;
        EXPECT_NE(generate(r), a);
    }
    // The prompt, the negative prompt, guidance and clip_skip all reach the image.
    const std::string base = generate(Request{});
    Request r;
    r.prompt = "a painting of a blue dog";
    EXPECT_NE(generate(r), base);
    r = Request{};
    r.negative = "grass";
    EXPECT_NE(generate(r), base);
    r = Request{};
    r.cfg = 1.0f;
    EXPECT_NE(generate(r), base);
    r = Request{};
    r.clip_skip = 2;
    EXPECT_NE(generate(r), base);
}

// The same weights give the same image from either file format; SD 2.x and
// SDXL make images too.
TEST(ImagePipeline, FileFormatsAndVersions) {
    ASSERT_NO_FATAL_FAILURE(load(sd().st));
    const std::string from_st = generate(Request{});
    ASSERT_NO_FATAL_FAILURE(load(sd().gguf));
    EXPECT_EQ(generate(Request{}), from_st);
    ASSERT_NO_FATAL_FAILURE(load(sd().sd2));
    const std::string sd2 = generate(Request{});
    EXPECT_EQ(png_size(sd2), std::make_pair(64, 64));
    EXPECT_NE(sd2, from_st);

    ASSERT_NO_FATAL_FAILURE(load(sd().sdxl));
    Request r;
    r.w = 96; // SDXL's UNet has three levels: multiples of 32 pixels
    const std::string xl = generate(r);
    EXPECT_EQ(png_size(xl), std::make_pair(96, 64));
    EXPECT_EQ(generate(r), xl);
    ASSERT_NO_FATAL_FAILURE(load(sd().sdxl_gguf));
    EXPECT_EQ(generate(r), xl);
    for (auto edit : {+[](Request &q) { q.negative = "grass"; }, +[](Request &q) { q.clip_skip = 1; },
                      +[](Request &q) { q.cfg = 1.0f; }}) {
        Request changed = r;
        edit(changed);
        EXPECT_NE(generate(changed), xl);
    }
}

// Image to image: any init size is resized to the request; at strength 0
// nothing is denoised, so the seed no longer matters; above it, it does.
// Init images that are not images fail that request with the reason.
TEST(ImagePipeline, ImageToImage) {
    ASSERT_NO_FATAL_FAILURE(load(sd().st));
    Request r;
    r.init = generate(Request{});
    ASSERT_FALSE(r.init.empty());
    r.w = 128;
    const std::string out = generate(r);
    EXPECT_EQ(png_size(out), std::make_pair(128, 64));
    EXPECT_NE(out, generate(Request{}));
    r.strength = 0.0f;
    const std::string kept = generate(r);
    r.seed = 99;
    EXPECT_EQ(generate(r), kept);
    r.strength = 0.6f;
    EXPECT_NE(generate(r), out);

    const struct {
        std::string init, why;
    } bad[] = {{"not base64 at all!", "not base64"},
               {base64_encode("plain text, no picture"), "is not an image this engine can read"},
               {"data:image/png;base64,", "not base64"}};
    for (const auto &b : bad) {
        r.init = b.init;
        std::string why;
        EXPECT_EQ(generate(r, &why), "") << b.init;
        EXPECT_NE(why.find(b.why), std::string::npos) << why;
    }
}

// Sizes the UNet and the decoders cannot take are refused, not attempted.
TEST(ImagePipeline, SizesItCannotMakeAreRefused) {
    ASSERT_NO_FATAL_FAILURE(load(sd().st));
    for (auto [w, h] : {std::pair{72, 64}, std::pair{64, 40}, std::pair{0, 64}, std::pair{4096, 64}}) {
        Request r;
        r.w = w;
        r.h = h;
        std::string why;
        EXPECT_EQ(generate(r, &why), "") << w << "x" << h;
        EXPECT_NE(why.find("is not one this engine makes"), std::string::npos) << why;
    }
}

// The estimate a request is checked against before it runs: it grows with the
// size and without tiling, and never shrinks with guidance (a batch of two) or
// an init image to encode (the largest stage counts: on this tiny checkpoint
// the decoder's); sizes the engine refuses anyway estimate 0.
TEST(ImagePipeline, MemoryEstimateFollowsTheRequest) {
    ASSERT_NO_FATAL_FAILURE(load(sd().st));
    auto estimate = [](const Request &r) { return engine_lib().sd_memory_estimate(inputs_of(r)); };
    Request r;
    r.cfg = 1.0f;
    const int64_t small = estimate(r);
    EXPECT_GT(small, 0);
    r.w = r.h = 256;
    const int64_t large = estimate(r);
    EXPECT_GT(large, 4 * small);
    r.cfg = 7.0f;
    const int64_t guided = estimate(r);
    EXPECT_GE(guided, large);
    r.init = "present";
    EXPECT_GE(estimate(r), guided);
    // Past one tile (512 pixels), the untiled decoder takes more.
    r = Request{};
    r.w = r.h = 1024;
    const int64_t tiled = estimate(r);
    ASSERT_NO_FATAL_FAILURE(load(sd().st, [](sd_load_model_inputs &in) { in.notile = true; }));
    EXPECT_GT(estimate(r), tiled);
    r.w = 72;
    EXPECT_EQ(estimate(r), 0);
}

// Load options: q8_0 weights and a LoRA change the image a little; a separate
// VAE file holding the same VAE changes nothing; the approximate decoder
// comes from its side file, and without one the load says which file.
TEST(ImagePipeline, LoadOptions) {
    ASSERT_NO_FATAL_FAILURE(load(sd().st));
    const std::string plain = generate(Request{});
    const struct {
        const char *what;
        std::function<void(sd_load_model_inputs &)> edit;
        bool same;
    } cases[] = {
        {"quant", [](sd_load_model_inputs &in) { in.quant = 1; }, false},
        {"lora", [](sd_load_model_inputs &in) { in.lora_filename = pf().lora.c_str(), in.lora_multiplier = 1.0f; }, false},
        {"lora x0", [](sd_load_model_inputs &in) { in.lora_filename = pf().lora.c_str(), in.lora_multiplier = 0.0f; }, true},
        {"vae file", [](sd_load_model_inputs &in) { in.vae_filename = sd().st.c_str(); }, true},
        {"notile", [](sd_load_model_inputs &in) { in.notile = true; }, true}, // one tile at this size anyway
        {"taesd", [](sd_load_model_inputs &in) { in.taesd = true; }, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(load(sd().st, c.edit));
        const std::string img = generate(Request{});
        EXPECT_EQ(png_size(img), std::make_pair(64, 64));
        EXPECT_EQ(img == plain, c.same);
    }
    obxtest::TempDir empty;
    sd_load_model_inputs in = sd_record(sd().gguf, empty.path);
    in.taesd = true;
    EXPECT_FALSE(engine_lib().sd_load_model(in));
    EXPECT_NE(std::string(engine_lib().sd_last_error()).find(empty.path + "/taesd.safetensors"), std::string::npos)
        << engine_lib().sd_last_error();
}

// An abort ends the running image after its sampling step, and only a job that
// runs: one asked between jobs neither answers true nor stops the next. The
// progress call follows the steps.
TEST(ImagePipeline, AbortEndsTheImageBetweenStepsAndProgressFollowsIt) {
    ASSERT_NO_FATAL_FAILURE(load(sd().st));
    ASSERT_NE(engine_lib().sd_get_progress, nullptr);
    int32_t steps = -5;
    EXPECT_EQ(engine_lib().sd_get_progress(&steps), -1);
    EXPECT_EQ(steps, 0);
    EXPECT_FALSE(engine_lib().abort_generate()); // nothing to stop

    Request slow;
    slow.steps = 400;
    slow.w = slow.h = 128;
    std::string made, why;
    std::thread job([&] { made = generate(slow, &why); });
    int seen_step = -1, seen_steps = 0;
    ASSERT_TRUE(obxtest::wait_until([&] {
        seen_step = engine_lib().sd_get_progress(&seen_steps);
        return seen_step >= 2;
    }, 120));
    EXPECT_EQ(seen_steps, 400);
    EXPECT_TRUE(engine_lib().abort_generate());
    job.join();
    EXPECT_EQ(made, "");
    EXPECT_EQ(why, "stopped on request");
    int32_t after = 0;
    EXPECT_EQ(engine_lib().sd_get_progress(&after), -1);
    EXPECT_EQ(after, 0);

    // The next image is whole, whatever was asked in between.
    EXPECT_FALSE(engine_lib().abort_generate());
    const std::string next = generate(Request{}, &why);
    EXPECT_EQ(png_size(next), std::make_pair(64, 64)) << why;
}