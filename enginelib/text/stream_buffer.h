// The pieces of a slot's running generation, published for other threads. A
// piece is the raw bytes of one token and may end inside a UTF-8 character.
// Pointers handed out stay valid until the slot's next generation begins.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "engine/records.h"

class StreamBuffer {
  public:
    // Begins a new generation: forgets the pieces of the previous one.
    void reset();
    void push(const std::string &piece);
    // Marks the end with its stop reason (OBX_STOP_END or OBX_STOP_LENGTH).
    void finish(int32_t stopreason);

    int32_t count() const;
    const char *piece(int32_t i) const; // null when out of range
    bool finished() const { return finished_; }
    int32_t stop_reason() const { return stop_reason_; }
    std::string text() const; // every piece so far, joined

  private:
    mutable std::mutex mu_;
    // The deque never moves its elements on push_back, so a piece's bytes
    // stay where they are until the next reset.
    std::deque<std::string> pieces_;
    // Earlier generations' pieces are kept one round longer: a slow reader
    // may still hold a pointer from the generation that just ended.
    std::deque<std::string> previous_;
    std::atomic<bool> finished_{false};
    std::atomic<int32_t> stop_reason_{OBX_STOP_NONE};
};
