// A scriptable stand-in for the engine library. It exports every function of
// the library contract, appends each record it receives as one JSON line to
// $OBX_TEST_ENGINE_LOG, and answers from the JSON script in
// $OBX_TEST_ENGINE_SCRIPT (read again on every call, so a test can change it):
//
// {"load_model": true, "load_model_prints": {"stderr": "detail\n", "stdout": "Error: why\n"},
//  "generate": {"pieces": ["Hel", "lo"], "delay_ms": 20, "start_delay_ms": 0, "status": 1, "stopreason": 1,
//               "prompt_tokens": 5, "completion_tokens": 2, "text": "optional override"},
//  "token_count": {"count": 3, "ids": [1, 2, 3]}, "detokenize": "text",
//  "chat_template": "...", "embeddings": {"status": 1, "count": 1, "data": "[0.6, 0.8]"},
//  "tts": {"status": 1, "data": "base64 WAV", "delay_ms": 0, "step_ms": 0, "steps": 10},
//  "whisper": {"status": 1, "data": "text", "segments": {"language", "duration_ms", "segments"}},
//  "sd_load_model": true, "sd_clip_merges_missing": false, "sd": {"status": 1, "delay_ms": 0, "step_ms": 0},
//  "projector_media": 1,
//  "sd_memory_estimate": 1048576,
//  "logprobs": [{"token": "a", "logprob": -0.1,
//  "alternatives": [["a", -0.1], ["b", -2.0]]}],
//  "set_slot_count": true, "generate_by_prompt": {"the prompt": {a "generate" entry for it}}}
//
// As in the real library, abort_generate stops only a generate, sd_generate
// or tts_generate that is running (and says whether there was one): an abort
// between jobs is forgotten.
//
// Generation slots: set_slot_count(n) before load_model gives the load n
// slots, each with its own stream, outcome and abort; the plain text calls
// are slot 0's. generate_in_slot logs its slot and how many slots were
// generating as it began ("generating", itself included); a media job that
// starts while any slot generates logs "media_while_generating".
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/base64.h"
#include "common/png.h"
#include "engine/records.h"

using json = nlohmann::ordered_json;

