// Text-to-speech real-time factor: the engine library's tts_generate on the
// fixture speech models (a paragraph, fixed voice and seed, best of the
// rounds after one warm-up that also makes the voice), and the bare model
// work for the same audio in the same run: as many single-token decodes of
// the speech-token model as the audio has frames (pauses between segments
// included) and decoder passes over them, in chunks of about a segment's
// length (kChunk) with the cache cleared between chunks, as ours does.
// Real-time factor = seconds of work per second of audio (below 1 is faster
// than real time); the ratio bare / ours tells what the rest of our pipeline
// (prompt, word guidance, sampling, inverse STFT, WAV) costs.
#include "tts_bench.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/program_paths.h"
#include "engine/records.h"
#include "llama.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Bytes of base64 text once decoded (the WAV's length is all we need).
size_t base64_bytes(const char *s) {
    size_t n = 0, pad = 0;
    for (const char *p = s; *p; p++) {
        if (*p == '=') pad++;
        else if (*p != '\n' && *p != '\r') n++;
    }
    return (n + pad) / 4 * 3 - pad;
}

const char *kText = "Once upon a time there was a bird in a tree by the river. It sang to the sun in the morning, "
                    "and to the moon at night. In 2024 the old stone house by the water had 3 windows and 12 doors.";

// Codes in one segment of a paragraph like kText, about.
constexpr int kChunk = 1024;

// The bare work: `codes` single-token decodes and decoder passes, chunk by chunk.
double bare_seconds(const std::string &ttc, const std::string &cts, int codes, int threads) {
    llama_model_params mp = llama_model_default_params();
    llama_model *tm = llama_model_load_from_file(ttc.c_str(), mp);
    llama_model *dm = llama_model_load_from_file(cts.c_str(), mp);
    if (!tm || !dm) return -1;
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx = 4096;
    cp.n_batch = cp.n_ubatch = 512;
    cp.n_threads = cp.n_threads_batch = threads;
    cp.flash_attn_type = LLAMA_FLASH_ATTN_TYPE_DISABLED;
    cp.no_perf = true;
    llama_context *tc = llama_init_from_model(tm, cp);
    cp.n_ctx = cp.n_batch = cp.n_ubatch = (uint32_t)kChunk;
    cp.embeddings = true;
    cp.pooling_type = LLAMA_POOLING_TYPE_NONE;
    llama_context *dc = llama_init_from_model(dm, cp);
    if (!tc || !dc) return -1;
    const llama_vocab *vocab = llama_model_get_vocab(tm);
    const int n_vocab = llama_vocab_n_tokens(vocab);
    llama_batch b = llama_batch_init(kChunk, 0, 1);
    const auto t0 = Clock::now();
    int rc = 0;
    for (int done = 0; done < codes && rc == 0; done += kChunk) {
        const int n = std::min(kChunk, codes - done);
        llama_memory_clear(llama_get_memory(tc), true);
        llama_token tok = 1;
        for (int i = 0; i < n && rc == 0; i++) {
            rc = llama_decode(tc, llama_batch_get_one(&tok, 1));
            const float *l = llama_get_logits_ith(tc, -1);
            tok = (llama_token)(std::max_element(l, l + n_vocab) - l); // the cheapest choice, no sampler
        }
        for (int i = 0; i < n; i++) {
            b.token[i] = (done + i) % 4096;
            b.pos[i] = i;
            b.n_seq_id[i] = 1;
            b.seq_id[i][0] = 0;
            b.logits[i] = 1;
        }
        b.n_tokens = n;
        if (rc == 0) rc = llama_decode(dc, b);
    }
    const double t = seconds_since(t0);
    llama_batch_free(b);
    llama_free(tc);
    llama_free(dc);
    llama_model_free(tm);
    llama_model_free(dm);
    return rc == 0 ? t : -1;
}

} // namespace

int tts_bench(int threads, int rounds) {
    const std::string dir = getdirpath();
    char tmpl[] = "/tmp/obx-speech-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string tmp = tmpl, ttc = tmp + "/outetts.gguf", cts = tmp + "/wavtokenizer.gguf";
    const std::string tool = "'" + dir + "/obx-tinymodel' ";
    if (system((tool + "'" + ttc + "' --outetts 0.2").c_str()) != 0 ||
        system((tool + "'" + cts + "' --wavtokenizer").c_str()) != 0) {
        fprintf(stderr, "cannot write the fixture speech models\n");
        return 1;
    }
    void *lib = dlopen((dir + "/ombrel_default.so").c_str(), RTLD_NOW);
    if (!lib) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
    }
    auto load = (bool (*)(tts_load_model_inputs))dlsym(lib, "tts_load_model");
    auto generate = (tts_generation_outputs(*)(tts_generation_inputs))dlsym(lib, "tts_generate");
    if (!load || !generate) return 1;
    tts_load_model_inputs li{};
    li.threads = threads;
    li.ttc_model_filename = ttc.c_str();
    li.cts_model_filename = cts.c_str();
    li.executable_path = li.vulkan_info = "";
    li.ttsmaxlen = 4096;
    li.quiet = true;
    if (!load(li)) {
        fprintf(stderr, "the engine library could not load the speech models\n");
        return 1;
    }
    const tts_generation_inputs gi{kText, 1, 1234, "", ""};
    auto t0 = Clock::now();
    tts_generation_outputs out = generate(gi);
    const double first = seconds_since(t0);
    if (out.status != 1) {
        fprintf(stderr, "tts_generate failed: %s\n", out.data);
        return 1;
    }
    const double audio = (double)(base64_bytes(out.data) - 44) / 2 / 24000;
    double best = 1e30;
    for (int r = 0; r < std::max(1, rounds); r++) {
        t0 = Clock::now();
        out = generate(gi);
        best = std::min(best, seconds_since(t0));
    }
    const int codes = (int)(audio * 24000 / 320 + 0.5);
    const double bare = bare_seconds(ttc, cts, codes, threads);
    printf("text to speech, fixture models, %d thread(s): %.2f s of audio (%d codes)\n", threads, audio, codes);
    printf("  first request (makes the voice): %.3f s, real-time factor %.3f\n", first, first / audio);
    printf("  ours (best of %d):               %.3f s, real-time factor %.3f\n", std::max(1, rounds), best, best / audio);
    printf("  bare model work:                 %.3f s, real-time factor %.3f\n", bare, bare / audio);
    printf("  ratio bare / ours:               %.3f\n", bare / best);
    std::string rm = "rm -rf '" + tmp + "'";
    return system(rm.c_str()) == 0 ? 0 : 1;
}
