// The loaded text model and the state every generation shares. One model per
// process; one generation at a time (callers serialise), while other threads
// poll the stream buffer and the statistics.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "llama.h"

struct TextEngine {
    llama_model *model = nullptr;
    llama_context *ctx = nullptr;
    ggml_threadpool *pool = nullptr;       // worker threads of the contexts (null: per decode)
    ggml_threadpool *pool_batch = nullptr; // for prompt batches, when their thread count differs
    const llama_vocab *vocab = nullptr;
    int n_ctx = 0;
    int n_batch = 512;
    bool add_bos = true;
    bool use_contextshift = true;
    bool use_fastforward = true;
    std::string chat_template;
    std::vector<llama_token> eog_tokens; // every end-of-generation token of the vocabulary

    // Draft model for speculative decoding (null when not loaded).
    llama_model *draft_model = nullptr;
    llama_context *draft_ctx = nullptr;
    int draft_amount = 0;
    std::vector<llama_token> draft_cache; // tokens in the draft context's cache, by position

    // Tokens whose keys and values sit in the cache, by position.
    std::vector<llama_token> cache_tokens;

    // Grammar kept between calls when a request asks for it.
    llama_sampler *kept_grammar = nullptr;
    std::string kept_grammar_text;
};

// Only the generating thread (and load) touch this.
extern TextEngine engine;

// Read from any thread.
struct EngineStats {
    std::atomic<int32_t> last_token_count{0};
    std::atomic<int32_t> last_processed_count{0};
    std::atomic<int32_t> last_seed{0};
    std::atomic<int32_t> draft_success{0};
    std::atomic<int32_t> draft_failed{0};
    std::atomic<int32_t> total_gens{0};
    std::atomic<float> process_ms_per_token{0};
    std::atomic<float> eval_ms_per_token{0};
    std::atomic<bool> abort_requested{false};
    std::atomic<bool> model_loaded{false};
};
extern EngineStats stats;
