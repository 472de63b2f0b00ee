// Token streaming: the stream task that polls the engine while the generation
// runs on a worker thread and writes server-sent events in the caller's dialect.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "common/json.h"
#include "server/handler.h"
#include "translate/dialects.h"

// True when, for some i up to maxcheck characters, the last i characters of a
// equal the first i characters of b.
bool string_has_overlap(const std::string &str_a, const std::string &str_b, size_t maxcheck);

// Whether the newly generated text might belong to a stop sequence (see the stream task).
bool string_contains_or_overlaps_sequence_substring(const std::string &inputstr,
                                                    const std::vector<std::string> &sequences);

void send_oai_sse_event(ObxServerRequestHandler &h, const std::string &data);
void send_qai_sse_event(ObxServerRequestHandler &h, const std::string &data);

// Status and headers of a stream (server-sent events, or JSON lines).
void send_stream_headers(ObxServerRequestHandler &h, StreamFraming framing = StreamFraming::events);

// What the stream task knows of the worker running its generation. The
// engine's stream state belongs to the previous generation until the worker
// reaches the engine; a worker that ended without reaching it (an error, or a
// deferred abort) sets `skipped` before `done`.
struct StreamWorker {
    std::atomic<bool> done{false};
    std::atomic<bool> skipped{false};
    // The engine's generation count before the worker started: until it moves
    // (or the worker is done), the engine still shows the previous stream.
    int engine_gens_before = 0;
    int slot = 0; // the generation slot it runs in
    std::string error; // the engine's reason when the generation failed; written before done
};

// How a stream task ended. Some streams close with what only the finished
// generation knows: the usage chunk an OpenAI client asked for with
// stream_options.include_usage, or the whole answer (with "done": true and
// its counts and durations) that ends a stream of JSON lines. Those are left
// open for send_stream_close.
struct StreamEnd {
    bool awaits_close = false;
};

// Writes the streamed answer of a dialect that may stream (nothing for a chat
// completion with tools). Client disconnects end it and abort the engine.
StreamEnd handle_sse_stream(ObxServerRequestHandler &h, const json &genparams, Dialect dialect,
                            const StreamWorker *worker = nullptr);

// Closes a stream that awaits the finished answer: `response` is the dialect's
// blocking answer, or null when the generation failed (then `error` says why).
void send_stream_close(ObxServerRequestHandler &h, Dialect dialect, const json &response, const std::string &error);

// Whether an OpenAI client asked for the usage chunk at the end of its stream
// (stream_options.include_usage).
bool wants_usage(const json &genparams);

// The answer of a streamed chat completion with tools, from the finished
// response; with `include_usage` the usage chunk comes before "[DONE]".
void send_tool_call_events(ObxServerRequestHandler &h, const json &response, bool include_usage = false);
