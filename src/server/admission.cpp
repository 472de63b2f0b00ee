#include "server/admission.h"

#include <chrono>
#include <thread>

#include "server/handler.h"
#include "server/media_engines.h"
#include "server/server_state.h"
#include "settings/settings.h"

std::pair<int, int> queue_limits(int multiuser, bool media_configured) {
    int m = multiuser;
    if (m <= 0 && media_configured) m = 2;
    return {m, m > 1 ? m - 1 : 6};
}

bool take_queue_place() {
    auto [m, limit] = queue_limits(args.multiuser, media_configured(args));
    if (m <= 0) return false;
    int q = requestsinqueue.load();
    while (q < limit && !requestsinqueue.compare_exchange_weak(q, q + 1)) {
    }
    return q < limit;
}

void give_back_queue_place() {
    int q = requestsinqueue.load();
    while (q > 0 && !requestsinqueue.compare_exchange_weak(q, q - 1)) {
    }
}

AdmissionTicket::AdmissionTicket() {
    if (take_queue_place()) {
        modelbusy.lock();
        admitted_ = true;
        give_back_queue_place();
    } else {
        admitted_ = modelbusy.try_lock();
    }
}

AdmissionTicket::AdmissionTicket(AlreadyQueued) {
    modelbusy.lock();
    admitted_ = true;
    give_back_queue_place();
}

AdmissionTicket::~AdmissionTicket() {
    if (!admitted_) return;
    // The next job may start 50 ms after this one ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    modelbusy.unlock();
}

void AdmissionTicket::send_busy(ObxServerRequestHandler &h) {
    h.send_route_error(503, "Server is busy; please try again later.", "service_unavailable");
}
