// The engines' gate: text places and the engines alone, waiters in line.
#include "server/engine_gate.h"

// Hands out text places and sole use of the engines through a line of numbered tickets. An entry
// takes next_ticket_ and sleeps until serving_ reaches it and may_enter agrees; leaving frees the
// place and wakes the sleepers to look again. State changes under mu_, and publish() sums it up in
// busy_ for readers without the lock.
EngineGate modelbusy;

bool EngineGate::may_enter(Want w) const {
    if (alone_) return false;
    // With 2 slots and 1 running, a place may enter while a job alone must wait for 0.
    return w == Want::alone ? running_ == 0 : running_ < text_slot_count();
}

int EngineGate::enter(Want w, bool wait) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!wait && (next_ticket_ != serving_ || !may_enter(w))) return -1;
    const uint64_t ticket = next_ticket_++;
    publish();
    cv_.wait(lock, [&] { return serving_ == ticket && may_enter(w); });
    serving_++;
    int slot = 0;
    if (w == Want::alone) {
        alone_ = true;
    } else {
        while (taken_[slot]) slot++;
        taken_[slot] = true;
        running_++;
    }
    publish();
    cv_.notify_all(); // the next in line may enter too
    return slot;
}

void EngineGate::leave(int slot, bool alone) {
    std::lock_guard<std::mutex> lock(mu_);
    if (alone) {
        alone_ = false;
    } else if (slot >= 0 && slot < text_slots_max && taken_[slot]) {
        taken_[slot] = false;
        running_--;
    }
    publish();
    cv_.notify_all();
}

void EngineGate::publish() {
    busy_ = alone_ || running_ >= text_slot_count() || next_ticket_ != serving_;
}

void EngineGate::lock() { enter(Want::alone, true); }
bool EngineGate::try_lock() { return enter(Want::alone, false) >= 0; }
void EngineGate::unlock() { leave(-1, true); }
int EngineGate::lock_place() { return enter(Want::place, true); }
int EngineGate::try_lock_place() { return enter(Want::place, false); }
void EngineGate::unlock_place(int slot) { leave(slot, false); }
