/*
 * Answers the information routes in the shapes of several client APIs. Each handler takes a
 * snapshot of process-wide state, such as the settings, the model name, the engine handle, the
 * projector and the queue, and sends it as one reply; none of them takes the busy lock here. The
 * capability and performance objects are built by functions of their own, apart from their routes.
 * The Ollama show and ps routes also draw on facts of the model file that are read once and kept.
 * Only the two tokenizer routes read a request body, and they turn a failure into a 400.
 */
#include "server/info.h"

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <optional>

#include "common/console.h"
#include "common/project.h"
#include "common/utf8.h"
#include "engine/library.h"
#include "engine/loaded_models.h"
#include "engine/text_slots.h"
#include "engine/textgen.h"
#include "modelinfo/gguf_reader.h"
#include "server/answer_helpers.h"
#include "server/media_engines.h"
#include "server/metrics.h"
#include "server/routes.h"
#include "server/server_state.h"
#include "settings/limits.h"
#include "settings/settings.h"

static const char *openai_docs_url = "https://platform.openai.com/docs/api-reference";

json get_capabilities() {
    bool has_pw = !password.empty();
    int admin = 0;
    bool adminpw = args.adminpassword.has_value() && !args.adminpassword->empty();
    // 0 means admin is off, 1 on without an admin password, 2 on with one. The admin switch
    // without a directory still reports 0, even when a password is set.
    if (args.admin && !args.admindir.empty()) admin = adminpw ? 2 : 1;
    // The keys in their documented order; each media engine fills its own key
    // (an engine without a place here adds its key at the end).
    json caps = {{"result", "Ombrel"},
                 {"version", ObxVersion},
                 {"protected", has_pw},
                 {"llm", friendlymodelname != "inactive"},
                 {"txt2img", false},
                 {"vision", projector_takes_images()},
                 {"audio", projector_takes_audio()},
                 {"transcribe", false},
                 {"multiplayer", has_multiplayer},
                 {"websearch", bool(args.websearch)},
                 {"tts", false},
                 {"embeddings", false},
                 {"savedata", savedata_obj.present()},
                 {"admin", admin}};
    // Runs after the list above so that an engine's real state replaces the false placed there. A
    // key that no engine claims keeps its false.
    for (const MediaEngine &e : media_engines()) caps[e.capability] = e.loaded();
    return caps;
}

// Works without an engine too: the generation counters then stay zero, while the queue, the idle
// flag and the times below are still live.
json get_perf() {
    const EngineFunctions *e = handle;
    double lastp = 0, laste = 0;
    long long lastc = 0, totalg = 0, totalimg = 0, totaltts = 0, totaltr = 0, stopr = 0, seed = 0, ds = 0, df = 0;
    if (e) {
        // The last values are those of the latest generation that finished, in whichever slot.
        const slot_outcome last = TextSlot{slot_keys::latest_finished_slot()}.outcome();
        lastp = double(last.process_time);
        laste = double(last.eval_time);
        lastc = last.token_count;
        totalg = e->get_total_gens();
        totalimg = e->get_total_img_gens();
        totaltts = e->get_total_tts_gens();
        totaltr = e->get_total_transcribe_gens();
        stopr = last.stop_reason;
        seed = last.seed;
        ds = last.draft_success;
        df = last.draft_failed;
        // The process-wide count is an int, so the engine's total is narrowed here; the reply
        // carries the wide value.
        totalgens = int(totalg);
    }
    // Read once so that both durations refer to the same moment: started at 1000, last request at
    // 1060 and now 1100 give uptime 100 and idletime 40. Keep "uptime" a number of seconds on this
    // clock: who_answers in listener.cpp recognises its own server by it, with 0.25 seconds of
    // slack.
    double now = time_now();
    return {{"last_process", lastp},
            {"last_eval", laste},
            {"last_token_count", lastc},
            {"last_seed", seed},
            {"last_draft_success", ds},
            {"last_draft_failed", df},
            {"total_gens", totalg},
            {"stop_reason", stopr},
            {"total_img_gens", totalimg},
            {"total_tts_gens", totaltts},
            {"total_transcribe_gens", totaltr},
            {"queue", requestsinqueue.load()},
            {"idle", modelbusy.locked() ? 0 : 1},
            {"hordeexitcounter", exitcounter.load()},
            {"uptime", now - start_time},
            {"idletime", now - last_req_time.load()},
            {"quiet", args.quiet && args.debugmode != 1}};
}

