// image_bench [--threads N] [--steps N] [--rounds N] [--size PX] [--family sd1|sdxl] [--model FILE --merges FILE]
//             [--estimate PX,PX,...]
//
// Seconds per denoising step of the image engine at cfg 1 and cfg 7, the
// rest of a request (prompt encoding, VAE decoding, PNG), its measured
// memory estimate and the process's peak memory; then the ratio of the
// cfg 1 step to a bare ggml graph of the same UNet evaluated in the same run.
//
// The engine: the library loaded with dlopen as the program does, on an
// SD 1.x-shaped random-weight checkpoint of full size (obx-tinymodel --sd
// --size bench: about 1 B parameters, 2 GB at f16; with --family sdxl an
// SDXL-shaped one, --sdxl --size bench: about 3.5 B parameters, 7 GB;
// written to a temporary folder and removed afterwards), asked for PX x PX
// images of N steps with
// Euler (cfg 1: one UNet evaluation per step; cfg 7: one evaluation of a
// batch of two). The library reports the time of its sampling loop over its
// steps, which leaves out the prompt encoding and the decoding; the peak
// memory (VmHWM) is read before the bare graph loads its own copy.
//
// The bare graph (SD 1.x only): the same UNet read from the same file, its
// graph built and allocated once, then only computed, N times a round.
//
// With --estimate, nothing is generated: for each size, at cfg 1 and 7, the
// request's memory estimate (the engine's measured compute buffers) and the
// peak it predicts, the memory after loading plus the estimate.
//
// Rounds alternate the two, so a busy spell of the machine falls on both;
// each side keeps its best round. Ratio: bare seconds per evaluation /
// engine seconds per step; 1.0 means the engine adds nothing to the UNet's
// own work.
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
#include "image/sd_graph.h"
#include "image/unet.h"

namespace {

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

sd_generation_inputs request(int size, int steps, float cfg) {
    sd_generation_inputs g{};
    g.prompt = "a photo of a red cat sitting on the grass";
    g.negative_prompt = "blurry, dark";
    g.init_images = "";
    g.cfg_scale = cfg;
    g.sample_steps = steps;
    g.width = g.height = size;
    g.seed = 1;
    g.sample_method = "euler";
    g.clip_skip = -1;
    return g;
}

// Seconds per step of one request of `steps` steps, as the library timed
// them; `total` gets the request's wall seconds.
double engine_step_seconds(sd_generation_outputs (*gen)(sd_generation_inputs), float (*step_seconds)(), int size,
                           int steps, float cfg = 1.0f, double *total = nullptr) {
    const double t0 = now();
    if (gen(request(size, steps, cfg)).status != 1) {
        fprintf(stderr, "the engine could not make the image\n");
        exit(1);
    }
    if (total) *total = now() - t0;
    return step_seconds();
}

// The process's peak resident memory in MB (VmHWM), 0 when unknown.
double peak_mb() {
    FILE *f = fopen("/proc/self/status", "r");
    if (!f) return 0;
    char line[256];
    double kb = 0;
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "VmHWM: %lf kB", &kb) == 1) break;
    fclose(f);
    return kb / 1024.0;
}

// The UNet's graph, built and allocated once, then computed on demand.
struct BareUnet {
    ggml_backend_t backend = nullptr;
    Unet unet;
    ggml_context *ctx = nullptr;
    ggml_cgraph *graph = nullptr;
    ggml_gallocr_t alloc = nullptr;