namespace {

std::mutex mu;
std::string chat_template_text, detok_text;
std::atomic<bool> abort_flag{false};
std::mutex abort_mu;
bool job_running = false; // a job abort_generate can stop
std::atomic<int> total_gens{0}, total_img_gens{0};

// One generation slot (slot 0 serves the plain text calls).
struct Slot {
    std::vector<std::string> pieces; // stream pieces of the running or last generation (under mu)
    std::string pending, last_text;  // (under mu)
    std::atomic<bool> finished{true};
    std::atomic<bool> generating{false};
    bool running = false; // a generation abort_slot can stop (under abort_mu)
    std::atomic<bool> abort{false};
    std::atomic<int> last_stop{OBX_STOP_NONE};
    slot_outcome outcome{}; // (under mu)
    json logprobs = json::array(); // its last generation's scripted logprobs (under mu)
};
Slot slots[64];
std::atomic<int> asked_slots{1}, slot_count{1};

int slots_generating() {
    int n = 0;
    for (int s = 0; s < slot_count; s++) n += slots[s].generating ? 1 : 0;
    return n;
}
std::atomic<int> sd_step{-1}, sd_steps{0}; // the running image's progress (-1: none)
std::vector<int32_t> token_ids;
std::vector<logprob_item> lp_items;
std::vector<std::string> lp_strings;
std::vector<std::vector<float>> lp_values;

json script() {
    const char *path = getenv("OBX_TEST_ENGINE_SCRIPT");
    if (!path) return json::object();
    std::ifstream f(path);
    json j = json::parse(f, nullptr, false);
    return j.is_discarded() ? json::object() : j;
}

void log_call(const json &entry) {
    const char *path = getenv("OBX_TEST_ENGINE_LOG");
    if (!path) return;
    std::lock_guard<std::mutex> lock(mu);
    std::ofstream f(path, std::ios::app);
    f << entry.dump() << "\n";
}

// Texts from the engine may hold any bytes; the log keeps invalid ones as \xNN.
json str(const char *s) {
    if (!s) return nullptr;
    json j = std::string(s);
    return json::parse(j.dump(-1, ' ', false, json::error_handler_t::replace));
}

// Script texts may carry raw bytes written as \xNN (JSON itself cannot).
std::string unescape_bytes(const std::string &s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x') {
            out += (char)std::stoi(s.substr(i + 2, 2), nullptr, 16);
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

template <typename T> json floats(const T *v, int n) {
    json a = json::array();
    for (int i = 0; i < n; i++) a.push_back(v[i]);
    return a;
}

json texts(const char *const *v, int n) {
    json a = json::array();
    for (int i = 0; i < n; i++) a.push_back(str(v[i]));
    return a;
}

// One job call: abortable from its start to its end.
struct Job {
    Job() { set(true); }
    ~Job() { set(false); }
    static void set(bool running) {
        std::lock_guard<std::mutex> lock(abort_mu);
        job_running = running;
        abort_flag = false;
    }
};

// One slot's generation: abortable by abort_slot from its start to its end.
struct SlotJob {
    Slot &slot;
    explicit SlotJob(Slot &s) : slot(s) { set(true); }
    ~SlotJob() { set(false); }
    void set(bool running) {
        std::lock_guard<std::mutex> lock(abort_mu);
        slot.running = running;
        slot.abort = false;
    }
};

// A media job's check of the contract: it never runs beside a generation.
void note_media_job(const char *name) {
    if (int n = slots_generating(); n > 0) log_call({{"call", "media_while_generating"}, {"job", name}, {"slots", n}});
}

// Sleeps `steps` steps of `step_ms`, calling each(step) after each; false when an abort ends it.
template <typename F> bool run_steps(int steps, int step_ms, F each) {
    for (int i = 0; step_ms > 0 && i < steps; i++) {
        if (abort_flag) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(step_ms));
        each(i + 1);
    }
    return !abort_flag;
}

} // namespace

OBX_DECLARE_ENGINE_FUNCTIONS()

OBX_EXPORT bool set_rpc_servers(const char *list) {
    log_call({{"call", "set_rpc_servers"}, {"list", str(list)}});
    return script().value("set_rpc_servers", true);
}

OBX_EXPORT bool load_model(load_model_inputs in) {
    log_call({{"call", "load_model"},
              {"threads", in.threads}, {"blasthreads", in.blasthreads}, {"max_context_length", in.max_context_length},
              {"low_vram", in.low_vram}, {"use_mmq", in.use_mmq}, {"use_rowsplit", in.use_rowsplit},
              {"executable_path", str(in.executable_path)}, {"model_filename", str(in.model_filename)},
              {"lora_filename", str(in.lora_filename)}, {"lora_base", str(in.lora_base)},
              {"draftmodel_filename", str(in.draftmodel_filename)}, {"draft_amount", in.draft_amount},
              {"draft_gpulayers", in.draft_gpulayers}, {"draft_gpusplit", floats(in.draft_gpusplit, OBX_TENSOR_SPLIT_MAX)},
              {"mmproj_filename", str(in.mmproj_filename)}, {"visionmaxres", in.visionmaxres},
              {"use_mmap", in.use_mmap}, {"use_mlock", in.use_mlock}, {"use_smartcontext", in.use_smartcontext},
              {"use_contextshift", in.use_contextshift}, {"use_fastforward", in.use_fastforward},
              {"clblast_info", in.clblast_info}, {"cublas_info", in.cublas_info}, {"vulkan_info", str(in.vulkan_info)},
              {"blasbatchsize", in.blasbatchsize}, {"forceversion", in.forceversion}, {"gpulayers", in.gpulayers},
              {"rope_freq_scale", in.rope_freq_scale}, {"rope_freq_base", in.rope_freq_base},
              {"moe_experts", in.moe_experts}, {"no_bos_token", in.no_bos_token}, {"flash_attention", in.flash_attention},
              {"tensor_split", floats(in.tensor_split, OBX_TENSOR_SPLIT_MAX)}, {"quant_k", in.quant_k},
              {"quant_v", in.quant_v}, {"quiet", in.quiet}, {"debugmode", in.debugmode}});
    json s = script();
    // What a real library prints about a load: the details on standard error, then its own line.
    if (s.contains("load_model_prints")) {
        const json &p = s["load_model_prints"];
        fputs(p.value("stderr", "").c_str(), stderr);
        fflush(stderr);
        fputs(p.value("stdout", "").c_str(), stdout);
        fflush(stdout);
    }
    if (!s.value("load_model", true)) return false;
    slot_count = asked_slots.load();
    return true;
}

