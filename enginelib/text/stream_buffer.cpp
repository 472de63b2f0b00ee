// The published pieces of the running generation (see stream_buffer.h).
#include "text/stream_buffer.h"

#include "engine/records.h"

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>

namespace {
std::mutex mu;
// The deque never moves its elements on push_back, so a piece's bytes stay
// where they are until the next reset.
std::deque<std::string> pieces;
// Earlier generations' pieces are kept one round longer: a slow reader may
// still hold a pointer from the generation that just ended.
std::deque<std::string> previous;
std::atomic<bool> finished{false};
std::atomic<int32_t> stop_reason{OBX_STOP_NONE};
} // namespace

void stream_reset() {
    std::lock_guard<std::mutex> lock(mu);
    previous.swap(pieces);
    pieces.clear();
    finished = false;
    stop_reason = OBX_STOP_NONE;
}

void stream_push(const std::string &piece) {
    std::lock_guard<std::mutex> lock(mu);
    pieces.push_back(piece);
}

void stream_finish(int32_t stopreason) {
    std::lock_guard<std::mutex> lock(mu);
    stop_reason = stopreason;
    finished = true;
}

int32_t stream_count() {
    std::lock_guard<std::mutex> lock(mu);
    return (int32_t)pieces.size();
}

const char *stream_piece(int32_t i) {
    std::lock_guard<std::mutex> lock(mu);
    if (i < 0 || (size_t)i >= pieces.size()) return nullptr;
    return pieces[(size_t)i].c_str();
}

bool stream_finished() { return finished; }
int32_t stream_stop_reason() { return stop_reason; }

std::string stream_text() {
    std::lock_guard<std::mutex> lock(mu);
    std::string out;
    for (const auto &p : pieces) out += p;
    return out;
}
