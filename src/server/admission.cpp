// Admission of engine jobs: the queue places and the ticket over the gate.
#include "server/admission.h"

#include <chrono>
#include <thread>

#include "engine/text_slots.h"
#include "server/handler.h"
#include "server/media_engines.h"
#include "server/server_state.h"
#include "settings/settings.h"

// Multiuser 5 gives {5, 4} and multiuser 1 gives {1, 6}; multiuser 0 with media configured is
// raised to 2 and gives {2, 1}.
std::pair<int, int> queue_limits(int multiuser, bool media_configured) {
    int m = multiuser;
    if (m <= 0 && media_configured) m = 2;
    return {m, m > 1 ? m - 1 : 6};
}

bool take_queue_place() {
    auto [m, limit] = queue_limits(args.multiuser, media_configured(args));
    if (m <= 0) return false;
    int q = requestsinqueue.load();
    // A failed exchange reloads q, so the limit is tested against the current count; leaving with
    // q below the limit means the place was taken.
    while (q < limit && !requestsinqueue.compare_exchange_weak(q, q + 1)) {
    }
    return q < limit;
}

void give_back_queue_place() {
    int q = requestsinqueue.load();
    // The test for q above 0 keeps the count from going negative.
    while (q > 0 && !requestsinqueue.compare_exchange_weak(q, q - 1)) {
    }
}

bool AdmissionTicket::enter(bool wait) {
    if (wants_ == Wants::engines) return wait ? (modelbusy.lock(), true) : modelbusy.try_lock();
    slot_ = wait ? modelbusy.lock_place() : modelbusy.try_lock_place();
    return slot_ >= 0;
}

AdmissionTicket::AdmissionTicket(Wants wants) : wants_(wants) {
    // A free text place beside the running generations needs no queue place.
    if (wants_ == Wants::text_place && text_slot_count() > 1 && (admitted_ = enter(false))) return;
    if (take_queue_place()) {
        admitted_ = enter(true);
        // The place is returned as soon as the gate is held, so the queue counts waiting jobs and
        // not this running one.
        give_back_queue_place();
    } else {
        admitted_ = enter(false);
    }
}

AdmissionTicket::AdmissionTicket(AlreadyQueued) : wants_(Wants::engines) {
    admitted_ = enter(true);
    give_back_queue_place();
}

AdmissionTicket::~AdmissionTicket() {
    // A ticket that was turned away holds nothing, so it must neither wait nor unlock.
    if (!admitted_) return;
    // The next job may start 50 ms after this one ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (wants_ == Wants::engines) modelbusy.unlock();
    else modelbusy.unlock_place(slot_);
}

void AdmissionTicket::send_busy(ObxServerRequestHandler &h) {
    h.send_route_error(503, "Server is busy; please try again later.", "service_unavailable");
}
