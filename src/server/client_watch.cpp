// Engine jobs that stop when their client hangs up (see client_watch.h).
#include "server/client_watch.h"

#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "engine/library.h"

bool client_departed(ObxServerRequestHandler &h, bool &probed) {
    Conn &c = *h.conn;
    if (c.in_memory || c.fd() < 0) return false;
    pollfd p{c.fd(), short(POLLRDHUP), 0};
    // The zero timeout makes this a glance; no event, or a failed poll, counts as still there.
    if (poll(&p, 1, 0) <= 0) return false;
    if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return true;
    if (!(p.revents & POLLRDHUP) || probed) return false;
    if (h.req.version != "HTTP/1.1") return true;
    probed = true;
    try {
        conn_write(c, "HTTP/1.1 100 Continue\r\n\r\n");
    } catch (const ConnError &) {
        return true;
    }
    return false; // a reset, if the client is gone, shows at the next look
}

void run_watching_client(ObxServerRequestHandler &h, const std::function<void()> &job, std::optional<TextSlot> text) {
    // Without a shared slot to stop, the abort goes to the engine as a whole.
    const bool own_slot = text && TextSlot::shared();
    std::exception_ptr job_error;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread worker([&] {
        try {
            job();
        } catch (...) {
            // An exception leaving the thread function would end the process, so it is kept for
            // the request thread, which reads it after the join.
            job_error = std::current_exception();
        }
        // Setting done under the mutex keeps the wake-up from being lost between the waiter's test
        // and its sleep.
        std::lock_guard<std::mutex> lk(m);
        done = true;
        cv.notify_one();
    });
    bool departed = false, stopped = false, probed = false;
    {
        std::unique_lock<std::mutex> lk(m);
        // Each timeout returns false and runs one look at the client; the end of the job leaves
        // the loop at once.
        while (!cv.wait_for(lk, std::chrono::milliseconds(50), [&] { return done; })) {
            if (!departed && h.conn && client_departed(h, probed)) {
                departed = true;
                stopped = own_slot ? text->abort() : abort_engine();
            } else if (departed && !stopped) {
                // The job had not reached the engine yet: ask again until it has.
                stopped = own_slot ? text->abort() : abort_running_job();
            }
        }
    }
    // The worker uses this function's locals by reference, so it must end before anything is
    // thrown.
    worker.join();
    // A departed client takes precedence: an error of the job itself is then dropped.
    if (departed) throw ConnError("the client closed the connection during the job");
    if (job_error) std::rethrow_exception(job_error);
}
