// Admission of engine jobs (text, image, speech, transcription, embeddings)
// through the engines' gate (engine_gate.h): a text generation takes one text
// place, any other job the engines alone. A bounded queue of requests waits
// for the gate, and a request that finds the queue full is turned away with
// 503. With several text places a text job takes a free one at once: the
// queue counts only the jobs beyond the running ones.
#pragma once

#include <utility>

class ObxServerRequestHandler;

// Queue places for a multiuser value and whether media models are configured
// (the first is the effective multiuser value, the second the queue limit).
std::pair<int, int> queue_limits(int multiuser, bool media_configured);

// Takes a place in the queue of jobs waiting at the gate, for a job
// that will wait for it later (and maybe on another thread); false when
// queueing is off or every place is taken. A place is given back by an
// AdmissionTicket made with `already_queued`, or by give_back_queue_place when
// the job will not run.
bool take_queue_place();
void give_back_queue_place();

// A place on the engines for one job. Construction (after trying a free text
// place when there are several) waits in the queue for the gate when a queue
// place is free and otherwise tries it once; the destructor lets the next job
// in. Serve the job only when admitted().
class AdmissionTicket {
  public:
    // What the job takes: the engines alone, or one text place.
    enum class Wants { engines, text_place };
    explicit AdmissionTicket(Wants wants = Wants::engines);
    // For a job that took its queue place with take_queue_place: waits for the
    // engines alone, then gives the place back.
    struct AlreadyQueued {};
    static constexpr AlreadyQueued already_queued{};
    explicit AdmissionTicket(AlreadyQueued);
    ~AdmissionTicket();
    AdmissionTicket(const AdmissionTicket &) = delete;
    AdmissionTicket &operator=(const AdmissionTicket &) = delete;

    bool admitted() const { return admitted_; }
    // The generation slot of an admitted text job (0 for the engines alone).
    int slot() const { return slot_; }
    // The 503 answer for a request that was not admitted, in its route's error shape.
    static void send_busy(ObxServerRequestHandler &h);

  private:
    // Takes the gate, waiting or not; true when it is held.
    bool enter(bool wait);

    Wants wants_;
    bool admitted_ = false;
    int slot_ = 0;
};
