// Helpers shared by the image engine's tests (see sd_test_support.h).
#include "sd_test_support.h"

#include <gtest/gtest.h>

#include <cstring>

#include "engine_fixture.h"
#include "sd_graph.h"
#include "support/test_support.h"

namespace sdtest {

ggml_backend_t cpu() {
    // The static is initialised once, on the first call, and later calls return the same backend.
    // Nothing here frees it, so tests share it and must not free it either.
    static ggml_backend_t b = [] {
        // An empty load record only registers the backends, then fails.
        sd_load_model_inputs in{};
        in.model_filename = in.executable_path = in.vulkan_info = in.t5xxl_filename = in.clipl_filename = "";
        in.clipg_filename = in.vae_filename = in.lora_filename = "";
        in.quiet = true;
        engine_lib().sd_load_model(in);
        return sd_cpu_backend(1); // one thread: spinning workers crawl on a machine shared with builds
    }();
    return b;
}

std::vector<float> run_numpy(const std::string &script, const std::vector<std::string> &args, const std::string &out_file) {
    std::vector<std::string> argv = {OBX_PYTHON, std::string(OBX_SOURCE_DIR) + "/tests/enginelib/" + script};
    argv.insert(argv.end(), args.begin(), args.end());
    const obxtest::RunResult r = obxtest::run(argv, "", 120);
    EXPECT_EQ(r.exit_code, 0) << "the numpy reference failed (is python3-numpy installed?): " << r.err;
    const std::string raw = obxtest::read_file(out_file);
    // The division drops a trailing partial value, and the caller has to check the number of
    // values itself.
    std::vector<float> v(raw.size() / sizeof(float));
    memcpy(v.data(), raw.data(), v.size() * sizeof(float));
    return v;
}

void write_image(const std::string &path, const std::vector<float> &x, int c, int h, int w) {
    // The three int32 sizes are the whole header, and the values follow directly in the machine's
    // byte order.
    const int32_t dims[3] = {c, h, w};
    obxtest::write_file(path, std::string((const char *)dims, sizeof dims) +
                                  std::string((const char *)x.data(), x.size() * sizeof(float)));
}

std::string edited_safetensors(const std::string &src, const std::string &out,
                               const std::function<void(nlohmann::json &)> &edit) {
    const std::string raw = obxtest::read_file(src);
    uint64_t n = 0;
    // A safetensors file is an 8-byte little-endian header length, the JSON header, then the
    // tensor data. Copying the length straight into an integer relies on a little-endian machine.
    memcpy(&n, raw.data(), 8);
    nlohmann::json h = nlohmann::json::parse(raw.substr(8, n));
    edit(h);
    const std::string json = h.dump();
    std::string file(8, '\0');
    // The edited header may have another length, so the prefix is written anew. Tensor offsets
    // count from the start of the data, so the bytes after the old header can be copied unchanged.
    const uint64_t len = json.size();
    memcpy(file.data(), &len, 8);
    obxtest::write_file(out, file + json + raw.substr(8 + n));
    return out;
}

} // namespace sdtest
