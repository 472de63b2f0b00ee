// The text flow of a generation request: translation, the generate call
// (watched for a client that hangs up, or streamed) and the dialect answer.
#include "server/generation.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>

#include "common/console.h"
#include "common/utf8.h"
#include "common/values.h"
#include "engine/library.h"
#include "engine/loaded_models.h"
#include "engine/text_slots.h"
#include "engine/textgen.h"
#include "server/answer_helpers.h"
#include "server/client_watch.h"
#include "server/metrics.h"
#include "server/routes.h"
#include "server/server_state.h"
#include "server/streaming.h"
#include "translate/dialects.h"

// Takes a text request through translation into engine parameters, the generate call in the slot
// it was given, and an answer in the caller's dialect. serve_text decides on streaming and sends;
// handle_request does the run and hands back a TextOutcome with the translated parameters, the
// response or the engine's error, and how a stream ended. A whole answer comes from a watched
// call, while a stream runs the engine on a second thread and writes from the request's own. The
// finish reason is shared through currfinishreason, cleared before a run and set after it.
static void pause_s(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

// (A tool poll of the translation generates in the request's own slot.)
static json translate_request(const json &raw, Dialect dialect, int slot) {
    json genparams = raw;
    TranslateEnv env = process_translate_env();
    env.poll = [slot](const json &poll) { return generate(poll, false, slot); };
    transform_genparams(genparams, dialect, env);
    return genparams;
}

// rfind from position 0 can match only at the start, so this is a prefix test: "HORDEREQ_12"
// passes, "xHORDEREQ_" does not.
static bool is_horde_key(const json &genparams) { return text_value(genparams, "genkey").rfind("HORDEREQ_", 0) == 0; }

json shape_text_response(Dialect dialect, const json &genparams, const json &result, const json &logprobs,
                         const GenerationTimes &times) {
    std::string text = result.value("text", "");
    long long p = result.value("prompt_tokens", 0LL), c = result.value("completion_tokens", 0LL);
    // Only OBX_STOP_END reads as "stop"; every other value, a missing one included, becomes
    // "length".
    std::string reason = result.value("stopreason", (int)OBX_STOP_NO_RESULT) == OBX_STOP_END ? "stop" : "length";
    long long now = (long long)time_now();
    switch (dialect_traits(dialect).answer) {
    case AnswerShape::legacy: return {{"data", {{"seqs", json::array({text})}}}};
    case AnswerShape::oai_text:
        return {{"id", "cmpl-A1"},
                {"object", "text_completion"},
                {"created", now},
                {"model", friendlymodelname},
                {"usage", {{"prompt_tokens", p}, {"completion_tokens", c}, {"total_tokens", p + c}}},
                {"choices", json::array({{{"text", text}, {"index", 0}, {"finish_reason", reason}, {"logprobs", logprobs}}})}};
    case AnswerShape::oai_chat: {
        json content = text;
        json tool_calls = json::array();
        if (is_truthy(genparams.value("using_openai_tools", json(false)))) {
            json found = extract_json_from_string(text);
            // A lone object counts as a list of one call; elements that are not objects are
            // dropped.
            if (found.is_object()) found = json::array({found});
            if (found.is_array()) {
                for (auto &el : found)
                    if (el.is_object()) tool_calls.push_back(el);
            }
            if (!tool_calls.empty()) {
                for (auto &call : tool_calls) {
                    auto fn = call.find("function");
                    if (fn == call.end() || !fn->is_object()) continue;
                    auto a = fn->find("arguments");
                    // Arguments go out as JSON text, so {"city": "Rome"} becomes a string holding
                    // that object. A value that is already a string is left alone, or it would be
                    // encoded twice.
                    if (a != fn->end() && is_truthy(*a) && !a->is_string()) *a = json_dumps(*a);
                }
                // With calls found, the text gives way to null. The new reason also replaces the
                // "stop" or "length" that handle_request stored just before shaping.
                content = nullptr;
                reason = "tool_calls";
                currfinishreason.set(reason);
            }
        }
        return {{"id", "chatcmpl-A1"},
                {"object", "chat.completion"},
                {"created", now},
                {"model", friendlymodelname},
                {"usage", {{"prompt_tokens", p}, {"completion_tokens", c}, {"total_tokens", p + c}}},
                {"choices",
                 json::array({{{"index", 0},
                               {"message", {{"role", "assistant"}, {"content", content}, {"tool_calls", tool_calls}}},
                               {"finish_reason", reason},
                               {"logprobs", logprobs}}})}};
    }
    case AnswerShape::caption: return {{"caption", end_trim_to_sentence(text)}};
    case AnswerShape::ollama_gen: {
        json ids = json::array();
        // The ids cover the prompt and the answer together, tokenized as one text.
        for (int id : tokenize_ids(text_value(genparams, "ollamabodyprompt") + text, false)) ids.push_back(id);
        return {{"model", friendlymodelname},
                {"created_at", format_created_at(time_now())},
                {"response", text},
                {"done", true},
                {"done_reason", reason},
                {"context", ids},
                {"total_duration", times.total},
                {"load_duration", times.load},
                {"prompt_eval_count", p},
                {"prompt_eval_duration", times.prompt_eval},
                {"eval_count", c},
                {"eval_duration", times.eval}};
    }
    case AnswerShape::ollama_chat:
        return {{"model", friendlymodelname},
                {"created_at", format_created_at(time_now())},
                {"message", {{"role", "assistant"}, {"content", text}}},
                {"done", true},
                {"done_reason", reason},
                {"total_duration", times.total},
                {"load_duration", times.load},
                {"prompt_eval_count", p},
                {"prompt_eval_duration", times.prompt_eval},
                {"eval_count", c},
                {"eval_duration", times.eval}};
    default: // AnswerShape::native
        return {{"results", json::array({{{"text", text},
                                          {"finish_reason", reason},
                                          {"logprobs", logprobs},
                                          {"prompt_tokens", p},
                                          {"completion_tokens", c}}})}};
    }
}

static json run_blocking(const json &genparams, bool stream_flag, int slot) {
    // Stamped here and again when handle_request has its result, so the time is fresh at both ends
    // of a long generation. Horde requests leave it untouched.
    if (!is_horde_key(genparams)) last_non_horde_req_time = time_now();
    return generate(genparams, stream_flag, slot);
}

// A whole (not streamed) generation, stopped when the client hangs up (as the
// stream stops when its write fails): ConnError is thrown then.
static json run_watched(ObxServerRequestHandler &h, const json &genparams, int slot) {
    json result;
    // The lambda fills the outer result, since the watcher is handed only a job to run and the
    // slot it runs in.
    run_watching_client(h, [&] { result = run_blocking(genparams, false, slot); }, TextSlot{slot});
    return result;
}

using Clock = std::chrono::steady_clock;

static long long ns_between(Clock::time_point a, Clock::time_point b) {
    return std::max(0LL, (long long)std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count());
}

// The durations of a request from its start, the span of its generate() call
// and the engine's time per generated token in its slot.
static GenerationTimes request_times(Clock::time_point start, Clock::time_point gen_start, Clock::time_point gen_end,
                                     long long generated, int slot) {
    GenerationTimes t;
    t.total = ns_between(start, Clock::now());
    long long gen = ns_between(gen_start, gen_end);
    double eval_ms_per_token = TextSlot{slot}.outcome().eval_time;
    // Milliseconds per token become nanoseconds: 20 ms over 100 tokens gives 2,000,000,000. The
    // cap at gen keeps the prompt share, taken as the remainder below, from going negative.
    t.eval = std::clamp((long long)(eval_ms_per_token * 1e6 * double(std::max(0LL, generated))), 0LL, gen);
    t.prompt_eval = gen - t.eval;
    // Whatever passed outside generate(), translation included, is reported as load time.
    t.load = std::max(0LL, t.total - gen);
    return t;
}

// Failures leave in three ways: a refused request or lost client is thrown, an error reported by
// the engine comes back in out.error, and other faults of the run are printed and leave
// out.response empty.
TextOutcome handle_request(ObxServerRequestHandler &h, const json &raw_genparams, Dialect dialect, bool stream_flag,
                           int slot) {
    const Clock::time_point start = Clock::now();
    TextOutcome out;
    // Stands before the try so that translation faults reach serve_text as exceptions instead of
    // being swallowed as generation errors.
    out.genparams = translate_request(raw_genparams, dialect, slot);
    const json &genparams = out.genparams;
    currfinishreason.set(std::nullopt);
    json result;
    Clock::time_point gen_start = Clock::now(), gen_end = gen_start;
    try {
        if (stream_flag) {
            std::string gen_error;
            StreamWorker state;
            state.slot = slot;
            // Read before the worker starts, because afterwards the count could already include
            // this run.
            if (handle) state.engine_gens_before = handle->get_total_gens();
            // The worker writes result, gen_start and gen_end without a lock; this thread may read
            // them only after the join.
            std::thread worker([&] {
                try {
                    gen_start = Clock::now();
                    result = run_blocking(genparams, true, slot);
                    gen_end = Clock::now();
                    // (a deferred abort answers without running the engine)
                    if (result.is_object() && result.contains("total_tokens")) state.skipped = true;
                    if (result.is_object() && result.contains("error")) state.error = result["error"].get<std::string>();
                } catch (const std::exception &e) {
                    // An exception that left the thread function would end the process, so its
                    // text is kept and thrown again after the join.
                    gen_error = e.what();
                    state.skipped = true;
                }
                // Set last on both paths, after skipped and error have their values.
                state.done = true;
            });
            std::string stream_error;
            try {
                out.stream_end = handle_sse_stream(h, genparams, dialect, &state);
            } catch (const std::exception &e) {
                // Held back until the worker is joined: unwinding past a joinable std::thread
                // terminates the process, and the worker still uses these locals.
                stream_error = e.what();
            }
            worker.join();
            // The engine's failure goes first, as a stream fault may be no more than its
            // consequence.
            if (!gen_error.empty()) throw std::runtime_error(gen_error);
            if (!stream_error.empty()) throw std::runtime_error(stream_error);
        } else {
            gen_start = Clock::now();
            try {
                result = run_watched(h, genparams, slot);
            } catch (const std::invalid_argument &e) {
                // A request value that does not convert: refused like a translation error.
                throw TranslateError(e.what(), false);
            }
            gen_end = Clock::now();
        }
        if (!result.is_object()) throw std::runtime_error("the generation returned no result");
        if (result.contains("error")) {
            out.error = result["error"].get<std::string>();
            utfprint("Generation error: " + out.error, 2);
            // Returns with no response and before the metrics, so a failed run is not counted.
            return out;
        }
        currfinishreason.set(std::string(result.value("stopreason", (int)OBX_STOP_NO_RESULT) == OBX_STOP_END ? "stop" : "length"));
        json logprobs = nullptr;
        // Streamed runs and requests that did not ask for them get null logprobs.
        if (!stream_flag && is_truthy(genparams.value("logprobs", json(false))) && handle)
            logprobs = parse_last_logprobs(TextSlot{slot}.logprobs());
        if (!is_horde_key(genparams)) last_non_horde_req_time = time_now();
        utfprint("\nOutput: " + result.value("text", std::string()), 1);
        const long long generated = result.value("completion_tokens", 0LL);
        // The metrics take the span in seconds, hence the division of nanoseconds by 1e9.
        metrics_count_generation(result.value("prompt_tokens", 0LL), generated,
                                 double(ns_between(gen_start, gen_end)) / 1e9);
        out.response = shape_text_response(dialect, genparams, result, logprobs,
                                           request_times(start, gen_start, gen_end, generated, slot));
    } catch (const ConnError &) {
        // This and the next handler must precede the general one, which would otherwise turn both
        // into an empty response.
        throw;
    } catch (const TranslateError &) {
        throw;
    } catch (const std::exception &e) {
        utfprint(std::string("Generation error: ") + e.what(), 2);
        out.response.reset();
    }
    return out;
}

// Captioning describes the request's picture: without one there is nothing
// to describe, and the model would caption nothing.
static bool names_no_picture(const json &request) {
    // Absent, not a string, or blank all count as no picture; "  " strips to nothing and is
    // refused.
    const json *image = request_value(request, "image");
    return !image || !image->is_string() || str_strip(image->get<std::string>()).empty();
}

// Runs in two stages, generating and then sending, each with its own handlers, because a fault
// while sending needs the generation in the slot aborted.
void serve_text(ObxServerRequestHandler &h, const json &request, const GenerationRoute &g, int slot) {
    const DialectTraits &dialect = dialect_traits(g.dialect);
    if (g.dialect == Dialect::interrogate && names_no_picture(request)) {
        utfprint("Refused the request: no image to caption", 1);
        h.send_error(dialect.errors, 400, "No image to caption: send the picture as base64 text in \"image\".",
                     "bad_input", "image");
        return;
    }
    // may_stream overrules the rest. Given that, either the route streams by itself or the body's
    // "stream" decides, where the dialect reads it.
    bool stream = dialect.may_stream &&
                  (g.stream || (dialect.stream_from_body && is_truthy(request.value("stream", json(false)))));
    TextOutcome outcome;
    try {
        outcome = handle_request(h, request, g.dialect, stream, slot);
    } catch (const ConnError &) {
        // Passes to the caller; the ConnError handler at the end guards only the sending stage.
        throw;
    } catch (const TranslateError &e) {
        utfprint(std::string("Refused the request: ") + e.what(), 1);
        // Raised by the translation or by a whole run, never out of a stream, so a plain error
        // answer can still be sent. The exception brings its own status, type and parameter.
        h.send_error(dialect.errors, e.status, e.what(), e.type, e.param);
        return;
    } catch (const std::exception &e) {
        errprint(std::string("Error while translating the request: ") + e.what());
        // Only translation faults arrive here, since handle_request absorbs the other exceptions
        // of the run itself.
        h.send_error(dialect.errors, 500, std::string("The request could not be prepared: ") + e.what(),
                     "server_error");
        return;
    }
    try {
        const json response = outcome.response ? *outcome.response : json(nullptr);
        if (!stream && !outcome.error.empty()) {
            // The engine's reason (a bad image, a lost worker): OpenAI's clients
            // read it from their own shape, the others from the detail shape.
            if (dialect.errors == ErrorShape::openai)
                h.send_error(ErrorShape::openai, 503, outcome.error, "service_unavailable");
            else
                h.send_json_error(503, outcome.error, "service_unavailable");
        } else if (!stream) {
            h.send_json(200, response);
        } else if (dialect.tool_calls && is_truthy(outcome.genparams.value("using_openai_tools", json(false)))) {
            // Tool calls can be picked out only from the finished text, so a streaming client gets
            // them as events built from the whole response.
            send_tool_call_events(h, response, wants_usage(outcome.genparams));
        } else if (outcome.stream_end.awaits_close) {
            // When the stream does not await a close, nothing more is sent.
            send_stream_close(h, g.dialect, response, outcome.error);
        }
    } catch (const ConnError &e) {
        utfprint(e.what(), 1);
        utfprint("Generate: The response could not be sent, maybe connection was terminated?", 2);
        // Aborts by slot, leaving generations in other slots alone.
        TextSlot{slot}.abort();
        pause_s(0.2);
    }
}