// A caller without the password still gets a 200, but with a fixed name in place of the model's,
// so a client that merely probes the route keeps working.
void serve_model_name(ObxServerRequestHandler &h) {
    std::string name = friendlymodelname;
    if (!password.empty() && !h.check_header_password(password)) name = "ombrel/protected-model";
    h.send_json(200, json{{"result", name}});
}

void serve_max_length(ObxServerRequestHandler &h) { h.send_json(200, json{{"value", maxhordelen}}); }

void serve_max_context_length(ObxServerRequestHandler &h) {
    // The smaller limit wins: a context of 8192 with a horde limit of 4096 answers 4096.
    // serve_true_max_context_length reports the 8192.
    h.send_json(200, json{{"value", std::min(maxctx, maxhordectx)}});
}

// This route and the list below answer with fixed empty values, so a client that asks for soft
// prompts gets a well-formed reply.
void serve_soft_prompt(ObxServerRequestHandler &h) { h.send_json(200, json{{"value", ""}}); }

void serve_soft_prompts_list(ObxServerRequestHandler &h) { h.send_json(200, json{{"values", json::array()}}); }

// A constant that does not follow ObxVersion.
void serve_api_version(ObxServerRequestHandler &h) { h.send_json(200, json{{"result", "1.2.5"}}); }

void serve_true_max_context_length(ObxServerRequestHandler &h) { h.send_json(200, json{{"value", maxctx}}); }

void serve_capabilities(ObxServerRequestHandler &h) { h.send_json(200, get_capabilities()); }

void serve_perf(ObxServerRequestHandler &h) { h.send_json(200, get_perf()); }

// The list has exactly one entry, also when no text model is loaded; its id is then "inactive".
// "created" is the time of this request, so it changes from call to call.
void serve_openai_models(ObxServerRequestHandler &h) {
    h.send_json(200, json{{"object", "list"},
                          {"data", json::array({{{"id", friendlymodelname},
                                                 {"object", "model"},
                                                 {"created", (long long)time_now()},
                                                 {"owned_by", "ombrel"},
                                                 {"permission", json::array()},
                                                 {"root", "ombrel"}}})}});
}

// Only "model" follows the loaded model; the other values are constants. The facts read from the
// file are served by serve_ollama_show and serve_ollama_ps.
void serve_ollama_tags(ObxServerRequestHandler &h) {
    json details = {{"parent_model", ""},
                    {"format", "gguf"},
                    {"family", "ombrel"},
                    {"families", json::array({"ombrel"})},
                    {"parameter_size", "128M"},
                    {"quantization_level", "Q4_0"}};
    h.send_json(200, json{{"models", json::array({{{"name", "ombrel"},
                                                   {"model", friendlymodelname},
                                                   {"modified_at", "2024-07-19T15:26:55.6122841+08:00"},
                                                   {"size", 394998579},
                                                   {"digest", "b5dc5e784f2a3ee1582373093acf69a2f4e2ac1710b253a001712b86a61f88bb"},
                                                   {"details", details}}})}});
}

void serve_ollama_version(ObxServerRequestHandler &h) { h.send_json(200, json{{"version", ObxVersion}}); }

// The text model file's facts for the Ollama routes, read once.
static const std::optional<GgufInfo> &text_model_info() {
    // A function-local static is initialised once, even when several server threads arrive
    // together. A failed read is kept as well and not tried again, so the model path must be set
    // before the first call.
    static const std::optional<GgufInfo> info =
        args.model_param && !args.model_param->empty() ? read_gguf_info(*args.model_param) : std::nullopt;
    return info;
}

