// Giving request memory back to the system. The rule: after any burst of
// requests the idle server holds about what it held at its start. Request
// buffers of 256 KiB and more are mapped on their own, so that freeing one
// returns it at once (the allocator would otherwise raise that size as large
// blocks come and go, and keep them); server threads share a bounded number
// of allocator arenas; and when a request that brought 1 MiB or more is done,
// the free pages of every arena are handed back. No server thread keeps a
// request's buffers after answering it (see ObxServerRequestHandler::handle).
#pragma once

#include <cstddef>

// Sets the allocator up by the rule above; once, before the server threads start.
void memory_return_setup();

// A request of `request_bytes` is done and its buffers freed: hands free pages
// back when it was large.
void memory_return_after_request(size_t request_bytes);
