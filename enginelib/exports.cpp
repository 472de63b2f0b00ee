// The C functions the program binds. A thin shell: the state behind the
// polling calls is atomic or guarded, so they are safe while generations run
// on other threads. Text handed back by pointer belongs to the library.
// Loads and jobs take the job lock (text generations share it, one per
// slot); jobs also keep the abort flags' rule.
#include <atomic>
#include <climits>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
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
#include "text/slot_outputs.h"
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
// Text generations share the job lock, each in its own slot, and decode
// together; every other job and every load takes it alone, so it waits for
// running generations and they wait for it. A second call that arrives
// anyway waits instead of sharing the context.
std::shared_mutex job_mutex;

// The slots the next text load holds (set_slot_count).
std::atomic<int32_t> slots_wanted{1};

// An abort flag (stats.abort_requested for the image, speech and
// transcription jobs; each slot's own for text) is raised only while a job
// that heeds it runs, and lowered when that job starts and when it ends,
// both under abort_mutex: an abort that finds no such job changes nothing,
// so it can never stop the job after it.
std::mutex abort_mutex;
bool abortable_job_running = false;
bool slot_running[kMaxSlots] = {};

// One job call other than text: holds the job lock alone for its whole
// length. An abortable job (image, speech, transcription) is one
// abort_generate can stop.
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
    std::lock_guard<std::shared_mutex> lock_;
    bool abortable_;
};

bool slot_in_range(int32_t s) { return s >= 0 && s < stats.slot_count; }

// Marks slot s generating, with its abort flag down; false when it is out
// of range or already generating.
bool claim_slot(int32_t s) {
    std::lock_guard<std::mutex> lock(abort_mutex);
    if (!slot_in_range(s) || slot_running[s]) return false;
    slot_running[s] = true;
    slot_outputs(s).abort = false;
    return true;
}

void free_slot(int32_t s) {
    std::lock_guard<std::mutex> lock(abort_mutex);
    slot_running[s] = false;
    slot_outputs(s).abort = false;
}
} // namespace

OBX_EXPORT bool set_rpc_servers(const char *list) {
    std::lock_guard<std::shared_mutex> lock(job_mutex);
    return rpc_set_servers(list);
}

OBX_EXPORT bool load_model(load_model_inputs inputs) {
    std::lock_guard<std::shared_mutex> lock(job_mutex);
    return load_text_model(inputs, slots_wanted);
}

OBX_EXPORT bool set_slot_count(int32_t n) {
    if (n < 1 || n > kMaxSlots) return false;
    slots_wanted = n;
    return true;
}

OBX_EXPORT int32_t get_slot_count() { return stats.slot_count; }

// What the projector of the last load takes (OBX_MEDIA_* bits).
OBX_EXPORT int32_t get_projector_media() {
    std::lock_guard<std::shared_mutex> lock(job_mutex);
    return projector_media();
}

// A blocking generation in slot s: status 0 at once, with nothing changed,
// for a slot out of range or already generating.
OBX_EXPORT generation_outputs generate_in_slot(int32_t s, generation_inputs inputs) {
    generation_outputs out{};
    out.text = "";
    if (!claim_slot(s)) return out;
    {
        std::shared_lock<std::shared_mutex> lock(job_mutex);
        if (slot_in_range(s)) out = run_generation(s, inputs); // (a load may have come first)
    }
    free_slot(s);
    return out;
}

OBX_EXPORT generation_outputs generate(generation_inputs inputs) { return generate_in_slot(0, inputs); }

// The published results of slot s, and what an out-of-range slot reads.
OBX_EXPORT const char *new_token_in_slot(int32_t s, int32_t idx) {
    return slot_in_range(s) ? slot_outputs(s).stream.piece(idx) : "";
}
OBX_EXPORT int32_t get_stream_count_in_slot(int32_t s) { return slot_in_range(s) ? slot_outputs(s).stream.count() : 0; }
OBX_EXPORT bool has_finished_in_slot(int32_t s) { return slot_in_range(s) ? slot_outputs(s).stream.finished() : true; }
OBX_EXPORT const char *get_pending_output_in_slot(int32_t s) {
    tl_pending = slot_in_range(s) ? slot_outputs(s).stream.text() : std::string();
    return tl_pending.c_str();
}
OBX_EXPORT last_logprobs_outputs last_logprobs_in_slot(int32_t s) {
    return slot_in_range(s) ? slot_outputs(s).logprobs.get() : last_logprobs_outputs{};
}
OBX_EXPORT slot_outcome get_slot_outcome(int32_t s) {
    slot_outcome o{};
    if (!slot_in_range(s)) return o;
    const SlotOutputs &p = slot_outputs(s);
    o.token_count = p.token_count;
    o.seed = p.seed;
    o.stop_reason = p.stream.stop_reason();
    o.draft_success = p.draft_success;
    o.draft_failed = p.draft_failed;
    o.processed_count = p.processed_count;
    o.eval_time = p.eval_ms_per_token;
    o.process_time = p.process_ms_per_token;
    return o;
}

