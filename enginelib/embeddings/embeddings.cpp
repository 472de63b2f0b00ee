// The embeddings model: its load, and one pooled, normalised vector per input (see embeddings.h).
#include "embeddings/embeddings.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "common/backends.h"
#include "common/engine_log.h"
#include "common/tokens.h"
#include "common/worker_threads.h"
#include "llama-cpp.h"

namespace {

// Longest input the engine takes: the model's own training context, capped so
// that a model that claims a huge one does not take the machine's memory.
constexpr int kMaxEmbeddingsContext = 8192;

// The model is declared before its context: destroying the engine frees the
// context first.
struct EmbeddingsEngine {
    llama_model_ptr model;
    llama_context_ptr ctx;
    const llama_vocab *vocab = nullptr;
    int n_ctx = 0;
    int n_embd = 0;
};
// Never destroyed: a model is freed by the next load, not at the process's end.
EmbeddingsEngine &emb = *new EmbeddingsEngine;

// The vector or the reason of the last call; valid until the next one.
std::string last_data;

void free_embeddings() {
    // The old engine is destroyed at the end of this statement, context first.
    (void)std::exchange(emb, EmbeddingsEngine{});
}

llama_context_ptr make_context(enum llama_pooling_type pooling, int n_ctx, int threads) {
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx = (uint32_t)n_ctx;
    // A pooled vector needs the whole input in one micro-batch.
    cp.n_batch = cp.n_ubatch = (uint32_t)n_ctx;
    cp.n_seq_max = 1;
    cp.n_threads = cp.n_threads_batch = graph_threads(threads, llama_model_n_embd(emb.model.get()));
    cp.embeddings = true;
    cp.pooling_type = pooling;
    cp.flash_attn_type = LLAMA_FLASH_ATTN_TYPE_DISABLED;
    cp.no_perf = true;
    return llama_context_ptr(llama_init_from_model(emb.model.get(), cp));
}

embeddings_generation_outputs failure(const std::string &reason) {
    last_data = reason;
    return embeddings_generation_outputs{0, 0, last_data.c_str()};
}

} // namespace

bool load_embeddings(const embeddings_load_model_inputs &in) {
    engine_log_settings(in.quiet, in.debugmode);
    init_backends();
    free_embeddings();
    if (!in.model_filename || !*in.model_filename) {
        engine_log(LogLevel::notice, "Error: no embeddings model file was given.\n");
        return false;
    }
    llama_model_params mp = llama_model_default_params();
    mp.n_gpu_layers = 0; // CPU only, whatever the record asks
    emb.model.reset(llama_model_load_from_file(in.model_filename, mp));
    if (!emb.model) {
        engine_log(LogLevel::notice, "Error: failed to load the embeddings model %s\n", in.model_filename);
        return false;
    }
    emb.vocab = llama_model_get_vocab(emb.model.get());
    emb.n_embd = llama_model_n_embd_out(emb.model.get());
    const int n_ctx = std::clamp(llama_model_n_ctx_train(emb.model.get()), 16, kMaxEmbeddingsContext);
    const int threads = in.threads > 0 ? in.threads : 4;
    // Pooling as the model says; a model that says none (a plain text model)
    // is averaged over its tokens.
    emb.ctx = make_context(LLAMA_POOLING_TYPE_UNSPECIFIED, n_ctx, threads);
    if (emb.ctx && llama_pooling_type(emb.ctx.get()) == LLAMA_POOLING_TYPE_NONE) {
        emb.ctx.reset(); // before the next one is made
        emb.ctx = make_context(LLAMA_POOLING_TYPE_MEAN, n_ctx, threads);
    }
    if (!emb.ctx) {
        engine_log(LogLevel::notice, "Error: failed to create a context for the embeddings model %s\n", in.model_filename);
        free_embeddings();
        return false;
    }
    emb.n_ctx = (int)llama_n_ctx(emb.ctx.get());
    engine_log(LogLevel::info, "Loaded embeddings model %s: %d dimensions, context %d.\n", in.model_filename, emb.n_embd,
               emb.n_ctx);
    return true;
}

embeddings_generation_outputs run_embeddings(const embeddings_generation_inputs &in) {
    if (!emb.ctx) return failure("no embeddings model is loaded");
    const std::string text = in.prompt ? in.prompt : "";
    // The model's own rules: its start and end tokens, no special-token markup in the text.
    std::vector<llama_token> toks = tokenize_text(emb.vocab, text, true, false);
    if (toks.empty()) return failure("the input has no tokens");
    if ((int)toks.size() > emb.n_ctx) {
        if (!in.truncate)
            return failure("the input has " + std::to_string(toks.size()) + " tokens, more than the context of " +
                           std::to_string(emb.n_ctx) + "; send truncate true to cut it");
        // Keep the front; a closing token the model adds stays last.
        const llama_token last = toks.back();
        const bool closes = llama_vocab_get_add_eos(emb.vocab) || llama_vocab_get_add_sep(emb.vocab);
        toks.resize((size_t)emb.n_ctx);
        if (closes) toks.back() = last;
    }
    llama_memory_clear(llama_get_memory(emb.ctx.get()), true);
    llama_batch batch = llama_batch_init((int32_t)toks.size(), 0, 1);
    for (size_t i = 0; i < toks.size(); i++) {
        batch.token[i] = toks[i];
        batch.pos[i] = (llama_pos)i;
        batch.n_seq_id[i] = 1;
        batch.seq_id[i][0] = 0;
        batch.logits[i] = 1;
    }
    batch.n_tokens = (int32_t)toks.size();
    const int rc = llama_decode(emb.ctx.get(), batch);
    llama_batch_free(batch);
    if (rc != 0) return failure("the input could not be processed (decode error " + std::to_string(rc) + ")");
    const float *v = llama_get_embeddings_seq(emb.ctx.get(), 0);
    if (!v) return failure("the model gave no pooled vector");

    double norm = 0;
    for (int i = 0; i < emb.n_embd; i++) norm += (double)v[i] * v[i];
    norm = std::sqrt(norm);
    std::string out(1, '[');
    char buf[32];
    for (int i = 0; i < emb.n_embd; i++) {
        double x = norm > 0 ? v[i] / norm : 0.0;
        if (!std::isfinite(x)) x = 0.0;
        snprintf(buf, sizeof buf, "%s%.9g", i ? "," : "", x);
        out += buf;
    }
    out += ']';
    last_data = std::move(out);
    return embeddings_generation_outputs{1, (int32_t)toks.size(), last_data.c_str()};
}
