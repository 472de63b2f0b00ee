// WebSocket connections over wslay's event API: the handshake on the request
// thread, then one poll loop that owns every connection and its wslay state.
#include "server/websockets.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <openssl/evp.h>
#include <wslay/wslay.h>

#include "common/base64.h"
#include "common/utf8.h"
#include "server/conn.h"
#include "server/handler.h"
#include "server/metrics.h"

namespace {

// Upgrades requests to WebSockets and serves them from one detached thread. The request thread
// checks the handshake, reserves a place in the count, writes the 101 answer and hands the
// connection to Hub::adopt; messages enter through Hub::post. Both leave their work under a mutex
// and wake the thread, which alone touches the wslay state, so that state needs no lock. A
// reserved place is given back once: by the upgrade if its answer fails, otherwise by the thread.
// wslay keeps a raw pointer to the WsConn, so the object must stay at one address, hence no copies
// and a unique_ptr.
struct WsConn {
    Conn conn;
    std::string client_id;
    wslay_event_context_ptr ctx = nullptr;
    bool failed = false;
    WsConn() = default;
    WsConn(const WsConn &) = delete;
    WsConn &operator=(const WsConn &) = delete;
    ~WsConn() {
        if (ctx) wslay_event_context_free(ctx);
    }
};

// "Would block" makes wslay_event_recv stop and return 0, so the connection lives on; a callback
// failure makes it return an error, which run() turns into `failed`. on_send reports to
// wslay_event_send in the same way.
ssize_t on_recv(wslay_event_context_ptr ctx, uint8_t *buf, size_t len, int, void *user) {
    const long r = conn_read_some(static_cast<WsConn *>(user)->conn, reinterpret_cast<char *>(buf), len);
    if (r > 0) return r;
    wslay_event_set_error(ctx, r == 0 ? WSLAY_ERR_WOULDBLOCK : WSLAY_ERR_CALLBACK_FAILURE);
    return -1;
}

ssize_t on_send(wslay_event_context_ptr ctx, const uint8_t *data, size_t len, int, void *user) {
    const long r = conn_write_some(static_cast<WsConn *>(user)->conn, reinterpret_cast<const char *>(data), len);
    if (r > 0) return r;
    wslay_event_set_error(ctx, r == 0 ? WSLAY_ERR_WOULDBLOCK : WSLAY_ERR_CALLBACK_FAILURE);
    return -1;
}

// The masking callback may be null because a server sends its frames unmasked. With no message
// callback, whatever clients send is read and dropped.
const wslay_event_callbacks callbacks = {on_recv, on_send, nullptr, nullptr, nullptr, nullptr, nullptr};

struct Outgoing {
    std::optional<std::string> to; // a client id; none for every connection
    std::string text;
};

class Hub {
  public:
    static Hub &get() {
        static Hub hub;
        return hub;
    }

    // A failed exchange reloads n, so the limit is tested again on the fresh count. A successful
    // one leaves n at the old value: at 63 the count becomes 64 and 63 < 64 answers true, while
    // the next caller sees 64 and gets false.
    bool reserve() {
        size_t n = count_.load();
        while (n < websocket_max_connections && !count_.compare_exchange_weak(n, n + 1)) {
        }
        return n < websocket_max_connections;
    }
    void release() { count_--; }
    size_t count() const { return count_; }

    // The thread starts with the first connection. The connection is listed before the wake, so
    // the woken thread finds it.
    void adopt(std::unique_ptr<WsConn> c, std::string greeting) {
        std::call_once(started_, [this] { std::thread([this] { run(); }).detach(); });
        {
            std::lock_guard<std::mutex> lock(mu_);
            arriving_.emplace_back(std::move(c), std::move(greeting));
        }
        wake();
    }

    void post(Outgoing m) {
        if (count_ == 0) return; // nobody to tell
        {
            std::lock_guard<std::mutex> lock(mu_);
            // A full outbox drops the new message without telling the caller; those already
            // waiting keep their order.
            if (outbox_.size() >= websocket_max_outbox) return;
            outbox_.push_back(std::move(m));
        }
        wake();
    }

  private:
    Hub() : wake_fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

    void wake() {
        const uint64_t one = 1;
        if (write(wake_fd_, &one, sizeof one) < 0) {
            // the counter is already non-zero: the thread wakes anyway
        }
    }

    static void queue(WsConn &c, const std::string &text) {
        // Counts what wslay still holds unsent plus this text. Going over the limit just marks the
        // connection; the sweep in run() closes it and gives its place back.
        if (wslay_event_get_queued_msg_length(c.ctx) + text.size() > websocket_max_unsent_bytes) {
            c.failed = true; // it stopped reading
            return;
        }
        // wslay copies the payload when it queues a message, so `text` may go away afterwards.
        const wslay_event_msg m{WSLAY_TEXT_FRAME, reinterpret_cast<const uint8_t *>(text.data()), text.size()};
        wslay_event_queue_msg(c.ctx, &m); // refused only once a close is under way
    }

