// Loading the text model from a load record, step by step: checking the
// record, the model parameters (tensor split, expert count), the model, its
// context with its worker threads and its slots, the LoRA adapter and the
// draft model. What a step makes is held in llama.cpp's own smart pointers
// until the whole load has succeeded, so a failing step only says why and
// returns; then the engine takes it all.
#include "text/model_load.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "common/backends.h"
#include "common/engine_log.h"
#include "common/engine_state.h"
#include "common/worker_threads.h"
#include "rpc/rpc.h"
#include "text/batch_decode.h"
#include "text/slot_outputs.h"
#include "vision/vision.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml-cpu.h"
#include "gguf.h"
#include "llama-cpp.h"

namespace {

struct Progress {
    int last = -1;
};

bool progress_cb(float p, void *ud) {
    auto *pr = (Progress *)ud;
    int step = (int)(p * 10.0f);
    if (step != pr->last) {
        pr->last = step;
        engine_log(LogLevel::info, "\rLoading model: %3d%%", step * 10);
        if (step >= 10) engine_log(LogLevel::info, "\n");
    }
    return true;
}

// A decode stops when every slot in it asked to stop, or a worker is lost.
bool abort_cb(void *) { return decode_abort_requested() || rpc_worker_lost(); }
// The draft model works for the one slot of a context that speculates.
bool draft_abort_cb(void *) {
    if (!slot_outputs(0).abort) return rpc_worker_lost();
    stats.decode_stopping = true;
    return true;
}

ggml_type cache_type(int32_t q) {
    switch (q) {
    case 1: return GGML_TYPE_Q8_0;
    case 2: return GGML_TYPE_Q4_0;
    default: return GGML_TYPE_F16;
    }
}

// The architecture name of a GGUF file and its expert count (0 when it has
// no experts), read from the header alone.
std::string model_arch(const char *path, int64_t &experts) {
    experts = 0;
    gguf_init_params gp = {true, nullptr};
    gguf_context_ptr g(gguf_init_from_file(path, gp));
    if (!g) return {};
    std::string arch;
    int64_t k = gguf_find_key(g.get(), "general.architecture");
    if (k >= 0 && gguf_get_kv_type(g.get(), k) == GGUF_TYPE_STRING) arch = gguf_get_val_str(g.get(), k);
    k = gguf_find_key(g.get(), (arch + ".expert_count").c_str());
    if (k >= 0) {
        switch (gguf_get_kv_type(g.get(), k)) {
        case GGUF_TYPE_UINT32: experts = gguf_get_val_u32(g.get(), k); break;
        case GGUF_TYPE_INT32: experts = gguf_get_val_i32(g.get(), k); break;
        case GGUF_TYPE_UINT64: experts = (int64_t)gguf_get_val_u64(g.get(), k); break;
        default: break;
        }
    }
    return arch;
}

// The CPU backend's thread-pool calls, found through its registry (the
// backend is a library loaded at run time); null when there is none.
struct PoolCalls {
    decltype(ggml_threadpool_new) *make = nullptr;
    decltype(ggml_threadpool_free) *free = nullptr;
};

PoolCalls pool_calls() {
    PoolCalls c;
    ggml_backend_dev_t cpu = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
    if (!cpu) return c;
    ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(cpu);
    c.make = (decltype(c.make))ggml_backend_reg_get_proc_address(reg, "ggml_threadpool_new");
    c.free = (decltype(c.free))ggml_backend_reg_get_proc_address(reg, "ggml_threadpool_free");
    if (!c.make || !c.free) c = PoolCalls{};
    return c;
}

void free_pools(ggml_threadpool *pool, ggml_threadpool *pool_batch) {
    const PoolCalls c = pool_calls();
    if (c.free && pool) c.free(pool);
    if (c.free && pool_batch) c.free(pool_batch);
}

void free_engine() {
    free_projector();
    ggml_threadpool *pool = engine.pool, *pool_batch = engine.pool_batch;
    // The old engine is destroyed at the end of this statement: its members
    // in reverse order, so every context goes before its model.
    (void)std::exchange(engine, TextEngine{});
    stats.slot_count = 1;
    free_pools(pool, pool_batch); // after the contexts that used them
}

// Worker threads that live as long as the model. Without them every decode
// (each prompt batch and each generated token) starts and joins threads of
// its own. A separate pool for batches when their thread count differs; the
// generation pool then starts paused, as only one of the two runs at a time.
void attach_pools(const llama_context_params &cp, llama_context *ctx, llama_context *draft_ctx) {
    const PoolCalls c = pool_calls();
    if (!c.make) return;
    ggml_threadpool_params tp, tpb;
    ggml_threadpool_params_init(&tp, (int)cp.n_threads);
    ggml_threadpool_params_init(&tpb, (int)cp.n_threads_batch);
    if (!ggml_threadpool_params_match(&tp, &tpb)) {
        engine.pool_batch = c.make(&tpb);
        tp.paused = true;
    }
    engine.pool = c.make(&tp);
    if (!engine.pool) {
        free_pools(engine.pool, engine.pool_batch);
        engine.pool = engine.pool_batch = nullptr;
        return;
    }
    llama_attach_threadpool(ctx, engine.pool, engine.pool_batch);
    if (draft_ctx) llama_attach_threadpool(draft_ctx, engine.pool, engine.pool_batch);
}

// Flash attention: on when the record asks for it; otherwise llama.cpp turns
// it on where the device that runs the attention supports it.
// OBX_FLASH_ATTENTION=off keeps it off (to compare, or for a backend where it
// is slow).
llama_flash_attn_type flash_attention(const load_model_inputs &in) {
    if (in.flash_attention) return LLAMA_FLASH_ATTN_TYPE_ENABLED;
    const char *v = getenv("OBX_FLASH_ATTENTION");
    if (v && (!strcmp(v, "off") || !strcmp(v, "0"))) return LLAMA_FLASH_ATTN_TYPE_DISABLED;
    return LLAMA_FLASH_ATTN_TYPE_AUTO;
}

// Settings of the record that no load can work with; false after saying why.
bool check_record(const load_model_inputs &in) {
    if (!text_set(in.model_filename)) {
        engine_log(LogLevel::notice, "Error: no model file was given.\n");
        return false;
    }
    if (ggml_backend_dev_count() == 0) {
        engine_log(LogLevel::notice, "Error: no compute backend could be loaded from %s\n", library_dir().c_str());
        return false;
    }
    if (!rpc_add_servers()) return false;
    if (in.quant_v != 0 && !in.flash_attention) {
        engine_log(LogLevel::notice,
                   "Error: a quantized V cache needs flash attention; enable flashattention or use an f16 V cache.\n");
        return false;
    }
    if (in.quant_k < 0 || in.quant_k > 2 || in.quant_v < 0 || in.quant_v > 2) {
        engine_log(LogLevel::notice,
                   "Error: unknown KV cache type (quant_k %d, quant_v %d); use 0 (f16), 1 (q8) or 2 (q4).\n",
                   in.quant_k, in.quant_v);
        return false;
    }
    return true;
}

// Model parameters with the storage they point into (so never copied once set).
struct ModelSetup {
    llama_model_params params = llama_model_default_params();
    std::vector<float> split;
    std::vector<llama_model_kv_override> overrides;
    ModelSetup() = default;
    ModelSetup(const ModelSetup &) = delete;
    ModelSetup &operator=(const ModelSetup &) = delete;
};

// A per-device split of the layers from the record's proportions, or null
// when none is given; `split` holds the values.
float *tensor_split(const float (&given)[OBX_TENSOR_SPLIT_MAX], std::vector<float> &split) {
    split.assign(std::max<size_t>(llama_max_devices(), OBX_TENSOR_SPLIT_MAX), 0.0f);
    bool any = false;
    for (int i = 0; i < OBX_TENSOR_SPLIT_MAX; i++) {
        split[i] = given[i] > 0 ? given[i] : 0.0f;
        any |= split[i] > 0;
    }
    return any ? split.data() : nullptr;
}

// The expert count in use, when the record sets one; false after saying why.
bool set_experts(const load_model_inputs &in, ModelSetup &m) {
    if (in.moe_experts <= 0) return true;
    int64_t experts = 0;
    const std::string arch = model_arch(in.model_filename, experts);
    if (experts <= 0) {
        engine_log(LogLevel::notice, "Note: the model has no experts; the expert count %d is not used.\n",
                   in.moe_experts);
        return true;
    }
    if (in.moe_experts > experts) {
        engine_log(LogLevel::notice, "Error: the model has %lld experts; %d cannot be in use.\n", (long long)experts,
                   in.moe_experts);
        return false;
    }
    llama_model_kv_override o{};
    o.tag = LLAMA_KV_OVERRIDE_TYPE_INT;
    snprintf(o.key, sizeof o.key, "%s.expert_used_count", arch.c_str());
    o.val_i64 = in.moe_experts;
    m.overrides.push_back(o);
    m.overrides.push_back(llama_model_kv_override{}); // the list ends with an empty key
    m.params.kv_overrides = m.overrides.data();
    return true;
}

bool model_setup(const load_model_inputs &in, ModelSetup &m) {
    llama_model_params &mp = m.params;
    mp.n_gpu_layers = in.gpulayers;
    mp.load_mode = in.use_mmap ? (in.use_mlock ? LLAMA_LOAD_MODE_MMAP_MLOCK : LLAMA_LOAD_MODE_MMAP)
                               : (in.use_mlock ? LLAMA_LOAD_MODE_MLOCK : LLAMA_LOAD_MODE_NONE);
    if (in.use_rowsplit) mp.split_mode = LLAMA_SPLIT_MODE_ROW;
    if (float *split = tensor_split(in.tensor_split, m.split)) mp.tensor_split = split;
    if (in.cublas_info > 0) mp.main_gpu = in.cublas_info;
    return set_experts(in, m);
}

// The slots are the sequences of one context of n_slots times the context
// size asked, with a cache that is not unified: each sequence has cells of
// its own, so fast-forward and context shift edit one slot's cells
// (llama_memory_seq_rm / seq_add on its seq_id) without touching another's,
// and no slot can fill the cache the others need. One slot is the plain
// single-sequence context.
llama_context_params context_setup(const load_model_inputs &in, const llama_model *model, int n_slots) {
    llama_context_params cp = llama_context_default_params();
    int n_ctx = in.max_context_length > 0 ? in.max_context_length : llama_model_n_ctx_train(model);
    cp.n_ctx = (uint32_t)std::max(n_ctx, 16) * (uint32_t)n_slots;
    int batch = in.blasbatchsize;
    if (batch < 0) batch = 16; // batching disabled: the smallest batch that still works
    else if (batch == 0) batch = 512;
    batch = std::clamp(batch, 1, 4096);
    cp.n_batch = cp.n_ubatch = (uint32_t)batch;
    cp.n_seq_max = (uint32_t)n_slots;
    cp.kv_unified = false;
    const int threads = in.threads > 0 ? in.threads : 4;
    const int64_t width = llama_model_n_embd(model);
    cp.n_threads = graph_threads(threads, width);
    cp.n_threads_batch = graph_threads(in.blasthreads > 0 ? in.blasthreads : threads, width);
    if (in.rope_freq_scale > 0) {
        cp.rope_freq_scale = in.rope_freq_scale;
        cp.rope_freq_base = in.rope_freq_base > 0 ? in.rope_freq_base : 0.0f;
    }
    cp.flash_attn_type = flash_attention(in);
    cp.type_k = cache_type(in.quant_k);
    cp.type_v = cache_type(in.quant_v);
    cp.abort_callback = abort_cb;
    cp.no_perf = true;
    return cp;
}

// The record's LoRA adapter, when it names one, loaded into `lora` and set on
// the context; false after saying why.
bool attach_lora(const load_model_inputs &in, llama_model *model, llama_context *ctx, llama_adapter_lora_ptr &lora) {
    if (!text_set(in.lora_filename)) return true;
    if (text_set(in.lora_base))
        engine_log(LogLevel::notice, "Note: the LoRA base %s is not needed by this engine and is not loaded.\n",
                   in.lora_base);
    lora.reset(llama_adapter_lora_init(model, in.lora_filename));
    if (!lora) {
        engine_log(LogLevel::notice, "Error: failed to load the LoRA adapter %s\n", in.lora_filename);
        return false;
    }
    llama_adapter_lora *adapters[] = {lora.get()};
    float scale = 1.0f;
    if (llama_set_adapters_lora(ctx, adapters, 1, &scale) != 0) {
        engine_log(LogLevel::notice, "Error: the LoRA adapter %s does not fit this model.\n", in.lora_filename);
        return false;
    }
    return true;
}

struct Draft {
    llama_model_ptr model; // declared first: freed after its context
    llama_context_ptr ctx;
};

// The draft model the record names, with its own context; false after saying why.
bool load_draft(const load_model_inputs &in, const ModelSetup &m, const llama_context_params &cp,
                const llama_vocab *vocab, Draft &d) {
    llama_model_params dp = m.params;
    dp.n_gpu_layers = in.draft_gpulayers;
    dp.kv_overrides = nullptr;
    dp.progress_callback = nullptr;
    std::vector<float> dsplit;
    dp.tensor_split = tensor_split(in.draft_gpusplit, dsplit);
    d.model.reset(llama_model_load_from_file(in.draftmodel_filename, dp));
    if (!d.model) {
        engine_log(LogLevel::notice, "Error: failed to load the draft model %s\n", in.draftmodel_filename);
        return false;
    }
    const llama_vocab *dv = llama_model_get_vocab(d.model.get());
    if (llama_vocab_n_tokens(dv) != llama_vocab_n_tokens(vocab) || llama_vocab_bos(dv) != llama_vocab_bos(vocab) ||
        llama_vocab_eos(dv) != llama_vocab_eos(vocab)) {
        engine_log(LogLevel::notice, "Error: the draft model %s does not share the main model's vocabulary.\n",
                   in.draftmodel_filename);
        return false;
    }
    llama_context_params dcp = cp;
    dcp.type_k = dcp.type_v = GGML_TYPE_F16;
    dcp.flash_attn_type = LLAMA_FLASH_ATTN_TYPE_DISABLED;
    dcp.abort_callback = draft_abort_cb;
    d.ctx.reset(llama_init_from_model(d.model.get(), dcp));
    if (!d.ctx) {
        engine_log(LogLevel::notice, "Error: failed to create the draft model's context.\n");
        return false;
    }
    return true;
}

} // namespace