namespace {

json generation_record(const char *call, const generation_inputs &in) {
    json bias = json::array();
    for (int i = 0; i < in.logit_biases_len; i++) bias.push_back({in.logit_biases[i].token_id, in.logit_biases[i].bias});
    return {{"call", call}, {"seed", in.seed}, {"prompt", str(in.prompt)}, {"memory", str(in.memory)},
            {"images", texts(in.images, OBX_IMAGES_MAX)}, {"max_context_length", in.max_context_length},
            {"max_length", in.max_length}, {"temperature", in.temperature}, {"top_k", in.top_k}, {"top_a", in.top_a},
            {"top_p", in.top_p}, {"min_p", in.min_p}, {"typical_p", in.typical_p}, {"tfs", in.tfs},
            {"nsigma", in.nsigma}, {"rep_pen", in.rep_pen}, {"rep_pen_range", in.rep_pen_range},
            {"rep_pen_slope", in.rep_pen_slope}, {"presence_penalty", in.presence_penalty},
            {"mirostat", in.mirostat}, {"mirostat_tau", in.mirostat_tau}, {"mirostat_eta", in.mirostat_eta},
            {"xtc_threshold", in.xtc_threshold}, {"xtc_probability", in.xtc_probability},
            {"sampler_order", floats(in.sampler_order, in.sampler_len)}, {"sampler_len", in.sampler_len},
            {"allow_eos_token", in.allow_eos_token}, {"bypass_eos_token", in.bypass_eos_token},
            {"render_special", in.render_special}, {"stream_sse", in.stream_sse}, {"grammar", str(in.grammar)},
            {"grammar_retain_state", in.grammar_retain_state}, {"dynatemp_range", in.dynatemp_range},
            {"dynatemp_exponent", in.dynatemp_exponent}, {"smoothing_factor", in.smoothing_factor},
            {"dry_multiplier", in.dry_multiplier}, {"dry_base", in.dry_base},
            {"dry_allowed_length", in.dry_allowed_length}, {"dry_penalty_last_n", in.dry_penalty_last_n},
            {"dry_sequence_breakers", texts(in.dry_sequence_breakers, in.dry_sequence_breakers_len)},
            {"stop_sequence", texts(in.stop_sequence, in.stop_sequence_len)}, {"logit_biases", bias},
            {"banned_tokens", texts(in.banned_tokens, in.banned_tokens_len)}};
}

// The script of a generation: its prompt's own entry, or the common one.
json generation_script(const generation_inputs &in) {
    json s = script();
    const std::string prompt = in.prompt ? in.prompt : "";
    if (s.contains("generate_by_prompt") && s["generate_by_prompt"].contains(prompt))
        return s["generate_by_prompt"][prompt];
    json g = s.value("generate", json::object());
    if (!g.contains("logprobs") && s.contains("logprobs")) g["logprobs"] = s["logprobs"];
    return g;
}

// Runs a scripted generation in one slot (the caller has claimed it).
generation_outputs run_generation(Slot &sl, const generation_inputs &in) {
    json g = generation_script(in);
    // A slow start: the previous generation's stream stays visible meanwhile.
    if (int wait = g.value("start_delay_ms", 0); wait > 0) std::this_thread::sleep_for(std::chrono::milliseconds(wait));
    {
        std::lock_guard<std::mutex> lock(mu);
        sl.pieces.clear();
        sl.pending.clear();
    }
    sl.finished = false;
    total_gens++;
    int delay = g.value("delay_ms", 0);
    bool aborted = false;
    int emitted = 0;
    for (auto &p : g.value("pieces", json::array())) {
        if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        if (abort_flag || sl.abort) { aborted = true; break; }
        std::lock_guard<std::mutex> lock(mu);
        sl.pieces.push_back(unescape_bytes(p.get<std::string>()));
        sl.pending += sl.pieces.back();
        emitted++;
    }
    generation_outputs out{};
    out.status = g.value("status", 1);
    out.stopreason = aborted ? OBX_STOP_LENGTH : g.value("stopreason", OBX_STOP_END);
    out.prompt_tokens = g.value("prompt_tokens", 3);
    out.completion_tokens = aborted ? emitted : g.value("completion_tokens", emitted);
    {
        std::lock_guard<std::mutex> lock(mu);
        sl.last_text = (!aborted && g.contains("text")) ? g["text"].get<std::string>() : sl.pending;
        out.text = sl.last_text.c_str();
        sl.outcome = {out.completion_tokens, in.seed, out.stopreason, 0, 0, out.prompt_tokens,
                      g.value("eval_time", 1.5f), 0.5f};
        sl.logprobs = g.value("logprobs", json::array());
    }
    sl.last_stop = out.stopreason;
    sl.finished = true;
    return out;
}

} // namespace

