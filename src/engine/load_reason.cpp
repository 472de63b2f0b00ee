// Keeping what the engine library prints during a model load: standard output
// and error go through pipes, and one thread passes every byte on to where the
// stream went before and keeps a copy.
#include "engine/load_reason.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <thread>
#include <vector>

#include "common/utf8.h"

namespace {

// Enough of the end of the output for any reason; a debug-mode load prints far more.
constexpr size_t kept_bytes = 64 * 1024;

void write_all(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return; // the stream went nowhere writable: the copy is still kept
        p += w;
        n -= (size_t)w;
    }
}

class Tap {
  public:
    // Streams 1 and 2 go through pipes from here on; when that cannot be set
    // up they stay as they are and nothing is kept.
    Tap() {
        fflush(stdout);
        fflush(stderr);
        for (int i = 0; i < 2; i++) {
            int p[2];
            if (pipe(p) != 0) break;
            to_[i] = dup(i + 1);
            if (to_[i] < 0 || dup2(p[1], i + 1) < 0) {
                if (to_[i] >= 0) close(to_[i]);
                to_[i] = -1;
                close(p[0]);
                close(p[1]);
                break;
            }
            close(p[1]);
            from_[i] = p[0];
        }
        if (from_[0] >= 0 && from_[1] >= 0) {
            pump_ = std::thread([this] { pump(); });
        } else {
            put_back();
            close_all();
        }
    }

    ~Tap() { finish(); }

    // Puts the streams back, passes on what is still in the pipes, and returns
    // the copy. Only the first call does anything.
    std::string finish() {
        put_back();
        if (pump_.joinable()) {
            stopping_ = true;
            pump_.join();
        }
        close_all();
        return kept_;
    }

  private:
    int to_[2] = {-1, -1};   // where streams 1 and 2 went before
    int from_[2] = {-1, -1}; // the pipes' reading ends
    std::thread pump_;
    std::atomic<bool> stopping_{false};
    std::string kept_;

    void put_back() {
        fflush(stdout);
        fflush(stderr);
        // This closes the pipes' writing ends held there: the pump then reads
        // what is left and the end of each pipe.
        for (int i = 0; i < 2; i++)
            if (to_[i] >= 0) dup2(to_[i], i + 1);
    }

    void close_all() {
        for (int *fds : {to_, from_})
            for (int i = 0; i < 2; i++)
                if (fds[i] >= 0) {
                    close(fds[i]);
                    fds[i] = -1;
                }
    }

    void keep(const char *p, size_t n) {
        kept_.append(p, n);
        if (kept_.size() > 2 * kept_bytes) kept_.erase(0, kept_.size() - kept_bytes);
    }

    void pump() {
        // Standard error first when both have something: the library's own
        // "Error:" line on standard output follows the details beneath it.
        pollfd fds[2] = {{from_[1], POLLIN, 0}, {from_[0], POLLIN, 0}};
        const int to[2] = {to_[1], to_[0]};
        char buf[4096];
        while (fds[0].fd >= 0 || fds[1].fd >= 0) {
            // Once the streams are back, a pipe still held open elsewhere (by a
            // child process) is not waited for.
            const bool stopping = stopping_;
            int n = poll(fds, 2, stopping ? 0 : 100);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 || (n == 0 && stopping)) break;
            for (int i = 0; i < 2; i++) {
                if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                ssize_t r = read(fds[i].fd, buf, sizeof buf);
                if (r < 0 && errno == EINTR) continue;
                if (r <= 0) {
                    fds[i].fd = -1; // its end: the stream is back where it was
                    continue;
                }
                write_all(to[i], buf, (size_t)r);
                keep(buf, (size_t)r);
            }
        }
    }
};

} // namespace

std::string last_printed_lines(const std::string &printed, size_t lines) {
    // As a terminal shows it: after a carriage return the next text overwrites the line.
    std::vector<std::string> all(1);
    bool back_to_start = false;
    for (char c : printed) {
        if (c == '\n') {
            all.emplace_back();
            back_to_start = false;
        } else if (c == '\r') {
            back_to_start = true;
        } else {
            if (back_to_start) all.back().clear();
            back_to_start = false;
            all.back() += c;
        }
    }
    std::vector<std::string> kept;
    for (auto it = all.rbegin(); it != all.rend() && kept.size() < lines; ++it) {
        std::string line = str_strip(utf8_drop_invalid(*it));
        if (!line.empty()) kept.push_back(utf8_prefix(line, 300));
    }
    std::string out;
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) out += (out.empty() ? "" : "\n") + *it;
    return out;
}

bool load_keeping_reason(const std::function<bool()> &load, std::string &reason) {
    Tap tap;
    const bool ok = load();
    const std::string printed = tap.finish();
    reason = ok ? "" : last_printed_lines(printed, load_reason_lines);
    return ok;
}
