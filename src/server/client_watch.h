// Watching a request's client while its engine job runs: the job blocks on a
// worker thread while the request thread polls the connection, and a client
// that hangs up has the engine asked to stop, so that the busy lock comes
// free within one step of the job instead of at its end.
#pragma once

#include <functional>
#include <optional>

#include "engine/text_slots.h"

#include "server/handler.h"

// Whether the client of h's connection has gone, looked at without waiting.
// A request was read whole before it got here, so the end of the client's
// sending side alone does not tell: a client may half-close and still wait
// for its answer. Gone is a connection that failed or was reset, or, for a
// client that ended its sending side, one that cannot take an interim
// "100 Continue" (sent once, to HTTP/1.1 clients only: its write makes a
// closed peer answer with a reset). An HTTP/1.0 client may hear no interim
// answer, so for it the end of its sending side counts as gone. `probed`
// keeps, between looks, whether that interim answer was sent. Never gone for
// an in-memory connection.
bool client_departed(ObxServerRequestHandler &h, bool &probed);

// Runs `job` on a worker thread while this thread watches h's connection every
// 50 ms. When the client hangs up, the engine is asked to abort (again at
// each look until a library job was there to stop), and ConnError is thrown
// after the job has returned; otherwise an exception of the job is passed on.
// A generation in one of several slots has only its own slot stopped.
void run_watching_client(ObxServerRequestHandler &h, const std::function<void()> &job,
                         std::optional<TextSlot> text = std::nullopt);
