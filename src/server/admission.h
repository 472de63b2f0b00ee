// Admission of engine jobs (text, image, speech, transcription, embeddings):
// one job at a time holds the busy lock; a bounded queue of requests waits
// for it, and a request that finds the queue full is turned away with 503.
#pragma once

#include <utility>

class ObxServerRequestHandler;

// Queue places for a multiuser value and whether media models are configured
// (the first is the effective multiuser value, the second the queue limit).
std::pair<int, int> queue_limits(int multiuser, bool media_configured);

// Takes a place in the queue of jobs waiting for the busy lock, for a job
// that will wait for it later (and maybe on another thread); false when
// queueing is off or every place is taken. A place is given back by an
// AdmissionTicket made with `already_queued`, or by give_back_queue_place when
// the job will not run.
bool take_queue_place();
void give_back_queue_place();

// A place on the engines for one job. Construction waits in the queue for the
// busy lock when a queue place is free and otherwise tries the lock once; the
// destructor lets the next job in. Serve the job only when admitted().
class AdmissionTicket {
  public:
    AdmissionTicket();
    // For a job that took its queue place with take_queue_place: waits for the
    // busy lock, then gives the place back.
    struct AlreadyQueued {};
    static constexpr AlreadyQueued already_queued{};
    explicit AdmissionTicket(AlreadyQueued);
    ~AdmissionTicket();
    AdmissionTicket(const AdmissionTicket &) = delete;
    AdmissionTicket &operator=(const AdmissionTicket &) = delete;

    bool admitted() const { return admitted_; }
    // The 503 answer for a request that was not admitted, in its route's error shape.
    static void send_busy(ObxServerRequestHandler &h);

  private:
    bool admitted_ = false;
};