    BareUnet(const std::string &model, int threads, int size) {
        std::string err;
        std::unique_ptr<Checkpoint> ck = Checkpoint::open(model, err);
        backend = sd_cpu_backend(threads);
        if (!ck || !backend || !unet.load(*ck, SdVersion::sd1, backend, err)) {
            fprintf(stderr, "the bare UNet: %s\n", err.c_str());
            exit(1);
        }
        const int lw = size / 8, tokens = 77;
        ggml_init_params ip = {ggml_tensor_overhead() * Unet::kMaxNodes +
                                   ggml_graph_overhead_custom(Unet::kMaxNodes, false),
                               nullptr, true};
        ctx = ggml_init(ip);
        ggml_tensor *x = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, lw, lw, 4, 1);
        ggml_tensor *t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1);
        ggml_tensor *c = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, unet.context_dim(), tokens);
        for (ggml_tensor *in : {x, t, c}) ggml_set_input(in);
        ggml_tensor *out = unet.build(ctx, x, t, c, nullptr);
        ggml_set_output(out);
        graph = ggml_new_graph_custom(ctx, Unet::kMaxNodes, false);
        ggml_build_forward_expand(graph, out);
        alloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend));
        if (!ggml_gallocr_alloc_graph(alloc, graph)) {
            fprintf(stderr, "the bare UNet graph does not fit in memory\n");
            exit(1);
        }
        std::vector<float> xv((size_t)lw * lw * 4, 0.5f), cv((size_t)unet.context_dim() * tokens, 0.1f);
        const float tv = 500.0f;
        ggml_backend_tensor_set(x, xv.data(), 0, xv.size() * sizeof(float));
        ggml_backend_tensor_set(t, &tv, 0, sizeof tv);
        ggml_backend_tensor_set(c, cv.data(), 0, cv.size() * sizeof(float));
    }
    ~BareUnet() {
        ggml_gallocr_free(alloc);
        ggml_free(ctx);
        ggml_backend_free(backend);
    }
    // Mean seconds of `n` evaluations.
    double seconds(int n) {
        const double t0 = now();
        for (int i = 0; i < n; i++)
            if (ggml_backend_graph_compute(backend, graph) != GGML_STATUS_SUCCESS) exit(1);
        return (now() - t0) / n;
    }
};

} // namespace

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    int threads = 2, steps = 4, rounds = 3, size = 512;
    std::string model, merges, family = "sd1", estimate_sizes;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--threads")) threads = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--steps")) steps = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--rounds")) rounds = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--size")) size = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--model")) model = argv[i + 1];
        else if (!strcmp(argv[i], "--merges")) merges = argv[i + 1];
        else if (!strcmp(argv[i], "--family")) family = argv[i + 1];
        else if (!strcmp(argv[i], "--estimate")) estimate_sizes = argv[i + 1];
        else {
            fprintf(stderr, "usage: image_bench [--threads N] [--steps N] [--rounds N] [--size PX] "
                            "[--family sd1|sdxl] [--model FILE --merges FILE] [--estimate PX,PX,...]\n");
            return 2;
        }
    }
    if (threads < 1 || steps < 1 || rounds < 1 || size < 64 || size % 64 || (family != "sd1" && family != "sdxl"))
        return 2;
    const bool xl = family == "sdxl";
    const std::string dir = getdirpath();
    char tmpl[] = "/tmp/obx-image-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string tmp = tmpl;
    if (model.empty()) {
        model = tmp + "/sd-bench.safetensors";
        merges = tmp + "/clip_merges.txt";
        printf("writing the bench checkpoint (%s size, random weights)...\n", xl ? "SDXL" : "SD 1.x");
        const std::string cmd = "'" + dir + "/obx-tinymodel' '" + model + (xl ? "' --sdxl" : "' --sd") +
                                " --size bench --merges '" + merges + "'";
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
    auto step_seconds = (float (*)())dlsym(lib, "sd_last_step_seconds");
    if (!load || !gen || !step_seconds) return 1;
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
    auto estimate = (int64_t(*)(sd_generation_inputs))dlsym(lib, "sd_memory_estimate");
    if (!estimate_sizes.empty() && estimate) {
        const double loaded = peak_mb();
        printf("after loading: peak memory %.0f MB\n", loaded);
        for (const char *p = estimate_sizes.c_str(); *p;) {
            const int px = atoi(p);
            for (const float cfg : {1.0f, 7.0f}) {
                const double mb = estimate(request(px, steps, cfg)) / 1048576.0;
                printf("%dx%d cfg %g: estimate %.0f MB, predicted peak %.0f MB\n", px, px, cfg, mb, loaded + mb);
            }
            while (*p && *p != ',') p++;
            if (*p) p++;
        }
        std::filesystem::remove_all(tmp);
        return 0;
    }
    printf("image_bench: %dx%d, %d threads, Euler, %d steps a request\n", size, size, threads, steps);
    printf("after loading: peak memory %.0f MB\n", peak_mb());
    for (const float cfg : {1.0f, 7.0f}) {
        double total = 0;
        const double step = engine_step_seconds(gen, step_seconds, size, steps, cfg, &total);
        printf("cfg %g: %.3f s per step, %.3f s for the rest of the request (prompt, VAE decode, PNG); "
               "estimate %.0f MB; peak memory so far %.0f MB\n",
               cfg, step, total - step * steps, estimate ? estimate(request(size, steps, cfg)) / 1048576.0 : -1.0,
               peak_mb());
    }
    if (xl) {
        std::filesystem::remove_all(tmp);
        return 0;
    }
    printf("against the bare graph: cfg 1, best of %d rounds\n", rounds);
    BareUnet bare(model, threads, size);
    double best_engine = 1e30, best_bare = 1e30;
    for (int r = 0; r < rounds; r++) {
        const double e = engine_step_seconds(gen, step_seconds, size, steps);
        const double b = bare.seconds(steps);
        printf("round %d: engine %.3f s per step, bare graph %.3f s per evaluation\n", r + 1, e, b);
        best_engine = std::min(best_engine, e);
        best_bare = std::min(best_bare, b);
    }
    printf("engine: %.3f s per step; bare ggml graph of the same UNet: %.3f s per evaluation\n", best_engine,
           best_bare);
    printf("ratio (bare / engine): %.3f\n", best_bare / best_engine);
    std::filesystem::remove_all(tmp);
    return 0;
}
