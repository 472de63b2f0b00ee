// The C functions the program binds. A thin shell: the state behind the
// polling calls is atomic or guarded, so they are safe while generate runs
// on another thread. Text handed back by pointer belongs to the library.
// Loads and jobs take the job lock; jobs also keep the abort flag's rule.
#include <climits>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "common/engine_state.h"
#include "common/tokens.h"
#include "embeddings/embeddings.h"
#include "engine/records.h"
#include "image/image_gen.h"
#include "rpc/rpc.h"
#include "speech/speech.h"
#include "text/generation.h"
#include "text/logprobs.h"
#include "text/model_load.h"
#include "text/stream_buffer.h"
#include "transcription/transcription.h"
#include "vision/vision.h"

OBX_DECLARE_ENGINE_FUNCTIONS()
OBX_ENGINE_TEST_FUNCTIONS(OBX_ENGINE_PROTOTYPE)

namespace {
// Results of the tokenizer calls, one per calling thread: several request
// threads may count tokens at once. Each is kept until that thread's next
// call, which replaces it: counting "" without specials leaves nothing kept.
thread_local std::vector<int32_t> tl_ids;
thread_local std::string tl_text;
thread_local std::string tl_pending;
// Upper bound on a detokenize request: more ids than any context holds.
constexpr int32_t kMaxDetokenize = 1 << 20;
// Callers run one job at a time; a second one that arrives anyway waits
// instead of sharing the context.
std::mutex job_mutex;

// The abort flag (stats.abort_requested) is raised only while a job that
// heeds it runs, and lowered when that job starts and when it ends, both
// under abort_mutex: an abort that finds no such job changes nothing, so it
// can never stop the job after it.
std::mutex abort_mutex;
bool abortable_job_running = false;

// One job call: holds the job lock for its whole length. An abortable job
// (text, image, speech, transcription) is one abort_generate can stop.
class Job {
  public:
    explicit Job(bool abortable) : lock_(job_mutex), abortable_(abortable) {
        if (abortable_) set_running(true);
    }
    ~Job() {
        if (abortable_) set_running(false);
    }
    Job(const Job &) = delete;
    Job &operator=(const Job &) = delete;

  private:
    static void set_running(bool running) {
        std::lock_guard<std::mutex> lock(abort_mutex);
        abortable_job_running = running;
        stats.abort_requested = false;
    }
    std::lock_guard<std::mutex> lock_;
    bool abortable_;
};
} // namespace

OBX_EXPORT bool set_rpc_servers(const char *list) {
    std::lock_guard<std::mutex> lock(job_mutex);
    return rpc_set_servers(list);
}

OBX_EXPORT bool load_model(load_model_inputs inputs) {
    std::lock_guard<std::mutex> lock(job_mutex);
    return load_text_model(inputs);
}

// What the projector of the last load takes (OBX_MEDIA_* bits).
OBX_EXPORT int32_t get_projector_media() {
    std::lock_guard<std::mutex> lock(job_mutex);
    return projector_media();
}

OBX_EXPORT generation_outputs generate(generation_inputs inputs) {
    Job job(true);
    return run_generation(inputs);
}

OBX_EXPORT const char *new_token(int32_t idx) { return stream_piece(idx); }
OBX_EXPORT int32_t get_stream_count() { return stream_count(); }
OBX_EXPORT bool has_finished() { return stream_finished(); }
OBX_EXPORT int32_t get_last_stop_reason() { return stream_stop_reason(); }

// True when it asked a running job to stop.
OBX_EXPORT bool abort_generate() {
    std::lock_guard<std::mutex> lock(abort_mutex);
    if (!abortable_job_running) return false;
    stats.abort_requested = true;
    return true;
}

OBX_EXPORT const char *get_pending_output() {
    tl_pending = stream_text();
    return tl_pending.c_str();
}

OBX_EXPORT int32_t get_last_token_count() { return stats.last_token_count; }
OBX_EXPORT int32_t get_last_seed() { return stats.last_seed; }
OBX_EXPORT int32_t get_last_draft_success() { return stats.draft_success; }
OBX_EXPORT int32_t get_last_draft_failed() { return stats.draft_failed; }
OBX_EXPORT int32_t get_total_gens() { return stats.total_gens; }
OBX_EXPORT int32_t get_total_img_gens() { return image_count(); }
OBX_EXPORT int32_t get_total_tts_gens() { return tts_total_gens(); }
OBX_EXPORT int32_t get_total_transcribe_gens() { return transcription_count(); }
OBX_EXPORT float get_last_eval_time() { return stats.eval_ms_per_token; }
OBX_EXPORT float get_last_process_time() { return stats.process_ms_per_token; }
// Prompt tokens the last generation really ran through the model (the rest
// came from the cache).
OBX_EXPORT int32_t get_last_processed_count() { return stats.last_processed_count; }

