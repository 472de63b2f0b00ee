// engine_bench [--threads N] [--prompt-tokens N] [--gen-tokens N] [--rounds N] [--slots N]
//
// Prompt processing and generation speed of the engine library's generate
// against a plain llama.cpp loop (same model, threads, batch and samplers),
// in the same run. Prints tokens per second for both and the two ratios.
// With --slots the library loads the model with that many generation slots
// (the context grows with them) and generates in slot 0 alone: one client's
// speed beside a load that could serve several.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/program_paths.h"
#include "engine/records.h"
#include "llama.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Speeds {
    double pp = 0, tg = 0; // tokens per second
};

const float kTopP = 0.95f, kTemp = 0.8f;
const int kTopK = 40;

// The plain loop: decode the prompt in batches, then sample and decode one
// token at a time with top-k, top-p, temperature and a seeded draw.
Speeds plain_run(llama_context *ctx, const llama_vocab *vocab, const std::vector<llama_token> &prompt, int n_gen,
                 int n_batch) {
    llama_memory_clear(llama_get_memory(ctx), true);
    const int n_vocab = llama_vocab_n_tokens(vocab);
    std::vector<llama_logit_bias> no_eog;
    for (llama_token t = 0; t < n_vocab; t++)
        if (llama_vocab_is_eog(vocab, t)) no_eog.push_back({t, -INFINITY});
    llama_sampler *chain = llama_sampler_chain_init(llama_sampler_chain_default_params());
    llama_sampler_chain_add(chain, llama_sampler_init_logit_bias(n_vocab, (int32_t)no_eog.size(), no_eog.data()));
    llama_sampler_chain_add(chain, llama_sampler_init_top_k(kTopK));
    llama_sampler_chain_add(chain, llama_sampler_init_top_p(kTopP, 1));
    llama_sampler_chain_add(chain, llama_sampler_init_temp(kTemp));
    llama_sampler_chain_add(chain, llama_sampler_init_dist(1234));

    const auto t0 = Clock::now();
    for (size_t done = 0; done < prompt.size();) {
        int n = (int)std::min<size_t>((size_t)n_batch, prompt.size() - done);
        if (llama_decode(ctx, llama_batch_get_one(const_cast<llama_token *>(prompt.data() + done), n)) != 0) {
            fprintf(stderr, "plain loop: decode failed\n");
            exit(1);
        }
        done += (size_t)n;
    }
    const auto t1 = Clock::now();
    std::string out;
    char piece[256];
    for (int i = 0; i < n_gen; i++) {
        llama_token tok = llama_sampler_sample(chain, ctx, -1);
        int n = llama_token_to_piece(vocab, tok, piece, sizeof piece, 0, false);
        if (n > 0) out.append(piece, (size_t)n);
        if (i + 1 < n_gen && llama_decode(ctx, llama_batch_get_one(&tok, 1)) != 0) {
            fprintf(stderr, "plain loop: decode failed\n");
            exit(1);
        }
    }
    const auto t2 = Clock::now();
    llama_sampler_free(chain);
    Speeds s;
    s.pp = prompt.size() / std::chrono::duration<double>(t1 - t0).count();
    s.tg = n_gen / std::chrono::duration<double>(t2 - t1).count();
    return s;
}

} // namespace

