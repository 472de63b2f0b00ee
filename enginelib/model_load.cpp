/*
 * Turns a load record into a ready text engine. Backends start once per process, the settings are
 * checked, then the model, its context and the optional LoRA adapter, draft model and projector
 * are built in that order into the global engine. Later steps use what earlier ones made, so a
 * failure after the model exists releases everything again. The log and abort callbacks handed to
 * llama.cpp read the shared stats and the RPC state while it works, and model_loaded turns true as
 * the last step.
 */
#include "model_load.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "engine_state.h"
#include "rpc.h"
#include "vision.h"
#include "ggml-backend.h"
#include "gguf.h"
#include "llama.h"

TextEngine engine;
EngineStats stats;

namespace {

std::atomic<int> log_level{0}; // debugmode: llama.cpp's own messages only in debug mode

void log_cb(ggml_log_level level, const char *text, void *) {
    // An abort makes the running decode fail on purpose: not worth a message.
    if (log_level.load() >= 1 || (level == GGML_LOG_LEVEL_ERROR && !stats.abort_requested && !rpc_worker_lost()))
        fputs(text, stderr);
}

struct Progress {
    // -1 differs from step 0, so the first call prints; after a failed load it also tells that
    // nothing was printed.
    int last = -1;
};

bool progress_cb(float p, void *ud) {
    auto *pr = (Progress *)ud;
    // Tenths of the load: 0.37 gives step 3, shown as 30%. Calls within the same tenth print
    // nothing.
    int step = (int)(p * 10.0f);
    if (step != pr->last) {
        pr->last = step;
        printf("\rLoading model: %3d%%", step * 10);
        if (step >= 10) printf("\n");
        fflush(stdout);
    }
    // Returning false would make llama.cpp cancel the load.
    return true;
}

// Returning true stops the running computation. A lost RPC worker counts as an abort, since its
// relay then answers with zeros and the results are worthless.
bool abort_cb(void *) { return stats.abort_requested.load() || rpc_worker_lost(); }

bool text_set(const char *s) { return s && *s; }

// load_text_model rejects values outside 0 to 2 first, so there the default case stands for 0.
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
    // no_alloc without a ggml context: tensor data is not loaded, so this stays cheap for a large
    // model.
    gguf_init_params gp = {true, nullptr};
    gguf_context *g = gguf_init_from_file(path, gp);
    if (!g) return {};
    std::string arch;
    int64_t k = gguf_find_key(g, "general.architecture");
    // The gguf getters assert on the stored type, so a key of the wrong type must be caught before
    // it is read.
    if (k >= 0 && gguf_get_kv_type(g, k) == GGUF_TYPE_STRING) arch = gguf_get_val_str(g, k);
    k = gguf_find_key(g, (arch + ".expert_count").c_str());
    if (k >= 0) {
        // Writers store the count in different integer types and each needs its own getter;
        // another type leaves 0, the same as no experts.
        switch (gguf_get_kv_type(g, k)) {
        case GGUF_TYPE_UINT32: experts = gguf_get_val_u32(g, k); break;
        case GGUF_TYPE_INT32: experts = gguf_get_val_i32(g, k); break;
        case GGUF_TYPE_UINT64: experts = (int64_t)gguf_get_val_u64(g, k); break;
        default: break;
        }
    }
    gguf_free(g);
    return arch;
}

// Contexts go before the models they were created from. A LoRA adapter needs no call here because
// llama.cpp frees it with its model.
void free_engine() {
    free_projector();
    if (engine.kept_grammar) llama_sampler_free(engine.kept_grammar);
    if (engine.draft_ctx) llama_free(engine.draft_ctx);
    if (engine.draft_model) llama_model_free(engine.draft_model);
    if (engine.ctx) llama_free(engine.ctx);
    if (engine.model) llama_model_free(engine.model);
    // Clears the freed pointers, so a further call, such as at the start of the next load, does
    // not free them twice.
    engine = TextEngine{};
}

} // namespace