// The generation slots: this library holds one, slot 0, served by the plain calls.
OBX_EXPORT bool set_slot_count(int32_t n) { return n == 1; }
OBX_EXPORT int32_t get_slot_count() { return 1; }
OBX_EXPORT generation_outputs generate_in_slot(int32_t slot, generation_inputs inputs) {
    return slot == 0 ? generate(inputs) : generation_outputs{};
}
OBX_EXPORT const char *new_token_in_slot(int32_t slot, int32_t idx) { return slot == 0 ? new_token(idx) : ""; }
OBX_EXPORT int32_t get_stream_count_in_slot(int32_t slot) { return slot == 0 ? get_stream_count() : 0; }
OBX_EXPORT bool has_finished_in_slot(int32_t slot) { return slot != 0 || has_finished(); }
OBX_EXPORT const char *get_pending_output_in_slot(int32_t slot) { return slot == 0 ? get_pending_output() : ""; }
OBX_EXPORT bool abort_slot(int32_t slot) { return slot == 0 && abort_generate(); }
OBX_EXPORT slot_outcome get_slot_outcome(int32_t slot) {
    if (slot != 0) return {};
    return {stats.last_token_count, stats.last_seed,         stream_stop_reason(),      stats.draft_success,
            stats.draft_failed,     stats.last_processed_count, stats.eval_ms_per_token, stats.process_ms_per_token};
}
OBX_EXPORT last_logprobs_outputs last_logprobs_in_slot(int32_t slot) {
    return slot == 0 ? logprobs_get() : last_logprobs_outputs{};
}

OBX_EXPORT token_count_outputs token_count(const char *text, int addspecial) {
    token_count_outputs out{};
    std::vector<int32_t>().swap(tl_ids); // the capacity too: server threads live for ever
    if (stats.model_loaded && text) {
        const auto toks = tokenize_text(engine.vocab, text, addspecial != 0 && engine.add_bos);
        tl_ids.assign(toks.begin(), toks.end()); // exact size, not the tokenizer's estimate
    }
    out.count = (int32_t)tl_ids.size();
    out.ids = tl_ids.empty() ? nullptr : tl_ids.data();
    return out;
}

OBX_EXPORT const char *detokenize(token_count_outputs input) {
    tl_text.clear();
    if (stats.model_loaded && input.ids && input.count > 0 && input.count <= kMaxDetokenize)
        tl_text = detokenize_tokens(engine.vocab, std::vector<llama_token>(input.ids, input.ids + input.count));
    return tl_text.c_str();
}

OBX_EXPORT const char *get_chat_template() { return stats.model_loaded ? engine.chat_template.c_str() : ""; }

OBX_EXPORT last_logprobs_outputs last_logprobs() { return logprobs_get(); }

// ---- embeddings: a model of its own, under the same job lock ----

OBX_EXPORT bool embeddings_load_model(embeddings_load_model_inputs inputs) {
    std::lock_guard<std::mutex> lock(job_mutex);
    return load_embeddings(inputs);
}

OBX_EXPORT embeddings_generation_outputs embeddings_generate(embeddings_generation_inputs inputs) {
    Job job(false);
    return run_embeddings(inputs);
}

// ---- transcription: a whisper.cpp model, under the same job lock ----

OBX_EXPORT bool whisper_load_model(whisper_load_model_inputs inputs) {
    std::lock_guard<std::mutex> lock(job_mutex);
    return load_transcription(inputs);
}

OBX_EXPORT whisper_generation_outputs whisper_generate(whisper_generation_inputs inputs) {
    Job job(true);
    return run_transcription(inputs);
}

OBX_EXPORT const char *whisper_last_segments() {
    std::lock_guard<std::mutex> lock(job_mutex);
    return last_transcription_segments();
}

// ---- image generation: its own model, under the same job lock ----

OBX_EXPORT void sd_set_clip_merges(const char *path) {
    std::lock_guard<std::mutex> lock(job_mutex);
    set_clip_merges_file(path ? path : "");
}

OBX_EXPORT bool sd_load_model(sd_load_model_inputs inputs) {
    std::lock_guard<std::mutex> lock(job_mutex);
    return image_load(inputs);
}

OBX_EXPORT bool sd_clip_merges_missing() { return image_merges_missing(); }

OBX_EXPORT sd_generation_outputs sd_generate(sd_generation_inputs inputs) {
    Job job(true);
    return image_generate(inputs);
}

OBX_EXPORT int64_t sd_memory_estimate(sd_generation_inputs inputs) {
    std::lock_guard<std::mutex> lock(job_mutex);
    return image_memory_estimate(inputs);
}

OBX_EXPORT int32_t sd_get_progress(int32_t *steps) { return image_progress(steps); }
OBX_EXPORT const char *sd_last_error() { return image_last_error(); }
OBX_EXPORT float sd_last_step_seconds() { return image_step_seconds(); }

// ---- speech: two models of their own, under the same job lock ----

OBX_EXPORT bool tts_load_model(tts_load_model_inputs inputs) {
    std::lock_guard<std::mutex> lock(job_mutex);
    return load_tts(inputs);
}

OBX_EXPORT tts_generation_outputs tts_generate(tts_generation_inputs inputs) {
    Job job(true);
    return run_tts(inputs);
}