int main(int argc, char **argv) {
    int threads = 2, prompt_tokens = 256, gen_tokens = 64, rounds = 3, slots = 1;
    for (int i = 1; i + 1 < argc; i += 2) {
        const int v = atoi(argv[i + 1]);
        if (!strcmp(argv[i], "--threads")) threads = v;
        else if (!strcmp(argv[i], "--prompt-tokens")) prompt_tokens = v;
        else if (!strcmp(argv[i], "--gen-tokens")) gen_tokens = v;
        else if (!strcmp(argv[i], "--rounds")) rounds = v;
        else if (!strcmp(argv[i], "--slots")) slots = v;
    }
    const std::string dir = getdirpath();
    char tmpl[] = "/tmp/obx-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string model = std::string(tmpl) + "/bench.gguf";
    const std::string cmd = "'" + dir + "/obx-tinymodel' '" + model + "' --size bench";
    if (system(cmd.c_str()) != 0) {
        fprintf(stderr, "cannot write the bench model\n");
        return 1;
    }

    void *lib = dlopen((dir + "/ombrel_default.so").c_str(), RTLD_NOW);
    if (!lib) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
    }
    auto load_model = (bool (*)(load_model_inputs))dlsym(lib, "load_model");
    auto generate = (generation_outputs(*)(generation_inputs))dlsym(lib, "generate");
    auto process_time = (float (*)())dlsym(lib, "get_last_process_time");
    auto eval_time = (float (*)())dlsym(lib, "get_last_eval_time");
    auto token_count = (token_count_outputs(*)(const char *, int))dlsym(lib, "token_count");
    if (!load_model || !generate || !process_time || !eval_time || !token_count) return 1;
    auto set_slot_count = (bool (*)(int32_t))dlsym(lib, "set_slot_count");
    if (slots != 1 && (!set_slot_count || !set_slot_count(slots))) {
        fprintf(stderr, "the engine library cannot hold %d slots\n", slots);
        return 1;
    }

    const int n_ctx = 2048, n_batch = 512;
    load_model_inputs li{};
    li.threads = li.blasthreads = threads;
    li.max_context_length = n_ctx;
    li.blasbatchsize = n_batch;
    li.model_filename = model.c_str();
    li.executable_path = "";
    li.lora_filename = li.lora_base = li.draftmodel_filename = li.mmproj_filename = li.vulkan_info = "";
    li.use_mmap = true;
    li.use_contextshift = true;
    li.use_fastforward = false; // every round processes the whole prompt
    li.moe_experts = -1;
    li.quiet = true;
    if (!load_model(li)) {
        fprintf(stderr, "the engine library could not load %s\n", model.c_str());
        return 1;
    }

    // A prompt of the wanted length from the vocabulary's whole words.
    std::string prompt;
    const char *words[] = {"once", "upon", "a", "time", "there", "was", "a", "bird", "in", "the", "tree", "and",
                           "the", "river", "light", "is", "on", "the", "stone", "house"};
    for (int i = 0; token_count(prompt.c_str(), 1).count < prompt_tokens; i++) prompt += std::string(words[i % 20]) + " ";
    token_count_outputs tc = token_count(prompt.c_str(), 1);
    std::vector<llama_token> prompt_ids(tc.ids, tc.ids + tc.count);

    // The plain loop runs on its own copy of the model in the same process.
    llama_model_params mp = llama_model_default_params();
    llama_model *pm = llama_model_load_from_file(model.c_str(), mp);
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx = n_ctx;
    cp.n_batch = cp.n_ubatch = n_batch;
    cp.n_threads = cp.n_threads_batch = threads;
    cp.flash_attn_type = LLAMA_FLASH_ATTN_TYPE_DISABLED;
    cp.no_perf = true;
    llama_context *pctx = pm ? llama_init_from_model(pm, cp) : nullptr;
    if (!pctx) {
        fprintf(stderr, "plain loop: cannot load the model\n");
        return 1;
    }
    const llama_vocab *vocab = llama_model_get_vocab(pm);

    generation_inputs g{};
    g.seed = 1234;
    g.prompt = prompt.c_str();
    g.memory = "";
    g.max_context_length = n_ctx;
    g.max_length = gen_tokens;
    g.temperature = kTemp;
    g.top_k = kTopK;
    g.top_p = kTopP;
    g.typical_p = 1.0f;
    g.tfs = 1.0f;
    g.rep_pen = 1.0f;
    g.rep_pen_slope = 1.0f;
    g.allow_eos_token = false;
    g.grammar = "";

    // Alternate the two (and which goes first), best of each: the machine
    // may be busy with other work.
    Speeds ours_best, plain_best;
    auto ours_round = [&] {
        generation_outputs out = generate(g);
        if (out.status != 1 || out.completion_tokens != gen_tokens) {
            fprintf(stderr, "engine generate failed\n");
            exit(1);
        }
        ours_best.pp = std::max(ours_best.pp, 1000.0 / process_time());
        ours_best.tg = std::max(ours_best.tg, 1000.0 / eval_time());
    };
    auto plain_round = [&] {
        Speeds p = plain_run(pctx, vocab, prompt_ids, gen_tokens, n_batch);
        plain_best.pp = std::max(plain_best.pp, p.pp);
        plain_best.tg = std::max(plain_best.tg, p.tg);
    };
    for (int r = 0; r < rounds; r++) {
        if (r % 2 == 0) {
            ours_round();
            plain_round();
        } else {
            plain_round();
            ours_round();
        }
    }
    printf("engine_bench: %d slots, %d threads, %d prompt tokens, %d generated tokens, best of %d rounds\n", slots, threads,
           (int)prompt_ids.size(), gen_tokens, rounds);
    printf("prompt processing: ours %.1f tok/s, plain llama.cpp %.1f tok/s, ratio %.3f\n", ours_best.pp,
           plain_best.pp, ours_best.pp / plain_best.pp);
    printf("generation:        ours %.1f tok/s, plain llama.cpp %.1f tok/s, ratio %.3f\n", ours_best.tg,
           plain_best.tg, ours_best.tg / plain_best.tg);
    llama_free(pctx);
    llama_model_free(pm);
    unlink(model.c_str());
    rmdir(tmpl);
    return 0;
}
