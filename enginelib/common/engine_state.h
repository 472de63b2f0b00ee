// The loaded text model and the state its generations share. One model per
// process, holding one or more slots (sequences of one context) that
// generate at once; other threads poll each slot's published results
// (text/slot_outputs.h) and the statistics.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "llama-cpp.h"

// What one slot holds in the context: the tokens whose keys and values sit
// in its sequence's cells, in order (text tokens and image placeholders), and
// the grammar a request asked to keep between calls. A token's position is
// its index, except after an image that advances the position by less than
// its length (text/cache_positions.h keeps these two in step). Only the
// slot's own generating thread (and load) touch it.
struct SlotMemory {
    llama_seq_id seq = 0;
    std::vector<llama_token> tokens;
    struct CachedImage {
        size_t start, length; // within tokens
        llama_pos n_pos;      // how far it advances the position
    };
    std::vector<CachedImage> images; // in cache order

    // Grammar kept between calls when a request asks for it.
    llama_sampler_ptr kept_grammar;
    std::string kept_grammar_text;
};

// The llama.cpp objects sit in llama.cpp's own owning pointers, declared so
// that destroying a TextEngine (members go in reverse order) frees each
// context before its model: the slots (with their kept grammars), the draft
// context, the draft model, the context, the LoRA adapter, then the model.
// The thread pools are freed after that, by the load (see model_load.cpp).
struct TextEngine {
    llama_model_ptr model;
    llama_adapter_lora_ptr lora; // the record's LoRA adapter on ctx (null when none)
    llama_context_ptr ctx;
    ggml_threadpool *pool = nullptr;       // worker threads of the contexts (null: per decode)
    ggml_threadpool *pool_batch = nullptr; // for prompt batches, when their thread count differs
    const llama_vocab *vocab = nullptr;
    int n_ctx = 0; // tokens one slot's sequence holds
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

    // One text slot per sequence of the context (slot s is seq_id s); each
    // keeps its own cache record and grammar (see SlotMemory).
    std::vector<SlotMemory> slots;
};

// Only generating threads (and load) touch this: the slots each their own
// SlotMemory, the rest read-only while they run. Never destroyed: a model
// is freed by the next load, never at the process's end, where the order of
// the libraries' teardown is not ours.
extern TextEngine &engine;

// Read from any thread.
struct EngineStats {
    std::atomic<int32_t> total_gens{0};
    std::atomic<bool> abort_requested{false}; // for the image, speech and transcription jobs
    std::atomic<bool> decode_stopping{false}; // a text decode is being cut short on request
    std::atomic<bool> model_loaded{false};
    std::atomic<int32_t> slot_count{1}; // slots of the loaded text model
};
extern EngineStats stats;
