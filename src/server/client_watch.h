// Watching a request's client while its engine job runs: the job blocks on a
// worker thread while the request thread polls the connection, and a client
// that hangs up has the engine asked to stop, so that the busy lock comes
// free within one step of the job instead of at its end.
#pragma once

#include <functional>

#include "server/handler.h"

// Whether the client of a connection has hung up: the peer closed its side or
// the socket failed. (A request was read whole before it got here, so the
// peer has nothing more to say.) Never for an in-memory connection.
bool client_departed(const Conn &c);

// Runs `job` on a worker thread while this thread watches h's connection every
// 50 ms. When the client hangs up, the engine is asked to abort (again at
// each look until a library job was there to stop), and ConnError is thrown
// after the job has returned; otherwise an exception of the job is passed on.
void run_watching_client(ObxServerRequestHandler &h, const std::function<void()> &job);