bool load_text_model(const load_model_inputs &in, int n_slots) {
    engine_log_settings(in.quiet, in.debugmode);
    init_backends();
    stats.model_loaded = false;
    free_engine();
    if (!check_record(in)) return false;

    ModelSetup m;
    if (!model_setup(in, m)) return false;
    Progress progress;
    if (!in.quiet) {
        m.params.progress_callback = progress_cb;
        m.params.progress_callback_user_data = &progress;
    }
    llama_model_ptr model(llama_model_load_from_file(in.model_filename, m.params));
    if (!model) {
        if (progress.last >= 0 && progress.last < 10) engine_log(LogLevel::notice, "\n");
        engine_log(LogLevel::notice, "Error: failed to load the model %s\n", in.model_filename);
        return false;
    }

    const llama_context_params cp = context_setup(in, model.get(), n_slots);
    llama_adapter_lora_ptr lora; // declared between the two: freed after the context, before the model
    llama_context_ptr ctx(llama_init_from_model(model.get(), cp));
    if (!ctx) {
        engine_log(LogLevel::notice,
                   "Error: failed to create a context of %d tokens for this model (check the context size, "
                   "KV cache types and flash attention).\n",
                   (int)cp.n_ctx);
        return false;
    }
    if (!attach_lora(in, model.get(), ctx.get(), lora)) return false;
    Draft draft;
    // Drafts are checked a slot at a time, outside the shared steps: several
    // slots generate without them.
    if (text_set(in.draftmodel_filename) && n_slots > 1)
        engine_log(LogLevel::notice, "Note: no speculative decoding with %d slots; the draft model %s is not loaded.\n",
                   n_slots, in.draftmodel_filename);
    else if (text_set(in.draftmodel_filename) && !load_draft(in, m, cp, llama_model_get_vocab(model.get()), draft))
        return false;

    // Every step succeeded: the engine owns the models and contexts from here.
    engine.model = std::move(model);
    engine.lora = std::move(lora);
    engine.ctx = std::move(ctx);
    engine.draft_model = std::move(draft.model);
    engine.draft_ctx = std::move(draft.ctx);
    attach_pools(cp, engine.ctx.get(), engine.draft_ctx.get());
    engine.vocab = llama_model_get_vocab(engine.model.get());
    engine.n_ctx = (int)llama_n_ctx_seq(engine.ctx.get());
    engine.n_batch = (int)llama_n_batch(engine.ctx.get());
    engine.slots.resize((size_t)n_slots);
    for (int s = 0; s < n_slots; s++) engine.slots[(size_t)s].seq = s;
    batch_reset(n_slots);
    if (engine.draft_model) engine.draft_amount = std::clamp(in.draft_amount > 0 ? in.draft_amount : 8, 1, 32);
    for (llama_token t = 0; t < llama_vocab_n_tokens(engine.vocab); t++)
        if (llama_vocab_is_eog(engine.vocab, t)) engine.eog_tokens.push_back(t);
    engine.add_bos = !in.no_bos_token && llama_vocab_get_add_bos(engine.vocab);
    engine.use_contextshift = in.use_contextshift && llama_memory_can_shift(llama_get_memory(engine.ctx.get()));
    if (in.use_contextshift && !engine.use_contextshift)
        engine_log(LogLevel::info, "Note: this model's cache cannot shift positions (M-RoPE, or a recurrent state); "
                                   "a full context is made room for by processing the kept text again.\n");
    engine.use_fastforward = in.use_fastforward;
    const char *tmpl = llama_model_chat_template(engine.model.get(), nullptr);
    engine.chat_template = tmpl ? tmpl : "";
    if (text_set(in.mmproj_filename) && !load_projector(in.mmproj_filename, in.visionmaxres, (int)cp.n_threads)) {
        free_engine();
        return false;
    }
    stats.slot_count = n_slots;
    stats.model_loaded = true;
    if (n_slots == 1)
        engine_log(LogLevel::info, "Loaded %s: context %d, batch %d, %d threads.\n", in.model_filename, engine.n_ctx,
                   engine.n_batch, (int)cp.n_threads);
    else
        engine_log(LogLevel::info, "Loaded %s: %d slots of context %d each, batch %d, %d threads.\n",
                   in.model_filename, n_slots, engine.n_ctx, engine.n_batch, (int)cp.n_threads);
    return true;
}