// "494.0M", "8.0B": the weight count as Ollama writes it.
static std::string parameter_size_text(uint64_t n) {
    // Largest unit first, because the first one that fits is taken: 7600000000 skips T and becomes
    // "7.6B". Rounding comes after that choice, so 999990000 gives "1000.0M". Below 1000 the plain
    // number is returned.
    static const std::pair<double, const char *> units[] = {{1e12, "T"}, {1e9, "B"}, {1e6, "M"}, {1e3, "K"}};
    for (auto [scale, unit] : units)
        if (double(n) >= scale) {
            char buf[32];
            snprintf(buf, sizeof buf, "%.1f%s", double(n) / scale, unit);
            return buf;
        }
    return std::to_string(n);
}

static json model_details(const GgufInfo &info) {
    // A file that names no architecture gives an empty family, and below an empty "families" list
    // rather than a list holding an empty string.
    std::string family = info.metadata.value("general.architecture", std::string());
    std::string level = info.tensor_type;
    // toupper is undefined for negative values, hence the cast to unsigned char. "q4_0" becomes
    // "Q4_0".
    for (auto &ch : level) ch = (char)toupper((unsigned char)ch);
    return {{"parent_model", ""},
            {"format", "gguf"},
            {"family", family},
            {"families", family.empty() ? json::array() : json::array({family})},
            {"parameter_size", parameter_size_text(info.parameters)},
            {"quantization_level", level}};
}

// Gives empty text when there is no engine, when the engine lacks the function, or when it returns
// null. Invalid bytes are dropped because the template goes into JSON, which must be UTF-8.
static std::string engine_chat_template() {
    if (!handle || !handle->get_chat_template) return "";
    const char *t = handle->get_chat_template();
    return utf8_drop_invalid(t ? t : "");
}

// On false the 404 has already been sent, so the caller must return without answering again. True
// guarantees that text_model_info() holds a value, which serve_ollama_show dereferences unchecked.
static bool ollama_model_loaded(ObxServerRequestHandler &h) {
    if (friendlymodelname != "inactive" && text_model_info()) return true;
    h.send_json(404, json{{"error", "model not found: no text model is loaded"}});
    return false;
}

void serve_ollama_show(ObxServerRequestHandler &h) {
    if (!ollama_model_loaded(h)) return;
    const GgufInfo &info = *text_model_info();
    // A copy, since the count may be added to it and the cached facts are shared by all requests.
    // A count in the file's own metadata takes precedence.
    json model_info = info.metadata;
    if (!model_info.contains("general.parameter_count")) model_info["general.parameter_count"] = info.parameters;
    // With an error code the call does not throw: if the file can no longer be examined, the
    // server's start time is reported. The file clock may have another epoch than Unix time, so
    // the value goes through to_sys first.
    std::error_code ec;
    auto mtime = std::filesystem::last_write_time(*args.model_param, ec);
    double modified = ec ? start_time
                         : double(std::chrono::duration_cast<std::chrono::seconds>(
                                      std::chrono::file_clock::to_sys(mtime).time_since_epoch())
                                      .count());
    json capabilities = json::array({"completion"});
    if (projector_takes_images()) capabilities.push_back("vision");
    std::string file = std::filesystem::path(*args.model_param).filename().string();
    std::string tmpl = engine_chat_template();
    h.send_json(200, json{{"modelfile", "# Modelfile of the model served by Ombrel\nFROM " + file + "\n"},
                          {"parameters", "num_ctx " + std::to_string(maxctx) + "\nnum_predict " +
                                             std::to_string(args.defaultgenamt)},
                          {"template", tmpl},
                          {"details", model_details(info)},
                          {"model_info", model_info},
                          {"capabilities", capabilities},
                          {"modified_at", format_created_at(modified)}});
}

void serve_ollama_ps(ObxServerRequestHandler &h) {
    json models = json::array();
    // The same test as ollama_model_loaded, written out because that one would send a 404; here no
    // model means a 200 with an empty list.
    if (friendlymodelname != "inactive" && text_model_info()) {
        const GgufInfo &info = *text_model_info();
        models.push_back({{"name", friendlymodelname},
                          {"model", friendlymodelname},
                          {"size", info.file_size},
                          {"digest", ""},
                          {"details", model_details(info)},
                          // Loaded models stay for the life of the process.
                          {"expires_at", "2999-12-31T23:59:59+00:00"},
                          {"size_vram", 0}});
    }
    h.send_json(200, json{{"models", models}});
}

