// The image engine tests' shared pieces (see sd_fixture.h).
#include "sd_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <stdexcept>

#include "common/base64.h"
#include "engine_fixture.h"
#include "image/sd_checkpoint.h"
#include "image/sd_graph.h"

// Makes the inputs the engine tests need, drives the engine through its C interface and measures
// its output against numpy references. The constructor runs the generator program once per
// checkpoint and throws at the first failure, so a finished fixture has had every run succeed.
// Safetensors files are rewritten or merged as whole strings in memory. For C calls, records are
// filled with pointers borrowed from strings that must outlive the call. A numeric comparison goes
// from seeded values, through files of raw dimensions and floats, to a script whose output is read
// back and compared.
SdFixture::SdFixture() {
    st = dir.file("tiny-sd.safetensors");
    sd2 = dir.file("tiny-sd2.safetensors");
    sdxl = dir.file("tiny-sdxl.safetensors");
    sdxl_gguf = dir.file("tiny-sdxl.gguf");
    gguf = dir.file("tiny-sd.gguf");
    merges = dir.file("clip_merges.txt");
    t5 = dir.file("t5xxl.safetensors");
    t5_gguf = dir.file("t5xxl.gguf");
    clip_l = dir.file("clip_l.safetensors");
    clip_g = dir.file("clip_g.safetensors");
    vae16 = dir.file("ae.safetensors");
    const std::string tool = obxtest::bin_dir() + "/obx-tinymodel";
    for (const auto &args : {std::vector<std::string>{tool, st, "--sd", "--merges", merges},
                             std::vector<std::string>{tool, gguf, "--sd"},
                             std::vector<std::string>{tool, sd2, "--sd2"},
                             std::vector<std::string>{tool, sdxl, "--sdxl"},
                             std::vector<std::string>{tool, sdxl_gguf, "--sdxl"},
                             std::vector<std::string>{tool, t5, "--t5xxl"},
                             std::vector<std::string>{tool, t5_gguf, "--t5xxl"},
                             std::vector<std::string>{tool, clip_l, "--clip-l"},
                             std::vector<std::string>{tool, clip_g, "--clip-g"},
                             std::vector<std::string>{tool, vae16, "--vae16"}}) {
        const obxtest::RunResult r = obxtest::run(args, "", 120);
        if (r.exit_code != 0) throw std::runtime_error("obx-tinymodel --sd failed: " + r.err);
    }
}

const SdFixture &sd() {
    // Built on the first call. If the constructor throws, the static stays uninitialised and the
    // next call tries again.
    static SdFixture f;
    return f;
}

std::string edited_safetensors(const std::string &src, const std::string &out,
                               const std::function<void(nlohmann::json &)> &edit) {
    const std::string raw = obxtest::read_file(src);
    uint64_t n = 0;
    // A safetensors file starts with the header's length as eight little-endian bytes, then the
    // JSON header, then the tensor data. The plain copy relies on a little-endian host.
    memcpy(&n, raw.data(), 8);
    nlohmann::json h = nlohmann::json::parse(raw.substr(8, n));
    edit(h);
    const std::string json = h.dump();
    std::string file(8, '\0');
    const uint64_t len = json.size();
    memcpy(file.data(), &len, 8);
    // Tensor offsets count from the end of the header, so the data can follow unchanged even when
    // the edited header has a different length.
    obxtest::write_file(out, file + json + raw.substr(8 + n));
    return out;
}

std::string combined_safetensors(const std::string &out,
                                 const std::vector<std::pair<std::string, std::string>> &files_and_prefixes) {
    nlohmann::json o = nlohmann::json::object();
    std::string data;
    for (const auto &[src, prefix] : files_and_prefixes) {
        const std::string raw = obxtest::read_file(src);
        uint64_t n = 0;
        memcpy(&n, raw.data(), 8);
        const nlohmann::json h = nlohmann::json::parse(raw.substr(8, n));
        for (const auto &[name, e] : h.items()) {
            // This entry holds free-form metadata, not a tensor, so it has no offsets to read.
            if (name == "__metadata__") continue;
            const uint64_t b = e["data_offsets"][0], en = e["data_offsets"][1];
            nlohmann::json entry = e;
            // Offsets are rebased to the bytes gathered so far, so this must come before the
            // append. With 100 bytes gathered, a tensor at 40 to 56 becomes 100 to 116.
            entry["data_offsets"] = {data.size(), data.size() + (en - b)};
            data += raw.substr(8 + n + b, en - b);
            // The prefixes must keep names distinct: a repeated name would replace the earlier
            // entry while its bytes stayed in the data.
            o[prefix + name] = entry;
        }
    }
    const std::string json = o.dump();
    std::string file(8, '\0');
    const uint64_t len = json.size();
    memcpy(file.data(), &len, 8);
    obxtest::write_file(out, file + json + data);
    return out;
}

sd_load_model_inputs sd_record(const std::string &model, const std::string &exe_dir) {
    // The record holds raw pointers into these strings, so they must outlive the return. Each call
    // overwrites them, so use one record before asking for the next.
    static std::string model_s, exe_s;
    model_s = model;
    exe_s = exe_dir;
    sd_load_model_inputs in{};
    in.model_filename = model_s.c_str();
    in.executable_path = exe_s.c_str();
    in.vulkan_info = in.t5xxl_filename = in.clipl_filename = in.clipg_filename = "";
    in.vae_filename = in.lora_filename = "";
    in.threads = 1;
    in.quiet = true;
    return in;
}