OBX_EXPORT generation_outputs generate(generation_inputs in) {
    log_call(generation_record("generate", in));
    Job job;
    SlotJob slot_job(slots[0]);
    slots[0].generating = true;
    generation_outputs out = run_generation(slots[0], in);
    slots[0].generating = false;
    return out;
}

OBX_EXPORT bool set_slot_count(int32_t n) {
    log_call({{"call", "set_slot_count"}, {"n", n}});
    if (n < 1 || n > 64 || !script().value("set_slot_count", true)) return false;
    asked_slots = n;
    return true;
}
OBX_EXPORT int32_t get_slot_count() { return slot_count; }

OBX_EXPORT generation_outputs generate_in_slot(int32_t s, generation_inputs in) {
    if (s < 0 || s >= slot_count || slots[s].generating.exchange(true)) {
        log_call({{"call", "generate_in_slot_refused"}, {"slot", s}});
        return {};
    }
    json record = generation_record("generate_in_slot", in);
    record["slot"] = s;
    record["generating"] = slots_generating();
    log_call(record);
    SlotJob slot_job(slots[s]);
    generation_outputs out = run_generation(slots[s], in);
    slots[s].generating = false;
    return out;
}

namespace {
bool in_range(int32_t s) { return s >= 0 && s < slot_count; }
} // namespace

OBX_EXPORT const char *new_token_in_slot(int32_t s, int32_t idx) {
    if (!in_range(s)) return "";
    std::lock_guard<std::mutex> lock(mu);
    const Slot &sl = slots[s];
    if (idx < 0 || idx >= (int32_t)sl.pieces.size()) return nullptr;
    return sl.pieces[idx].c_str(); // pieces only grow during a generation
}
OBX_EXPORT int32_t get_stream_count_in_slot(int32_t s) {
    if (!in_range(s)) return 0;
    std::lock_guard<std::mutex> lock(mu);
    return (int32_t)slots[s].pieces.size();
}
OBX_EXPORT bool has_finished_in_slot(int32_t s) { return !in_range(s) || slots[s].finished; }
OBX_EXPORT const char *get_pending_output_in_slot(int32_t s) {
    static thread_local std::string copy;
    std::lock_guard<std::mutex> lock(mu);
    copy = in_range(s) ? slots[s].pending : "";
    return copy.c_str();
}
OBX_EXPORT bool abort_slot(int32_t s) {
    log_call({{"call", "abort_slot"}, {"slot", s}});
    if (!in_range(s)) return false;
    std::lock_guard<std::mutex> lock(abort_mu);
    if (slots[s].running) slots[s].abort = true;
    return slots[s].running;
}
OBX_EXPORT slot_outcome get_slot_outcome(int32_t s) {
    std::lock_guard<std::mutex> lock(mu);
    return in_range(s) ? slots[s].outcome : slot_outcome{};
}

