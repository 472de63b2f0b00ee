// image_bench [--threads N] [--steps N] [--rounds N] [--size PX] [--model FILE --merges FILE]
//
// Seconds per denoising step of the image engine, and the ratio to a bare
// ggml graph of the same UNet evaluated in the same run.
//
// The engine: the library loaded with dlopen as the program does, on an
// SD 1.x-shaped random-weight checkpoint of full size (obx-tinymodel --sd
// --size bench: about 1 B parameters, 2 GB at f16, written to a temporary
// folder and removed afterwards), asked for PX x PX images with Euler at
// cfg 1 (one UNet evaluation per step). A step costs (time of 1 + N steps -
// time of 1 step) / N, which leaves out the prompt encoding and the decoding.
//
// The bare graph: the same UNet read from the same file, its graph built and
// allocated once, then only computed, again and again.
//
// Ratio: bare seconds per evaluation / engine seconds per step; 1.0 means the
// engine adds nothing to the UNet's own work.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/program_paths.h"
#include "engine/records.h"
#include "ggml-alloc.h"
#include "sd_graph.h"
#include "unet.h"

namespace {

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Best seconds of `rounds` requests of `steps` steps.
double request_seconds(sd_generation_outputs (*gen)(sd_generation_inputs), int size, int steps, int rounds) {
    double best = 1e30;
    for (int r = 0; r < rounds; r++) {
        sd_generation_inputs g{};
        g.prompt = "a photo of a red cat sitting on the grass";
        g.negative_prompt = g.init_images = "";
        g.cfg_scale = 1.0f;
        g.sample_steps = steps;
        g.width = g.height = size;
        g.seed = 1;
        g.sample_method = "euler";
        g.clip_skip = -1;
        const double t0 = now();
        const sd_generation_outputs out = gen(g);
        const double t = now() - t0;
        if (out.status != 1) {
            fprintf(stderr, "the engine could not make the image\n");
            exit(1);
        }
        best = std::min(best, t);
    }
    return best;
}

// Best seconds of one evaluation of the UNet's graph, built and allocated once.
double bare_seconds(const std::string &model, int threads, int size, int rounds) {
    std::string err;
    std::unique_ptr<Checkpoint> ck = Checkpoint::open(model, err);
    ggml_backend_t backend = sd_cpu_backend(threads);
    Unet unet;
    if (!ck || !backend || !unet.load(*ck, SdVersion::sd1, backend, err)) {
        fprintf(stderr, "the bare UNet: %s\n", err.c_str());
        exit(1);
    }
    const int lw = size / 8, tokens = 77;
    ggml_init_params ip = {ggml_tensor_overhead() * Unet::kMaxNodes + ggml_graph_overhead_custom(Unet::kMaxNodes, false),
                           nullptr, true};
    ggml_context *c = ggml_init(ip);
    ggml_tensor *x = ggml_new_tensor_4d(c, GGML_TYPE_F32, lw, lw, 4, 1);
    ggml_tensor *t = ggml_new_tensor_1d(c, GGML_TYPE_F32, 1);
    ggml_tensor *ctx = ggml_new_tensor_2d(c, GGML_TYPE_F32, unet.context_dim(), tokens);
    for (ggml_tensor *in : {x, t, ctx}) ggml_set_input(in);
    ggml_tensor *out = unet.build(c, x, t, ctx, nullptr);
    ggml_set_output(out);
    ggml_cgraph *gf = ggml_new_graph_custom(c, Unet::kMaxNodes, false);
    ggml_build_forward_expand(gf, out);
    ggml_gallocr_t alloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend));
    if (!ggml_gallocr_alloc_graph(alloc, gf)) {
        fprintf(stderr, "the bare UNet graph does not fit in memory\n");
        exit(1);
    }
    std::vector<float> xv((size_t)lw * lw * 4, 0.5f), cv((size_t)unet.context_dim() * tokens, 0.1f);
    const float tv = 500.0f;
    ggml_backend_tensor_set(x, xv.data(), 0, xv.size() * sizeof(float));
    ggml_backend_tensor_set(t, &tv, 0, sizeof tv);
    ggml_backend_tensor_set(ctx, cv.data(), 0, cv.size() * sizeof(float));
    double best = 1e30;
    for (int r = 0; r < rounds; r++) {
        const double t0 = now();
        if (ggml_backend_graph_compute(backend, gf) != GGML_STATUS_SUCCESS) exit(1);
        best = std::min(best, now() - t0);
    }
    ggml_gallocr_free(alloc);
    ggml_free(c);
    ggml_backend_free(backend);
    return best;
}

} // namespace

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    int threads = 2, steps = 2, rounds = 2, size = 512;
    std::string model, merges;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--threads")) threads = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--steps")) steps = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--rounds")) rounds = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--size")) size = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--model")) model = argv[i + 1];
        else if (!strcmp(argv[i], "--merges")) merges = argv[i + 1];
        else {
            fprintf(stderr, "usage: image_bench [--threads N] [--steps N] [--rounds N] [--size PX] "
                            "[--model FILE --merges FILE]\n");
            return 2;
        }
    }
    if (threads < 1 || steps < 1 || rounds < 1 || size < 64 || size % 64) return 2;
    const std::string dir = getdirpath();
    char tmpl[] = "/tmp/obx-image-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string tmp = tmpl;
    if (model.empty()) {
        model = tmp + "/sd-bench.safetensors";
        merges = tmp + "/clip_merges.txt";
        printf("writing the bench checkpoint (SD 1.x size, random weights)...\n");
        const std::string cmd = "'" + dir + "/obx-tinymodel' '" + model + "' --sd --size bench --merges '" + merges + "'";
        if (system(cmd.c_str()) != 0) {
            fprintf(stderr, "cannot write the bench checkpoint\n");
            return 1;
        }
    } else if (!merges.empty()) {
        std::filesystem::copy_file(merges, tmp + "/clip_merges.txt");
    }

    void *lib = dlopen((dir + "/ombrel_default.so").c_str(), RTLD_NOW);
    if (!lib) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
    }
    auto load = (bool (*)(sd_load_model_inputs))dlsym(lib, "sd_load_model");
    auto gen = (sd_generation_outputs(*)(sd_generation_inputs))dlsym(lib, "sd_generate");
    if (!load || !gen) return 1;
    sd_load_model_inputs li{};
    li.model_filename = model.c_str();
    li.executable_path = tmp.c_str(); // where the merges table is
    li.vulkan_info = li.t5xxl_filename = li.clipl_filename = li.clipg_filename = li.vae_filename = li.lora_filename = "";
    li.threads = threads;
    li.quiet = true;
    if (!load(li)) {
        fprintf(stderr, "the engine library could not load %s\n", model.c_str());
        return 1;
    }
    printf("image_bench: %dx%d, %d threads, Euler, cfg 1, best of %d\n", size, size, threads, rounds);
    const double one = request_seconds(gen, size, 1, rounds);
    const double many = request_seconds(gen, size, 1 + steps, rounds);
    const double engine_step = (many - one) / steps;
    printf("engine: a 1-step request %.2f s, a %d-step one %.2f s: %.3f s per step\n", one, 1 + steps, many,
           engine_step);
    const double bare = bare_seconds(model, threads, size, rounds);
    printf("bare ggml graph of the same UNet: %.3f s per evaluation\n", bare);
    printf("ratio (bare / engine): %.3f\n", bare / engine_step);
    std::filesystem::remove_all(tmp);
    return 0;
}
