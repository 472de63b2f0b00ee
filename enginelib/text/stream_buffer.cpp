// The published pieces of a running generation (see stream_buffer.h).
#include "text/stream_buffer.h"

void StreamBuffer::reset() {
    std::lock_guard<std::mutex> lock(mu_);
    // Swapping leaves the strings in place, so pointers from piece() survive this reset; the next
    // one frees them.
    previous_.swap(pieces_);
    pieces_.clear();
    finished_ = false;
    stop_reason_ = OBX_STOP_NONE;
}

void StreamBuffer::push(const std::string &piece) {
    std::lock_guard<std::mutex> lock(mu_);
    pieces_.push_back(piece);
}

void StreamBuffer::finish(int32_t stopreason) {
    std::lock_guard<std::mutex> lock(mu_);
    // The reason is stored before the flag because both are read without the lock: a reader that
    // sees finished() true then also gets this generation's stop reason.
    stop_reason_ = stopreason;
    finished_ = true;
}

int32_t StreamBuffer::count() const {
    std::lock_guard<std::mutex> lock(mu_);
    return (int32_t)pieces_.size();
}

const char *StreamBuffer::piece(int32_t i) const {
    std::lock_guard<std::mutex> lock(mu_);
    if (i < 0 || (size_t)i >= pieces_.size()) return nullptr;
    return pieces_[(size_t)i].c_str();
}

std::string StreamBuffer::text() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::string out;
    for (const auto &p : pieces_) out += p;
    return out;
}