OBX_EXPORT const char *new_token(int32_t idx) { return new_token_in_slot(0, idx); }
OBX_EXPORT int32_t get_stream_count() { return get_stream_count_in_slot(0); }
OBX_EXPORT bool has_finished() { return slots[0].finished; }
OBX_EXPORT int32_t get_last_stop_reason() { return slots[0].last_stop; }
OBX_EXPORT bool abort_generate() {
    log_call({{"call", "abort_generate"}});
    std::lock_guard<std::mutex> lock(abort_mu);
    if (job_running) abort_flag = true;
    return job_running;
}
OBX_EXPORT const char *get_pending_output() { return get_pending_output_in_slot(0); }
OBX_EXPORT int32_t get_last_token_count() { return 0; }
OBX_EXPORT int32_t get_last_seed() { return 1234; }
OBX_EXPORT int32_t get_last_draft_success() { return 0; }
OBX_EXPORT int32_t get_last_draft_failed() { return 0; }
OBX_EXPORT int32_t get_total_gens() { return total_gens; }
OBX_EXPORT int32_t get_total_img_gens() { return total_img_gens; }
OBX_EXPORT int32_t get_total_tts_gens() { return 0; }
OBX_EXPORT int32_t get_total_transcribe_gens() { return 0; }
OBX_EXPORT float get_last_eval_time() { return 1.5f; }
OBX_EXPORT float get_last_process_time() { return 0.5f; }

OBX_EXPORT token_count_outputs token_count(const char *text, int addspecial) {
    log_call({{"call", "token_count"}, {"text", str(text)}, {"addspecial", addspecial}});
    json t = script().value("token_count", json::object());
    std::lock_guard<std::mutex> lock(mu);
    token_ids = t.value("ids", std::vector<int32_t>{});
    return {t.value("count", (int32_t)token_ids.size()), token_ids.data()};
}

OBX_EXPORT const char *detokenize(token_count_outputs in) {
    json ids = json::array();
    for (int i = 0; i < in.count; i++) ids.push_back(in.ids[i]);
    log_call({{"call", "detokenize"}, {"ids", ids}});
    std::lock_guard<std::mutex> lock(mu);
    detok_text = unescape_bytes(script().value("detokenize", std::string()));
    return detok_text.c_str();
}

OBX_EXPORT const char *get_chat_template() {
    std::lock_guard<std::mutex> lock(mu);
    chat_template_text = script().value("chat_template", std::string());
    return chat_template_text.c_str();
}

namespace {
// The logprobs record of a scripted list, kept until the next one.
last_logprobs_outputs logprobs_record(const json &lp) {
    lp_items.clear();
    lp_strings.clear();
    lp_values.clear();
    lp_strings.reserve(lp.size() * (OBX_LOGPROBS_MAX + 1));
    for (auto &e : lp) {
        logprob_item item{};
        lp_strings.push_back(e.value("token", ""));
        item.selected_token = lp_strings.back().c_str();
        item.selected_logprob = e.value("logprob", 0.0f);
        std::vector<float> values;
        for (auto &alt : e.value("alternatives", json::array())) {
            if (item.option_count >= OBX_LOGPROBS_MAX) break;
            lp_strings.push_back(alt[0].get<std::string>());
            item.tokens[item.option_count++] = lp_strings.back().c_str();
            values.push_back(alt[1].get<float>());
        }
        lp_values.push_back(values);
        lp_items.push_back(item);
    }
    for (size_t i = 0; i < lp_items.size(); i++) lp_items[i].logprobs = lp_values[i].data();
    return {(int32_t)lp_items.size(), lp_items.data()};
}
} // namespace

OBX_EXPORT last_logprobs_outputs last_logprobs() {
    json lp = script().value("logprobs", json::array());
    std::lock_guard<std::mutex> lock(mu);
    return logprobs_record(lp);
}
OBX_EXPORT last_logprobs_outputs last_logprobs_in_slot(int32_t s) {
    std::lock_guard<std::mutex> lock(mu);
    return logprobs_record(in_range(s) ? slots[s].logprobs : json::array());
}