// True when it asked slot s's running generation to stop.
OBX_EXPORT bool abort_slot(int32_t s) {
    std::lock_guard<std::mutex> lock(abort_mutex);
    if (!slot_in_range(s) || !slot_running[s]) return false;
    slot_outputs(s).abort = true;
    return true;
}

OBX_EXPORT const char *new_token(int32_t idx) { return slot_outputs(0).stream.piece(idx); }
OBX_EXPORT int32_t get_stream_count() { return slot_outputs(0).stream.count(); }
OBX_EXPORT bool has_finished() { return slot_outputs(0).stream.finished(); }
OBX_EXPORT int32_t get_last_stop_reason() { return slot_outputs(0).stream.stop_reason(); }

// True when it asked a running job to stop: the image, speech or
// transcription job, or slot 0's generation.
OBX_EXPORT bool abort_generate() {
    {
        std::lock_guard<std::mutex> lock(abort_mutex);
        if (abortable_job_running) {
            stats.abort_requested = true;
            return true;
        }
    }
    return abort_slot(0);
}

OBX_EXPORT const char *get_pending_output() {
    tl_pending = slot_outputs(0).stream.text();
    return tl_pending.c_str();
}

OBX_EXPORT int32_t get_last_token_count() { return slot_outputs(0).token_count; }
OBX_EXPORT int32_t get_last_seed() { return slot_outputs(0).seed; }
OBX_EXPORT int32_t get_last_draft_success() { return slot_outputs(0).draft_success; }
OBX_EXPORT int32_t get_last_draft_failed() { return slot_outputs(0).draft_failed; }
OBX_EXPORT int32_t get_total_gens() { return stats.total_gens; }
OBX_EXPORT int32_t get_total_img_gens() { return image_count(); }
OBX_EXPORT int32_t get_total_tts_gens() { return tts_total_gens(); }
OBX_EXPORT int32_t get_total_transcribe_gens() { return transcription_count(); }
OBX_EXPORT float get_last_eval_time() { return slot_outputs(0).eval_ms_per_token; }
OBX_EXPORT float get_last_process_time() { return slot_outputs(0).process_ms_per_token; }
// Prompt tokens the last generation really ran through the model (the rest
// came from the cache).
OBX_EXPORT int32_t get_last_processed_count() { return slot_outputs(0).processed_count; }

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

OBX_EXPORT last_logprobs_outputs last_logprobs() { return slot_outputs(0).logprobs.get(); }

// ---- embeddings: a model of its own, under the same job lock ----

OBX_EXPORT bool embeddings_load_model(embeddings_load_model_inputs inputs) {
    std::lock_guard<std::shared_mutex> lock(job_mutex);
    return load_embeddings(inputs);
}

OBX_EXPORT embeddings_generation_outputs embeddings_generate(embeddings_generation_inputs inputs) {
    Job job(false);
    return run_embeddings(inputs);
}

// ---- transcription: a whisper.cpp model, under the same job lock ----

OBX_EXPORT bool whisper_load_model(whisper_load_model_inputs inputs) {
    std::lock_guard<std::shared_mutex> lock(job_mutex);
    return load_transcription(inputs);
}

OBX_EXPORT whisper_generation_outputs whisper_generate(whisper_generation_inputs inputs) {
    Job job(true);
    return run_transcription(inputs);
}

OBX_EXPORT const char *whisper_last_segments() {
    std::lock_guard<std::shared_mutex> lock(job_mutex);
    return last_transcription_segments();
}

// ---- image generation: its own model, under the same job lock ----

OBX_EXPORT void sd_set_clip_merges(const char *path) {
    std::lock_guard<std::shared_mutex> lock(job_mutex);
    set_clip_merges_file(path ? path : "");
}

OBX_EXPORT bool sd_load_model(sd_load_model_inputs inputs) {
    std::lock_guard<std::shared_mutex> lock(job_mutex);
    return image_load(inputs);
}

OBX_EXPORT bool sd_clip_merges_missing() { return image_merges_missing(); }

OBX_EXPORT sd_generation_outputs sd_generate(sd_generation_inputs inputs) {
    Job job(true);
    return image_generate(inputs);
}

OBX_EXPORT int64_t sd_memory_estimate(sd_generation_inputs inputs) {
    std::lock_guard<std::shared_mutex> lock(job_mutex);
    return image_memory_estimate(inputs);
}

OBX_EXPORT int32_t sd_get_progress(int32_t *steps) { return image_progress(steps); }
OBX_EXPORT const char *sd_last_error() { return image_last_error(); }
OBX_EXPORT float sd_last_step_seconds() { return image_step_seconds(); }

// ---- speech: two models of their own, under the same job lock ----

OBX_EXPORT bool tts_load_model(tts_load_model_inputs inputs) {
    std::lock_guard<std::shared_mutex> lock(job_mutex);
    return load_tts(inputs);
}

OBX_EXPORT tts_generation_outputs tts_generate(tts_generation_inputs inputs) {
    Job job(true);
    return run_tts(inputs);
}