sd_generation_inputs inputs_of(const Request &r) {
    sd_generation_inputs g{};
    g.prompt = r.prompt.c_str();
    g.negative_prompt = r.negative.c_str();
    g.init_images = r.init.c_str();
    g.denoising_strength = r.strength;
    g.cfg_scale = r.cfg;
    g.sample_steps = r.steps;
    g.width = r.w;
    g.height = r.h;
    g.seed = r.seed;
    g.sample_method = r.sampler.c_str();
    g.clip_skip = r.clip_skip;
    return g;
}

std::string generate(const Request &r, std::string *why) {
    const sd_generation_outputs out = engine_lib().sd_generate(inputs_of(r));
    // Read straight after the generation, before another library call can change it. It is stored
    // on success too.
    if (why) *why = engine_lib().sd_last_error();
    // The characters are copied into the returned string, so the caller can keep one result while
    // generating another.
    return out.status == 1 && out.data ? out.data : "";
}

std::pair<int, int> png_size(const std::string &b64) {
    const std::string png = base64_decode(b64).value_or("");
    // 24 bytes cover the 8-byte signature, the chunk's 4-byte length and 4-byte type, then width
    // and height at 16 and 20.
    if (png.size() < 24 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || png.compare(12, 4, "IHDR") != 0) return {0, 0};
    auto be32 = [&](size_t at) {
        // The unsigned casts stop bytes above 127 from sign-extending over the others. Bytes 0, 0,
        // 0, 96 give 96.
        return (int)((uint8_t)png[at] << 24 | (uint8_t)png[at + 1] << 16 | (uint8_t)png[at + 2] << 8 | (uint8_t)png[at + 3]);
    };
    return {be32(16), be32(20)};
}

ggml_backend_t cpu() {
    static ggml_backend_t b = [] {
        // Called for the backend registration alone, so its result is ignored. It has to precede
        // the request for the backend.
        engine_lib().sd_load_model(sd_record("", ""));
        return sd_cpu_backend(1); // one thread: spinning workers crawl on a machine shared with builds
    }();
    return b;
}

std::vector<float> uniform(size_t n, Uniform &rnd, float scale) {
    std::vector<float> v(n);
    // The generator is taken by reference, so a second call continues the sequence instead of
    // repeating it.
    for (float &f : v) f = scale * rnd();
    return v;
}

std::unique_ptr<Unet> load_unet(const std::string &file, SdVersion version) {
    std::string err;
    auto ck = Checkpoint::open(file, err);
    EXPECT_TRUE(ck) << err;
    auto unet = std::make_unique<Unet>();
    // The expectation above records a failure without stopping, so this guards the dereference.
    // The caller gets a non-null Unet even when loading failed.
    if (ck) {
        EXPECT_TRUE(unet->load(*ck, version, cpu(), err)) << err;
    }
    return unet;
}

std::vector<float> run_numpy(const std::string &script, const std::vector<std::string> &args,
                             const std::string &out_file) {
    std::vector<std::string> argv = {OBX_PYTHON, std::string(OBX_SOURCE_DIR) + "/tests/enginelib/" + script};
    argv.insert(argv.end(), args.begin(), args.end());
    const obxtest::RunResult r = obxtest::run(argv, "", 120);
    EXPECT_EQ(r.exit_code, 0) << "the numpy reference failed (is python3-numpy installed?): " << r.err;
    const std::string raw = obxtest::read_file(out_file);
    // Whole floats only: 10 bytes would give 2 values and drop the last 2 bytes.
    std::vector<float> v(raw.size() / sizeof(float));
    memcpy(v.data(), raw.data(), v.size() * sizeof(float));
    return v;
}

void write_image(const std::string &path, const std::vector<float> &x, int c, int h, int w) {
    // Fixed 32-bit integers give the script a 12-byte header. An image of 4 by 8 by 8 then adds
    // 256 floats, 1036 bytes in all.
    const int32_t dims[3] = {c, h, w};
    obxtest::write_file(path, std::string((const char *)dims, sizeof dims) +
                                  std::string((const char *)x.data(), x.size() * sizeof(float)));
}

void write_context(const std::string &path, const std::vector<float> &ctx, int tokens, int width) {
    const int32_t dims[2] = {tokens, width};
    obxtest::write_file(path, std::string((const char *)dims, sizeof dims) +
                                  std::string((const char *)ctx.data(), ctx.size() * sizeof(float)));
}

Diff compare(const std::vector<float> &out, const std::vector<float> &ref) {
    Diff d;
    EXPECT_EQ(out.size(), ref.size());
    for (size_t i = 0; i < out.size() && i < ref.size(); i++) {
        // Needed because std::max keeps its first argument when the second is NaN, so a NaN would
        // never show in the worst difference.
        EXPECT_TRUE(std::isfinite(out[i])) << i;
        d.worst = std::max(d.worst, (double)std::fabs(out[i] - ref[i]));
        d.mean += std::fabs(out[i] - ref[i]);
        d.scale = std::max(d.scale, (double)std::fabs(ref[i]));
    }
    // The mean held a sum until here; the floor of 1 avoids dividing by zero on empty output.
    // Outputs {1, 2} against {1.5, 2} give worst 0.5, mean 0.25 and scale 2.
    d.mean /= std::max<size_t>(out.size(), 1);
    return d;
}
