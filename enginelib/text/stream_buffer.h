// The pieces of the running generation, published for other threads. A piece
// is the raw bytes of one token and may end inside a UTF-8 character.
// Pointers handed out stay valid until the next generation begins.
#pragma once

#include <cstdint>
#include <string>

// Begins a new generation: forgets the pieces of the previous one.
void stream_reset();
void stream_push(const std::string &piece);
// Marks the end with its stop reason (OBX_STOP_END or OBX_STOP_LENGTH).
void stream_finish(int32_t stopreason);

int32_t stream_count();
const char *stream_piece(int32_t i); // null when out of range
bool stream_finished();
int32_t stream_stop_reason();
std::string stream_text(); // every piece so far, joined
