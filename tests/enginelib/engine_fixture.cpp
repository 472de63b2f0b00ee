/*
 * Opens the engine library, looks up its functions by name and keeps the tiny model loaded for the
 * tests. The library is bound on the first call of engine_lib(), and the model file is written on
 * the first call of tiny_load(). ensure_loaded() compares a key of the load settings with that of
 * the last load and skips the work when they match. A test that loads by hand must therefore call
 * forget_load(), or a later match would leave the wrong model in force.
 */
#include "engine_fixture.h"

#include <dlfcn.h>

#include <cstring>
#include <stdexcept>

#include "support/test_support.h"

namespace {

// F is deduced from the slot, so the symbol is cast to exactly the type the table declares.
template <typename F> void bind(void *lib, F &slot, const char *name) {
    slot = reinterpret_cast<F>(dlsym(lib, name));
    if (!slot) throw std::runtime_error(std::string("missing export ") + name);
}

BoundEngine bind_all() {
    const std::string path = obxtest::bin_dir() + "/ombrel_default.so";
    // RTLD_NOW makes unresolved functions fail here rather than in the middle of a test. The
    // handle is never closed, so the pointers stay valid.
    void *lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) throw std::runtime_error(std::string("dlopen: ") + dlerror());
    BoundEngine e;
#define B(ret, name, params) bind(lib, e.name, #name);
    OBX_ENGINE_FUNCTIONS(B)
    OBX_ENGINE_OPTIONAL_FUNCTIONS(B) // our library has them all
    OBX_ENGINE_TEST_FUNCTIONS(B)
#undef B
    return e;
}

// Load records point into this string, so it is set once and not changed afterwards.
std::string model_path_store;
// Empty when no load is known to be in force.
std::string loaded_key;

} // namespace

const BoundEngine &engine_lib() {
    static BoundEngine e = bind_all();
    return e;
}

// A fresh tiny model per test process, so that it always matches the tool.
std::string tiny_model_file() {
    static obxtest::TempDir dir;
    static const std::string path = [] {
        const std::string p = dir.file("tiny.gguf");
        obxtest::RunResult r = obxtest::run({obxtest::bin_dir() + "/obx-tinymodel", p, "--size", "tiny"}, "", 120);
        if (r.exit_code != 0) throw std::runtime_error("obx-tinymodel failed: " + r.err);
        return p;
    }();
    return path;
}

load_model_inputs tiny_load(int ctx) {
    if (model_path_store.empty()) model_path_store = tiny_model_file();
    load_model_inputs in{};
    // One thread: the tiny model gains nothing from more, and spinning
    // workers crawl on a machine shared with builds.
    in.threads = 1;
    in.blasthreads = 1;
    in.max_context_length = ctx;
    in.executable_path = "";
    in.model_filename = model_path_store.c_str();
    in.lora_filename = "";
    in.lora_base = "";
    in.draftmodel_filename = "";
    in.mmproj_filename = "";
    in.vulkan_info = "";
    in.use_mmap = true;
    in.use_contextshift = true;
    in.use_fastforward = true;
    in.blasbatchsize = 512;
    in.moe_experts = -1;
    in.quiet = true;
    return in;
}

// Only the fields in this key trigger a reload. A test that varies another one, such as use_mmap
// or lora_filename, must call forget_load() first.
void ensure_loaded(const load_model_inputs &in, int slots) {
    const std::string key = std::to_string(in.max_context_length) + "/" + std::to_string(in.use_contextshift) + "/" +
                            std::to_string(in.use_fastforward) + "/" + in.model_filename + "/" +
                            in.draftmodel_filename + "/" + std::to_string(in.blasbatchsize) + "/" + in.mmproj_filename +
                            "/" + std::to_string(slots);
    if (key == loaded_key) return;
    // Cleared before the attempt, so that a failed load is tried again by the next caller.
    loaded_key.clear();
    const BoundEngine &e = engine_lib();
    ASSERT_TRUE(e.set_slot_count(slots));
    const bool loaded = e.load_model(in);
    // Reset before the result is checked, so that a failed load leaves the count at 1 as well.
    e.set_slot_count(1);
    ASSERT_TRUE(loaded);
    ASSERT_EQ(e.get_slot_count(), slots);
    loaded_key = key;
}

void forget_load() { loaded_key.clear(); }

// The record keeps the prompt pointer, so the caller's string must outlive each generate call.
generation_inputs greedy_request(const char *prompt, int max_length) {
    generation_inputs g{};
    g.seed = 1;
    g.prompt = prompt;
    g.memory = "";
    g.max_context_length = 1024;
    g.max_length = max_length;
    g.temperature = 0.0f;
    g.top_p = 1.0f;
    g.typical_p = 1.0f;
    g.tfs = 1.0f;
    g.rep_pen = 1.0f;
    g.rep_pen_range = 320;
    g.rep_pen_slope = 1.0f;
    g.allow_eos_token = false;
    g.grammar = "";
    g.dynatemp_exponent = 1.0f;
    g.dry_base = 1.75f;
    g.dry_allowed_length = 2;
    return g;
}

std::string pieces_joined(const BoundEngine &e) {
    std::string s;
    const int n = e.get_stream_count();
    for (int i = 0; i < n; i++) {
        const char *p = e.new_token(i);
        if (p) s += p;
    }
    return s;
}
