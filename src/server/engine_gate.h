// The gate of the engines, one for the whole process (modelbusy): a job takes
// either one text place (a generation slot) or the engines alone (a media job:
// image, speech, transcription, embeddings). There are as many text places as
// the text model has slots; with one, a text place is the engines alone.
//
// Waiters pass in the order they came: a job alone at the head of the line
// waits for the running generations to end and holds back everyone behind it,
// so no new slot starts meanwhile; the generations behind it wait for that one
// job only. Neither kind can starve the other.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "engine/text_slots.h"

class EngineGate {
  public:
    // The engines alone: waits for the running jobs to end.
    void lock();
    // The same when nobody waits and nothing runs; false otherwise.
    bool try_lock();
    void unlock();

    // One text place: waits for one, and answers its slot.
    int lock_place();
    // A free place when nobody waits; -1 otherwise.
    int try_lock_place();
    void unlock_place(int slot);

    // Busy: a newcomer's text job could not start now (every place taken,
    // the engines held alone, or someone waiting ahead).
    bool locked() const { return busy_; }

  private:
    enum class Want { alone, place };
    bool may_enter(Want w) const; // (under mu_)
    int enter(Want w, bool wait);
    void leave(int slot, bool alone);
    void publish(); // (under mu_)

    std::mutex mu_;
    std::condition_variable cv_;
    bool taken_[text_slots_max] = {};
    int running_ = 0;           // text places taken
    bool alone_ = false;        // the engines held alone
    uint64_t next_ticket_ = 0;  // the line: the ticket the next comer takes
    uint64_t serving_ = 0;      //           and the one at its head
    std::atomic<bool> busy_{false};
};

extern EngineGate modelbusy;
