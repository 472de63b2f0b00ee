/*
 * Turns a generation running in the engine into a live HTTP stream. handle_sse_stream polls the
 * text slot for new pieces, joins split UTF-8 characters, holds back text that may belong to a
 * stop sequence, and passes the rest to send_piece, which shapes it for the client's dialect.
 * Where the ending depends on the finished answer, it returns with awaits_close set, and
 * send_stream_close then writes that ending. Answers with tool calls are not streamed live:
 * send_tool_call_events replays the finished answer as events.
 */
#include "server/streaming.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "common/console.h"
#include "common/utf8.h"
#include "engine/library.h"
#include "engine/loaded_models.h"
#include "engine/text_slots.h"
#include "server/answer_helpers.h"
#include "server/server_state.h"

static void pause_s(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

bool string_has_overlap(const std::string &str_a, const std::string &str_b, size_t maxcheck) {
    // Both texts are decoded first, so the overlap is measured in characters and cannot match on
    // part of one.
    std::u32string a = utf8_to_u32(str_a), b = utf8_to_u32(str_b);
    size_t lim = std::min({maxcheck, a.size(), b.size()});
    // Compares the last i characters of str_a with the first i of str_b: "abc<|" and "<|end" meet
    // at i = 2. The test runs in this direction alone, so the order of the arguments matters.
    for (size_t i = 1; i <= lim; i++)
        if (a.compare(a.size() - i, i, b, 0, i) == 0) return true;
    return false;
}

bool string_contains_or_overlaps_sequence_substring(const std::string &inputstr,
                                                    const std::vector<std::string> &sequences) {
    if (inputstr.empty()) return false;
    // Surrounding whitespace is dropped for the containment tests, while the overlap test below
    // uses the texts as given. Containment is tested both ways because a short piece may lie
    // wholly inside a stop sequence, as "er" does in "User:".
    std::string in = str_strip(inputstr);
    for (auto &s : sequences) {
        std::string ss = str_strip(s);
        if (ss.empty()) continue;
        if (in.find(ss) != std::string::npos || ss.find(in) != std::string::npos ||
            string_has_overlap(inputstr, s, 10))
            return true;
    }
    return false;
}

void send_oai_sse_event(ObxServerRequestHandler &h, const std::string &data) {
    if (data == "[DONE]") h.write("data: [DONE]");
    else h.write("data: " + data + "\n\n");
}

void send_qai_sse_event(ObxServerRequestHandler &h, const std::string &data) {
    h.write("event: message\ndata: " + data + "\n\n");
}

void send_stream_headers(ObxServerRequestHandler &h, StreamFraming framing) {
    h.send_response(200);
    // Asks an nginx proxy in front of the server not to buffer the answer, which would hold the
    // pieces back.
    h.send_header("X-Accel-Buffering", "no");
    h.send_header("cache-control", "no-cache");
    h.send_header("connection", "keep-alive");
    h.end_headers(framing == StreamFraming::lines ? "application/x-ndjson" : "text/event-stream");
}

static long long now_whole() { return (long long)time_now(); }

static void send_piece(ObxServerRequestHandler &h, EventShape shape, const std::string &text, const json &reason) {
    if (shape == EventShape::oai_chat) {
        json ev = {{"id", "ombrel"},
                   {"object", "chat.completion.chunk"},
                   {"created", now_whole()},
                   {"model", friendlymodelname},
                   {"choices",
                    json::array({{{"index", 0},
                                  {"finish_reason", reason},
                                  {"delta", {{"role", "assistant"}, {"content", text}}}}})}};
        send_oai_sse_event(h, json_dumps(ev));
    } else if (shape == EventShape::ollama_gen || shape == EventShape::ollama_chat) {
        json line = {{"model", friendlymodelname}, {"created_at", format_created_at(time_now())}};
        if (shape == EventShape::ollama_gen) line["response"] = text;
        else line["message"] = {{"role", "assistant"}, {"content", text}};
        // Pieces in the line format are never marked done and their finish reason is not sent; the
        // closing line from send_stream_close carries the rest of the answer.
        line["done"] = false;
        h.write(json_dumps(line) + "\n");
    } else if (shape == EventShape::oai_text) {
        json ev = {{"id", "ombrel"},
                   {"object", "text_completion"},
                   {"created", now_whole()},
                   {"model", friendlymodelname},
                   {"choices", json::array({{{"index", 0}, {"finish_reason", reason}, {"text", text}}})}};
        send_oai_sse_event(h, json_dumps(ev));
    } else {
        send_qai_sse_event(h, json_dumps(json{{"token", text}, {"finish_reason", reason}}));
    }
}

// The usage chunk that ends an OpenAI stream before "[DONE]" when the client
// asked for it: no choices, the usage of the finished answer.
static void send_usage_chunk(ObxServerRequestHandler &h, EventShape shape, const json &response) {
    // A failed or unfinished answer has no usage, and then no chunk is sent.
    if (!response.is_object() || !response.contains("usage")) return;
    json chunk = {{"id", "ombrel"},
                  {"object", shape == EventShape::oai_chat ? "chat.completion.chunk" : "text_completion"},
                  {"created", now_whole()},
                  {"model", friendlymodelname},
                  {"choices", json::array()},
                  {"usage", response["usage"]}};
    send_oai_sse_event(h, json_dumps(chunk));
}

// The error event: OpenAI's error object for its dialects, an "error" event
// carrying the usual error body for the native one.
static void send_stream_error(ObxServerRequestHandler &h, EventShape shape, const std::string &msg) {
    if (shape == EventShape::ollama_gen || shape == EventShape::ollama_chat) {
        h.write(json_dumps(json{{"error", msg}}) + "\n");
    } else if (shape != EventShape::native) {
        // The stream has already begun with status 200, so the error travels as an event, and
        // "[DONE]" follows it to end the stream.
        send_oai_sse_event(h, json_dumps(json{{"error", {{"message", msg}, {"type", "service_unavailable"}}}}));
        send_oai_sse_event(h, "[DONE]");
    } else {
        h.write("event: error\ndata: " + json_dumps(json{{"detail", {{"msg", msg}, {"type", "service_unavailable"}}}}) +
                "\n\n");
    }
}

bool wants_usage(const json &genparams) {
    if (!genparams.is_object()) return false;
    auto so = genparams.find("stream_options");
    return so != genparams.end() && so->is_object() && is_truthy(so->value("include_usage", json(false)));
}

StreamEnd handle_sse_stream(ObxServerRequestHandler &h, const json &genparams, Dialect dialect,
                            const StreamWorker *worker) {
    const DialectTraits &traits = dialect_traits(dialect);
    StreamEnd end;
    // Returns before any header is written, so the caller can still send the answer in another
    // form.
    if (traits.tool_calls && genparams.is_object() && is_truthy(genparams.value("using_openai_tools", json(false))))
        return end;
    const bool lines = traits.framing == StreamFraming::lines;
    const bool usage = traits.done_marker && wants_usage(genparams);
    const EngineFunctions *eng = handle;
    // Without a worker the stream reads slot 0.
    const TextSlot slot{worker ? worker->slot : 0};
    std::vector<std::string> stops;
    bool trim_stop = true;
    if (genparams.is_object()) {
        auto it = genparams.find("stop_sequence");
        if (it != genparams.end() && it->is_array())
            for (auto &s : *it)
                if (s.is_string()) stops.push_back(s.get<std::string>());
        auto ts = genparams.find("trim_stop");
        if (ts != genparams.end()) trim_stop = is_truthy(*ts);
    }
    try {
        send_stream_headers(h, traits.framing);
        pause_s(0.35);
        int current_token = 0;
        // Two buffers hold text back for different reasons: this one keeps the bytes of a
        // character split between pieces, and tokenReserve keeps whole text that may turn out to
        // be part of a stop sequence.
        std::string incomplete_token_buffer;
        std::string tokenReserve;
        for (;;) {
            // A generation that never reached the engine ends the stream with
            // no text: the engine still holds the previous generation's pieces.
            bool skipped = worker && worker->done && worker->skipped;
            // Nothing is read before this generation has begun in the engine.
            if (worker && !worker->done && eng && !slot.begun(worker->engine_gens_before)) {
                pause_s(0.02);
                continue;
            }
            // This is read before the piece count below. If the order were reversed, pieces added
            // between the two reads could be missed in a round that already counts as the last.
            bool streamDone = skipped || !eng || slot.has_finished();
            std::string reason;
            if (streamDone) {
                // Anything but the engine's own end, a skipped generation included, is reported as
                // "length".
                reason = (!skipped && eng && slot.outcome().stop_reason == OBX_STOP_END) ? "stop" : "length";
                currfinishreason.set(reason);
            }
            std::string tokenStr;
            int count = skipped || !eng ? 0 : slot.stream_count();
            while (current_token < count) {
                const char *tok = slot.new_token(current_token);
                if (!tok) break;
                current_token++;
                incomplete_token_buffer += tok;
                std::string tokenSeg = utf8_drop_invalid(incomplete_token_buffer);
                bool incseq = is_incomplete_utf8_sequence(incomplete_token_buffer);
                // An "é" split over two pieces arrives as C3 and then A9: the first byte waits in
                // the buffer and the second completes it. A result of one space from several bytes
                // means that other bytes were dropped, so it waits for more as well.
                bool badFragment = incseq || (tokenSeg == " " && incomplete_token_buffer.size() > 1);
                if (!tokenSeg.empty() && !badFragment) {
                    incomplete_token_buffer.clear();
                    tokenStr += tokenSeg;
                }
            }
            bool waited = false;
            if (tokenStr.empty() && !streamDone) {
                pause_s(0.02);
                waited = true;
            } else if (trim_stop && !streamDone && string_contains_or_overlaps_sequence_substring(tokenStr, stops)) {
                // With the stop "User:", the pieces "Us" and "er:" are both held here. When " Hi"
                // follows, the three are joined below to "User: Hi" and cut at the stop, so
                // nothing of it reaches the client. If the joined text holds no stop, it is sent
                // whole, merely later. The last round never holds text back, so the reserve is not
                // lost.
                tokenReserve += tokenStr;
                pause_s(0.02);
                waited = true;
            }
            if (!waited) {
                if (!tokenStr.empty() || !tokenReserve.empty()) {
                    tokenStr = tokenReserve + tokenStr;
                    tokenReserve.clear();
                    if (trim_stop) {
                        // Each stop is searched for in what the previous cut has left, so the text
                        // can only shrink. The stop itself is removed together with all that
                        // follows it.
                        for (auto &s : stops) {
                            if (s.empty()) continue;
                            size_t p = tokenStr.find(s);
                            if (p != std::string::npos) tokenStr.resize(p);
                        }
                    }
                }
                // A generation that failed with a reason ends the stream with an error event.
                if (streamDone && worker) {
                    // The engine may finish a little before the worker has returned, and the
                    // worker's error is read only once done is set. The wait is limited to 2000
                    // steps of 5 ms, about 10 seconds.
                    for (int i = 0; i < 2000 && !worker->done; i++) pause_s(0.005);
                    if (worker->done && !worker->error.empty()) {
                        // Text produced before the failure is still delivered, ahead of the error
                        // event.
                        if (!tokenStr.empty()) send_piece(h, traits.events, tokenStr, nullptr);
                        send_stream_error(h, traits.events, worker->error);
                        break;
                    }
                }
                if (streamDone && lines) {
                    // The closing line (the whole answer) comes once the generation has returned.
                    if (!tokenStr.empty()) send_piece(h, traits.events, tokenStr, nullptr);
                } else if (!tokenStr.empty() || streamDone) {
                    // The last event is sent even without text, because it carries the finish
                    // reason.
                    send_piece(h, traits.events, tokenStr, streamDone ? json(reason) : json(nullptr));
                } else {
                    pause_s(0.02);
                }
            }
            if (streamDone) {
                // The closing line and the usage chunk both need the finished answer, which this
                // function does not have. The caller has to follow with send_stream_close;
                // otherwise the stream is ended here.
                if (lines || usage) end.awaits_close = true;
                else if (traits.done_marker) send_oai_sse_event(h, "[DONE]");
                break;
            }
        }
    } catch (const std::exception &e) {
        utfprint(std::string("Token streaming was interrupted or aborted!\n") + e.what(), 2);
        // An exception can leave the loop while the generation is still running, so the slot is
        // told to stop producing text for this stream.
        if (eng) slot.abort();
        pause_s(0.2);
    }
    pause_s(0.1);
    // The stream headers announce no length, so the end of the connection marks the end of the
    // body. Setting the flag does not stop later writes, which send_stream_close relies on.
    h.close_connection = true;
    pause_s(0.05);
    return end;
}

void send_stream_close(ObxServerRequestHandler &h, Dialect dialect, const json &response, const std::string &error) {
    const DialectTraits &traits = dialect_traits(dialect);
    if (traits.framing == StreamFraming::lines) {
        // Without a finished answer there is no closing line to build, so an error line ends the
        // stream. In the event framing below, the usage chunk is skipped instead and "[DONE]"
        // still goes out.
        if (!response.is_object()) {
            send_stream_error(h, traits.events, error.empty() ? "The generation failed." : error);
            return;
        }
        // Every piece of text went out in the lines before: this one carries none.
        json last = response;
        if (traits.events == EventShape::ollama_chat) last["message"]["content"] = "";
        else last["response"] = "";
        h.write(json_dumps(last) + "\n");
        return;
    }
    send_usage_chunk(h, traits.events, response);
    send_oai_sse_event(h, "[DONE]");
}

void send_tool_call_events(ObxServerRequestHandler &h, const json &response, bool include_usage) {
    json calls = json::array();
    try {
        // A missing level makes at() throw, which leaves calls empty and leads to the plain text
        // branch below.
        const json &tc = response.at("choices").at(0).at("message").at("tool_calls");
        if (tc.is_array()) calls = tc;
    } catch (const std::exception &) {
    }
    if (!calls.empty() && calls[0].is_object()) calls[0]["index"] = 0;
    send_stream_headers(h);
    auto chunk = [](json choice) {
        return json{{"id", "ombrel"},
                    {"object", "chat.completion.chunk"},
                    {"created", now_whole()},
                    {"model", friendlymodelname},
                    {"choices", json::array({std::move(choice)})}};
    };
    if (calls.empty()) {
        // No call was found: the stream says what the whole answer says, the
        // text as content and the finish reason of the generation.
        json content = nullptr, reason = "stop";
        try {
            const json &choice = response.at("choices").at(0);
            // The two values are read one after the other, so when the finish reason is missing
            // the content is kept and the reason stays "stop".
            content = choice.at("message").at("content");
            reason = choice.at("finish_reason");
        } catch (const std::exception &) {
        }
        h.write("data: " + json_dumps(chunk({{"index", 0},
                                              {"finish_reason", nullptr},
                                              {"delta", {{"role", "assistant"}, {"content", content}}}})) + "\n\n");
        h.write("data: " + json_dumps(chunk({{"index", 0}, {"finish_reason", reason}, {"delta", json::object()}})) +
                "\n\n");
    } else {
        // The calls go out whole in one chunk, with no finish reason yet; the next chunk has an
        // empty delta and closes the choice with "tool_calls".
        h.write("data: " +
                json_dumps(chunk({{"index", 0},
                                  {"finish_reason", nullptr},
                                  {"delta", {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", calls}}}})) +
                "\n\n");
        h.write("data: " + json_dumps(chunk({{"index", 0}, {"finish_reason", "tool_calls"}, {"delta", json::object()}})) +
                "\n\n");
    }
    // The usage has to go out before "[DONE]", since clients stop reading there.
    if (include_usage) send_usage_chunk(h, EventShape::oai_chat, response);
    h.write("data: [DONE]");
    h.close_connection = true;
}