    void run() {
        std::vector<std::unique_ptr<WsConn>> live;
        std::vector<pollfd> fds;
        for (;;) {
            std::vector<std::pair<std::unique_ptr<WsConn>, std::string>> arriving;
            std::deque<Outgoing> outbox;
            {
                // Both queues are taken in one short lock, which leaves the wslay and socket work
                // below free of it and keeps senders from waiting on a slow pass.
                std::lock_guard<std::mutex> lock(mu_);
                arriving.swap(arriving_);
                outbox.swap(outbox_);
            }
            for (auto &[c, greeting] : arriving) {
                if (wslay_event_context_server_init(&c->ctx, &callbacks, c.get()) != 0) {
                    // This connection does not reach `live`, so the sweep would not release its
                    // place; it has to happen here.
                    c->ctx = nullptr;
                    c->conn.abandon();
                    release();
                    continue;
                }
                wslay_event_config_set_max_recv_msg_length(c->ctx, websocket_max_message);
                queue(*c, greeting);
                // What the client sent right behind its handshake is already buffered.
                if (wslay_event_recv(c->ctx) != 0) c->failed = true;
                live.push_back(std::move(c));
            }
            // Arrivals joined `live` above, so a message posted after a connection was adopted
            // reaches it, behind its greeting.
            for (const Outgoing &m : outbox)
                for (auto &c : live)
                    if (!m.to || c->client_id == *m.to) queue(*c, m.text);

            // Connections that failed or finished their closing handshake go.
            std::erase_if(live, [this](const std::unique_ptr<WsConn> &c) {
                // wslay wants neither reading nor writing once the closing handshake is done. The
                // sweep comes before the poll set is built, so no closed descriptor gets into it.
                if (!c->failed && (wslay_event_want_read(c->ctx) || wslay_event_want_write(c->ctx))) return false;
                c->conn.close();
                release();
                return true;
            });

            // Slot 0 is the wake descriptor and live[i] sits at fds[i + 1], so `live` must not
            // change between here and the loop that reads revents.
            fds.assign(1, pollfd{wake_fd_, POLLIN, 0});
            for (auto &c : live) {
                short events = 0;
                if (wslay_event_want_read(c->ctx)) events |= POLLIN;
                if (wslay_event_want_write(c->ctx)) events |= POLLOUT;
                fds.push_back(pollfd{c->conn.fd(), events, 0});
            }
            if (poll(fds.data(), fds.size(), -1) < 0) continue;
            if (fds[0].revents & POLLIN) {
                uint64_t n;
                // Reading resets the counter; left non-zero, it would make each later poll return
                // at once. It is drained before the queues are swapped on the next pass, so work
                // added meanwhile is not missed.
                while (read(wake_fd_, &n, sizeof n) > 0) {
                }
            }
            for (size_t i = 0; i < live.size(); i++) {
                WsConn &c = *live[i];
                const short ev = fds[i + 1].revents;
                if ((ev & (POLLIN | POLLHUP | POLLERR)) && wslay_event_recv(c.ctx) != 0) c.failed = true;
                // poll reports a hang-up even when no events were asked for. Without this, a
                // connection that wslay no longer reads could keep the loop spinning.
                if ((ev & (POLLHUP | POLLERR)) && !wslay_event_want_read(c.ctx)) c.failed = true; // gone
                // Tried without waiting for POLLOUT, so a pong queued by the read above can leave
                // in the same pass. A full socket just means "would block", and the next poll
                // waits for room.
                if (!c.failed && wslay_event_want_write(c.ctx) && wslay_event_send(c.ctx) != 0) c.failed = true;
            }
        }
    }

    std::mutex mu_;
    std::vector<std::pair<std::unique_ptr<WsConn>, std::string>> arriving_;
    std::deque<Outgoing> outbox_;
    std::atomic<size_t> count_{0};
    const int wake_fd_;
    std::once_flag started_;
};

} // namespace

// The appended text is the fixed GUID of the WebSocket protocol. The SHA-1 digest has 20 bytes,
// which gives 28 base64 characters.
std::string websocket_accept(const std::string &key) {
    const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha1(), nullptr);
    return base64_encode(std::string_view(reinterpret_cast<const char *>(digest), len));
}

void websocket_upgrade(ObxServerRequestHandler &h, const std::string &client_id, const std::string &greeting) {
    const std::string *key = h.req.header("Sec-WebSocket-Key");
    const std::string *upgrade = h.req.header("Upgrade");
    const std::string *version = h.req.header("Sec-WebSocket-Version");
    // The Upgrade value is compared without regard to case, and a missing version header is let
    // through; one that is present must be 13.
    if (!key || key->empty() || !upgrade || str_lower(*upgrade) != "websocket" || (version && *version != "13")) {
        h.send_json_error(400, "This route opens a WebSocket (version 13).", "bad_request");
        return;
    }
    Hub &hub = Hub::get();
    // The place is taken before the 101 answer, because after the switch of protocols a 503 could
    // no longer be sent.
    if (!hub.reserve()) {
        h.send_json_error(503, "Too many WebSocket connections are open; please try again later.",
                          "service_unavailable");
        return;
    }
    try {
        metrics_count_answer(h.route_group, 101);
        h.write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Accept: " + websocket_accept(*key) + "\r\n\r\n");
    } catch (...) {
        hub.release();
        throw;
    }
    auto c = std::make_unique<WsConn>();
    c->conn = std::move(*h.conn);
    c->client_id = client_id;
    // Must happen before the hand-over: a blocking read or write on one socket would stall the
    // thread that serves the others.
    conn_set_nonblocking(c->conn);
    hub.adopt(std::move(c), greeting);
}

void websocket_send(const std::string &client_id, std::string text) { Hub::get().post({client_id, std::move(text)}); }

void websocket_broadcast(std::string text) { Hub::get().post({std::nullopt, std::move(text)}); }

size_t websocket_connections() { return Hub::get().count(); }
