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

// Status and headers of an event stream.
void send_stream_headers(ObxServerRequestHandler &h);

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
    std::string error; // the engine's reason when the generation failed; written before done
};

// Writes the whole streamed answer of dialect 2, 3 or 4 (nothing for a chat
// completion with tools). Client disconnects end it and abort the engine.
void handle_sse_stream(ObxServerRequestHandler &h, const json &genparams, Dialect dialect,
                       const StreamWorker *worker = nullptr);

// The answer of a streamed chat completion with tools, from the finished response.
void send_tool_call_events(ObxServerRequestHandler &h, const json &response);