OBX_EXPORT bool sd_load_model(sd_load_model_inputs in) {
    log_call({{"call", "sd_load_model"}, {"model_filename", str(in.model_filename)}, {"threads", in.threads},
              {"quant", in.quant}, {"taesd", in.taesd}, {"notile", in.notile}, {"t5xxl_filename", str(in.t5xxl_filename)},
              {"clipl_filename", str(in.clipl_filename)}, {"clipg_filename", str(in.clipg_filename)},
              {"vae_filename", str(in.vae_filename)}, {"lora_filename", str(in.lora_filename)},
              {"lora_multiplier", in.lora_multiplier}, {"executable_path", str(in.executable_path)}, {"quiet", in.quiet},
              {"debugmode", in.debugmode}});
    return script().value("sd_load_model", true);
}
OBX_EXPORT void sd_set_clip_merges(const char *path) {
    log_call({{"call", "sd_set_clip_merges"}, {"path", str(path)}});
}
// Script: "sd_clip_merges_missing": true says the last image load lacked a merges table.
OBX_EXPORT bool sd_clip_merges_missing() { return script().value("sd_clip_merges_missing", false); }
// Script: "sd_memory_estimate": the bytes an image request is said to need (-1 unscripted).
OBX_EXPORT int64_t sd_memory_estimate(sd_generation_inputs in) {
    log_call({{"call", "sd_memory_estimate"}, {"width", in.width}, {"height", in.height}, {"cfg_scale", in.cfg_scale}});
    return script().value("sd_memory_estimate", (int64_t)-1);
}
OBX_EXPORT bool whisper_load_model(whisper_load_model_inputs in) {
    log_call({{"call", "whisper_load_model"}, {"model_filename", str(in.model_filename)}});
    return script().value("whisper_load_model", true);
}
OBX_EXPORT bool tts_load_model(tts_load_model_inputs in) {
    log_call({{"call", "tts_load_model"}, {"threads", in.threads}, {"ttc_model_filename", str(in.ttc_model_filename)},
              {"cts_model_filename", str(in.cts_model_filename)}, {"gpulayers", in.gpulayers},
              {"flash_attention", in.flash_attention}, {"ttsmaxlen", in.ttsmaxlen}});
    return script().value("tts_load_model", true);
}
OBX_EXPORT bool embeddings_load_model(embeddings_load_model_inputs in) {
    log_call({{"call", "embeddings_load_model"}, {"threads", in.threads}, {"model_filename", str(in.model_filename)},
              {"gpulayers", in.gpulayers}, {"flash_attention", in.flash_attention}, {"quiet", in.quiet},
              {"debugmode", in.debugmode}});
    return script().value("embeddings_load_model", true);
}
OBX_EXPORT int32_t sd_get_progress(int32_t *steps) {
    const int step = sd_step;
    if (steps) *steps = step < 0 ? 0 : sd_steps.load();
    return step;
}
// Script: "sd": {"status": 1, "delay_ms": 0, "step_ms": 0}. A success is a
// real PNG of the record's width and height, its pixels made from the seed.
// With step_ms, the image first takes the record's sample_steps steps of that
// many milliseconds each, which sd_get_progress reports; an abort ends it
// between two (status 0, logged as "sd_stopped" with the steps done).
OBX_EXPORT sd_generation_outputs sd_generate(sd_generation_inputs in) {
    Job job;
    note_media_job("sd_generate");
    log_call({{"call", "sd_generate"}, {"prompt", str(in.prompt)}, {"negative_prompt", str(in.negative_prompt)},
              {"init_images", str(in.init_images)}, {"denoising_strength", in.denoising_strength},
              {"cfg_scale", in.cfg_scale}, {"sample_steps", in.sample_steps}, {"width", in.width},
              {"height", in.height}, {"seed", in.seed}, {"sample_method", str(in.sample_method)},
              {"clip_skip", in.clip_skip}});
    static std::string data;
    json s = script().value("sd", json::object());
    sd_steps = in.sample_steps;
    sd_step = 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(s.value("delay_ms", 0)));
    const bool done = run_steps(in.sample_steps, s.value("step_ms", 0), [](int step) { sd_step = step; });
    if (!done) log_call({{"call", "sd_stopped"}, {"after_step", sd_step.load()}, {"of", in.sample_steps}});
    sd_step = -1;
    if (!done || s.value("status", 1) != 1 || in.width < 1 || in.height < 1 || in.width > 4096 || in.height > 4096)
        return {0, ""};
    std::string rgba((size_t)in.width * in.height * 4, '\xff');
    for (size_t i = 0; i < rgba.size(); i++)
        if (i % 4 != 3) rgba[i] = (char)((i / 4 % 251 + (size_t)(uint32_t)in.seed * 37 + i % 4 * 80) & 0xff);
    data = base64_encode(encode_png(in.width, in.height, rgba));
    total_img_gens++;
    return {1, data.c_str()};
}
// Script: "whisper": {"status": 1, "data": "the text", "segments": {...}}, the
// segments being what whisper_last_segments answers afterwards ("{}" unscripted).
OBX_EXPORT whisper_generation_outputs whisper_generate(whisper_generation_inputs in) {
    note_media_job("whisper_generate");
    log_call({{"call", "whisper_generate"}, {"prompt", str(in.prompt)}, {"audio_data", str(in.audio_data)},
              {"suppress_non_speech", in.suppress_non_speech}, {"langcode", str(in.langcode)}});
    static std::string data;
    json w = script().value("whisper", json::object());
    data = w.value("data", std::string());
    return {w.value("status", 0), data.c_str()};
}
// Script: "projector_media": the OBX_MEDIA_* bits (0 unscripted).
OBX_EXPORT int32_t get_projector_media() { return script().value("projector_media", 0); }
OBX_EXPORT const char *whisper_last_segments() {
    log_call({{"call", "whisper_last_segments"}});
    static std::string data;
    data = script().value("whisper", json::object()).value("segments", json::object()).dump();
    return data.c_str();
}
// Script: "tts": {"status": 1, "data": "base64 WAV", "delay_ms": 0, "step_ms": 0,
// "steps": 10}: with step_ms, the speech takes that many steps, and an abort
// ends it between two (status 0, "stopped on request"; logged as "tts_stopped").
OBX_EXPORT tts_generation_outputs tts_generate(tts_generation_inputs in) {
    Job job;
    note_media_job("tts_generate");
    log_call({{"call", "tts_generate"}, {"prompt", str(in.prompt)}, {"speaker_seed", in.speaker_seed},
              {"audio_seed", in.audio_seed}, {"custom_speaker_text", str(in.custom_speaker_text)},
              {"custom_speaker_data", str(in.custom_speaker_data)}});
    static std::string data;
    json t = script().value("tts", json::object());
    std::this_thread::sleep_for(std::chrono::milliseconds(t.value("delay_ms", 0)));
    int done = 0;
    if (!run_steps(t.value("steps", 10), t.value("step_ms", 0), [&](int step) { done = step; })) {
        log_call({{"call", "tts_stopped"}, {"after_step", done}});
        data = "stopped on request";
        return {0, data.c_str()};
    }
    data = t.value("data", std::string());
    return {t.value("status", 0), data.c_str()};
}
// Script: "embeddings": {"status": 1, "count": 3, "data": "[0.6, 0.8]", "delay_ms": 0}.
OBX_EXPORT embeddings_generation_outputs embeddings_generate(embeddings_generation_inputs in) {
    note_media_job("embeddings_generate");
    log_call({{"call", "embeddings_generate"}, {"prompt", str(in.prompt)}, {"truncate", in.truncate}});
    static std::string data;
    json e = script().value("embeddings", json::object());
    std::this_thread::sleep_for(std::chrono::milliseconds(e.value("delay_ms", 0)));
    data = e.value("data", std::string("[0.6, 0.8]"));
    return {e.value("status", 1), e.value("count", 1), data.c_str()};
}