// Looks at no state: "ok" says that the server answers, not that a model is loaded.
void serve_health(ObxServerRequestHandler &h) { h.send_json(200, json{{"status", "ok"}}); }

void serve_metrics(ObxServerRequestHandler &h) {
    // The content type is the one of the Prometheus text format, version 0.0.4.
    h.send_bytes(200, metrics_text(requestsinqueue.load(), modelbusy.locked()), "text/plain; version=0.0.4; charset=utf-8");
}

void serve_serviceinfo(ObxServerRequestHandler &h) {
    h.send_json(200,
                json{{"version", "0.2"},
                     {"software",
                      {{"name", "Ombrel"},
                       {"version", ObxVersion},
                       {"repository", project_url},
                       {"homepage", project_url},
                       {"logo", project_logo_url}}},
                     {"api",
                      {{"quessaai",
                        {{"name", "QuessaAI API"}, {"rel_url", "/api"}, {"documentation", project_wiki_url}, {"version", ObxVersion}}},
                       {"openai",
                        {{"name", "OpenAI API"}, {"rel_url", "/v1"}, {"documentation", openai_docs_url}, {"version", ObxVersion}}}}}});
}

// "total_slots" is a constant; the context size, template and modalities are read at each call.
void serve_props(ObxServerRequestHandler &h) {
    h.send_json(200, json{{"chat_template", engine_chat_template()},
                          {"total_slots", 1},
                          {"default_generation_settings", {{"n_ctx", maxctx}}},
                          {"modalities", {{"vision", projector_takes_images()}, {"audio", projector_takes_audio()}}}});
}

void serve_tokencount(ObxServerRequestHandler &h) {
    try {
        json body;
        // Throwing leads every unusable body to the one 400 reply below.
        if (!h.has_body || !json_try_parse(h.body, body) || !body.is_object()) throw std::runtime_error("invalid JSON body");
        // Swapping with an empty string gives the memory back, where clear() may keep the
        // capacity. From here on h.body is empty.
        std::string().swap(h.body); // the parsed copy is all that is needed now
        // A missing prompt counts as empty text. The named string lets both branches below yield a
        // reference, so a long prompt is not copied.
        static const std::string none;
        auto p = body.find("prompt");
        if (p != body.end() && !p->is_string()) throw std::runtime_error("\"prompt\" is not text");
        const std::string &prompt = p != body.end() ? p->get_ref<const std::string &>() : none;
        bool special = is_truthy(body.value("special", json(true)));
        json ids = json::array();
        for (int id : tokenize_ids(prompt, special)) ids.push_back(id);
        h.send_json(200, json{{"value", ids.size()}, {"ids", ids}});
    } catch (const ConnError &) {
        // Must stand before the general handler, so that a lost connection goes up to the caller
        // instead of being answered with a 400.
        throw;
    } catch (const std::exception &e) {
        utfprint(std::string("Count Tokens - Body Error: ") + e.what(), 2);
        // -1 cannot be mistaken for the count of an empty prompt.
        h.send_json(400, json{{"value", -1}});
    }
}

void serve_detokenize(ObxServerRequestHandler &h) {
    try {
        json body;
        if (!h.has_body || !json_try_parse(h.body, body) || !body.is_object()) throw std::runtime_error("invalid JSON body");
        // Missing ids mean an empty list; a value that is no array, or an element that is no
        // number, throws and ends in the 400 below.
        std::vector<int> ids = body.value("ids", std::vector<int>());
        h.send_json(200, json{{"result", detokenize_ids(ids)}, {"success", true}});
    } catch (const ConnError &) {
        throw;
    } catch (const std::exception &e) {
        utfprint(std::string("Detokenize Error: ") + e.what(), 2);
        h.send_json(400, json{{"result", ""}, {"success", false}});
    }
}
