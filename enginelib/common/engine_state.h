// The loaded text model and the state every generation shares. One model per
// process; one generation at a time (callers serialise), while other threads
// poll the stream buffer and the statistics.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "llama-cpp.h"

// The llama.cpp objects sit in llama.cpp's own owning pointers, declared so
// that destroying a TextEngine (members go in reverse order) frees each
// context before its model: the kept grammar, the draft context, the draft
// model, the context, the LoRA adapter, then the model. The thread pools
// are freed after that, by the load (see model_load.cpp).
struct TextEngine {
    llama_model_ptr model;
    llama_adapter_lora_ptr lora; // the record's LoRA adapter on ctx (null when none)
    llama_context_ptr ctx;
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
    llama_model_ptr draft_model;
    llama_context_ptr draft_ctx;
    int draft_amount = 0;
    std::vector<llama_token> draft_cache; // tokens in the draft context's cache, by position

    // Tokens whose keys and values sit in the cache, in order: text tokens
    // and image placeholders. A token's position is its index, except after
    // an image that advances the position by less than its length
    // (text/cache_positions.h keeps these two in step).
    std::vector<llama_token> cache_tokens;
    struct CachedImage {
        size_t start, length; // within cache_tokens
        llama_pos n_pos;      // how far it advances the position
    };
    std::vector<CachedImage> cache_images; // in cache order

    // Grammar kept between calls when a request asks for it.
    llama_sampler_ptr kept_grammar;
    std::string kept_grammar_text;
};

// Only the generating thread (and load) touch this. Never destroyed: a model
// is freed by the next load, never at the process's end, where the order of
// the libraries' teardown is not ours.
extern TextEngine &engine;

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