std::string library_dir() {
    Dl_info info{};
    // Looks up which loaded object contains this very function, so the answer is the library's
    // path and not the executable's.
    if (dladdr((void *)&library_dir, &info) && info.dli_fname) {
        std::string p = info.dli_fname;
        size_t slash = p.rfind('/');
        // Keeps the slash: "/opt/app/libx.so" has its last one at 8, and the first 9 characters
        // are "/opt/app/".
        if (slash != std::string::npos) return p.substr(0, slash + 1);
    }
    return "./";
}

// Later calls do nothing, whatever verbose is. The log callback goes in before the backends load
// so that their messages are filtered too.
void init_backends(bool verbose) {
    static std::once_flag once;
    std::call_once(once, [verbose] {
        log_level = verbose ? 1 : 0;
        llama_log_set(log_cb, nullptr);
        // The prebuilt ggml only searches the executable's folder and the
        // working directory; our libraries sit beside this one.
        ggml_backend_load_all_from_path(library_dir().c_str());
        llama_backend_init();
    });
}

// The previous model is released before the new record is checked, so even a false return for a
// bad setting leaves no model loaded.
bool load_text_model(const load_model_inputs &in) {
    init_backends(in.debugmode >= 1);
    // Set again here because init_backends applies its argument on the first load alone.
    log_level = in.debugmode >= 1 ? 1 : 0;
    stats.model_loaded = false;
    free_engine();

    if (!text_set(in.model_filename)) {
        printf("Error: no model file was given.\n");
        return false;
    }
    if (ggml_backend_dev_count() == 0) {
        printf("Error: no compute backend could be loaded from %s\n", library_dir().c_str());
        return false;
    }
    // Workers have to be registered as devices before the model loads, or no layers could be
    // placed on them.
    if (text_set(in.rpc_servers) && !rpc_add_servers(in.rpc_servers)) return false;
    // Without flash attention llama.cpp keeps the V cache transposed, which block-quantized types
    // cannot store. The K cache has no such limit.
    if (in.quant_v != 0 && !in.flash_attention) {
        printf("Error: a quantized V cache needs flash attention; enable flashattention or use an f16 V cache.\n");
        return false;
    }
    // Without this check cache_type would quietly turn an unknown value into f16.
    if (in.quant_k < 0 || in.quant_k > 2 || in.quant_v < 0 || in.quant_v > 2) {
        printf("Error: unknown KV cache type (quant_k %d, quant_v %d); use 0 (f16), 1 (q8) or 2 (q4).\n",
               in.quant_k, in.quant_v);
        return false;
    }

    llama_model_params mp = llama_model_default_params();
    mp.n_gpu_layers = in.gpulayers;
    mp.load_mode = in.use_mmap ? (in.use_mlock ? LLAMA_LOAD_MODE_MMAP_MLOCK : LLAMA_LOAD_MODE_MMAP)
                               : (in.use_mlock ? LLAMA_LOAD_MODE_MLOCK : LLAMA_LOAD_MODE_NONE);
    if (in.use_rowsplit) mp.split_mode = LLAMA_SPLIT_MODE_ROW;
    // llama.cpp reads llama_max_devices() entries and the loop below writes OBX_TENSOR_SPLIT_MAX,
    // so the larger of the two keeps both in bounds. mp points into this vector, which must
    // outlive the load.
    std::vector<float> split(std::max<size_t>(llama_max_devices(), OBX_TENSOR_SPLIT_MAX), 0.0f);
    bool any_split = false;
    for (int i = 0; i < OBX_TENSOR_SPLIT_MAX; i++) {
        split[i] = in.tensor_split[i] > 0 ? in.tensor_split[i] : 0.0f;
        any_split |= split[i] > 0;
    }
    // Entries are proportions: 3 and 1 put three quarters on the first device. With none set the
    // pointer stays null and llama.cpp chooses the split.
    if (any_split) mp.tensor_split = split.data();
    if (in.cublas_info > 0) mp.main_gpu = in.cublas_info;

    std::vector<llama_model_kv_override> overrides;
    int64_t experts = 0;
    const std::string arch = in.moe_experts > 0 ? model_arch(in.model_filename, experts) : std::string();
    if (in.moe_experts > 0 && experts <= 0) {
        printf("Note: the model has no experts; the expert count %d is not used.\n", in.moe_experts);
    } else if (in.moe_experts > 0) {
        // With 8 experts in the file, asking for 12 fails, while 4 overrides the metadata value so
        // that 4 are used per token.
        if (in.moe_experts > experts) {
            printf("Error: the model has %lld experts; %d cannot be in use.\n", (long long)experts, in.moe_experts);
            return false;
        }
        llama_model_kv_override o{};
        o.tag = LLAMA_KV_OVERRIDE_TYPE_INT;
        snprintf(o.key, sizeof o.key, "%s.expert_used_count", arch.c_str());
        o.val_i64 = in.moe_experts;
        overrides.push_back(o);
        overrides.push_back(llama_model_kv_override{}); // the list ends with an empty key
        // Taken after both push_backs, since a growing vector may move its storage.
        mp.kv_overrides = overrides.data();
    }
    Progress progress;
    if (!in.quiet) {
        mp.progress_callback = progress_cb;
        mp.progress_callback_user_data = &progress;
    }

    engine.model = llama_model_load_from_file(in.model_filename, mp);
    if (!engine.model) {
        // Steps 0 to 9 leave the cursor on the progress line; step 10 has already ended it and -1
        // never began one.
        if (progress.last >= 0 && progress.last < 10) printf("\n");
        printf("Error: failed to load the model %s\n", in.model_filename);
        return false;
    }
    engine.vocab = llama_model_get_vocab(engine.model);

    llama_context_params cp = llama_context_default_params();
    // Without a requested length the model's training length is used; anything below 16 is raised
    // to 16.
    int n_ctx = in.max_context_length > 0 ? in.max_context_length : llama_model_n_ctx_train(engine.model);
    cp.n_ctx = (uint32_t)std::max(n_ctx, 16);
    int batch = in.blasbatchsize;
    if (batch < 0) batch = 16; // batching disabled: the smallest batch that still works
    else if (batch == 0) batch = 512;
    // So -1 becomes 16, 0 becomes 512 and 8192 is cut to 4096.
    batch = std::clamp(batch, 1, 4096);
    cp.n_batch = cp.n_ubatch = (uint32_t)batch;
    cp.n_seq_max = 1;
    int threads = in.threads > 0 ? in.threads : 4;
    cp.n_threads = threads;
    // Prompt batches may use their own thread count; otherwise they share the one for generation.
    cp.n_threads_batch = in.blasthreads > 0 ? in.blasthreads : threads;
    if (in.rope_freq_scale > 0) {
        cp.rope_freq_scale = in.rope_freq_scale;
        // A base of 0 makes llama.cpp take the model's own value.
        cp.rope_freq_base = in.rope_freq_base > 0 ? in.rope_freq_base : 0.0f;
    }
    cp.flash_attn_type = in.flash_attention ? LLAMA_FLASH_ATTN_TYPE_ENABLED : LLAMA_FLASH_ATTN_TYPE_DISABLED;
    cp.type_k = cache_type(in.quant_k);
    cp.type_v = cache_type(in.quant_v);
    cp.abort_callback = abort_cb;
    cp.no_perf = true;
    engine.ctx = llama_init_from_model(engine.model, cp);
    if (!engine.ctx) {
        printf("Error: failed to create a context of %d tokens for this model (check the context size, "
               "KV cache types and flash attention).\n", (int)cp.n_ctx);
        free_engine();
        return false;
    }
    // Read back because llama.cpp may settle on other sizes than those asked for.
    engine.n_ctx = (int)llama_n_ctx(engine.ctx);
    engine.n_batch = (int)llama_n_batch(engine.ctx);

    if (text_set(in.lora_filename)) {
        if (text_set(in.lora_base))
            printf("Note: the LoRA base %s is not needed by this engine and is not loaded.\n", in.lora_base);
        llama_adapter_lora *lora = llama_adapter_lora_init(engine.model, in.lora_filename);
        if (!lora) {
            printf("Error: failed to load the LoRA adapter %s\n", in.lora_filename);
            free_engine();
            return false;
        }
        float scale = 1.0f;
        if (llama_set_adapters_lora(engine.ctx, &lora, 1, &scale) != 0) {
            printf("Error: the LoRA adapter %s does not fit this model.\n", in.lora_filename);
            free_engine();
            return false;
        }
    }

    if (text_set(in.draftmodel_filename)) {
        // Starts from the main model's settings, so load mode and split mode carry over; what
        // belongs to the main model alone is replaced below.
        llama_model_params dp = mp;
        dp.n_gpu_layers = in.draft_gpulayers;
        // The expert override names the main model's architecture and count, so it must not reach
        // the draft model.
        dp.kv_overrides = nullptr;
        dp.progress_callback = nullptr;
        std::vector<float> dsplit(split.size(), 0.0f);
        bool any_dsplit = false;
        for (int i = 0; i < OBX_TENSOR_SPLIT_MAX; i++) {
            dsplit[i] = in.draft_gpusplit[i] > 0 ? in.draft_gpusplit[i] : 0.0f;
            any_dsplit |= dsplit[i] > 0;
        }
        // Must be set even when empty, or the copied pointer would apply the main model's split.
        dp.tensor_split = any_dsplit ? dsplit.data() : nullptr;
        engine.draft_model = llama_model_load_from_file(in.draftmodel_filename, dp);
        if (!engine.draft_model) {
            printf("Error: failed to load the draft model %s\n", in.draftmodel_filename);
            free_engine();
            return false;
        }
        const llama_vocab *dv = llama_model_get_vocab(engine.draft_model);
        // Speculative decoding passes token ids between the two models, so an id has to mean the
        // same in both. Token count, BOS and EOS are compared.
        if (llama_vocab_n_tokens(dv) != llama_vocab_n_tokens(engine.vocab) ||
            llama_vocab_bos(dv) != llama_vocab_bos(engine.vocab) || llama_vocab_eos(dv) != llama_vocab_eos(engine.vocab)) {
            printf("Error: the draft model %s does not share the main model's vocabulary.\n", in.draftmodel_filename);
            free_engine();
            return false;
        }
        // Context size, batch, threads and the abort callback carry over. The cache types are
        // reset together with flash attention, because a quantized V cache would not work without
        // it.
        llama_context_params dcp = cp;
        dcp.type_k = dcp.type_v = GGML_TYPE_F16;
        dcp.flash_attn_type = LLAMA_FLASH_ATTN_TYPE_DISABLED;
        engine.draft_ctx = llama_init_from_model(engine.draft_model, dcp);
        if (!engine.draft_ctx) {
            printf("Error: failed to create the draft model's context.\n");
            free_engine();
            return false;
        }
        // Zero or less means 8 tokens; 100 is cut to 32.
        engine.draft_amount = std::clamp(in.draft_amount > 0 ? in.draft_amount : 8, 1, 32);
    }

    // A vocabulary can have several end-of-generation tokens; scanning it once here saves later
    // scans.
    for (llama_token t = 0; t < llama_vocab_n_tokens(engine.vocab); t++)
        if (llama_vocab_is_eog(engine.vocab, t)) engine.eog_tokens.push_back(t);
    engine.add_bos = !in.no_bos_token && llama_vocab_get_add_bos(engine.vocab);
    // Some memory kinds, such as recurrent state, cannot move positions, so the request alone is
    // not enough.
    engine.use_contextshift = in.use_contextshift && llama_memory_can_shift(llama_get_memory(engine.ctx));
    engine.use_fastforward = in.use_fastforward;
    engine.quiet = in.quiet;
    engine.debugmode = in.debugmode;
    const char *tmpl = llama_model_chat_template(engine.model, nullptr);
    engine.chat_template = tmpl ? tmpl : "";
    // A projector that fails to load fails the whole load, and the text model is released with it.
    if (text_set(in.mmproj_filename) && !load_projector(in.mmproj_filename, in.visionmaxres, threads)) {
        free_engine();
        return false;
    }
    stats.model_loaded = true;
    if (!in.quiet)
        printf("Loaded %s: context %d, batch %d, %d threads.\n", in.model_filename, engine.n_ctx, engine.n_batch,
               threads);
    return true;
}
