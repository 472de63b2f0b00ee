// Process-wide values of the HTTP layer. The launch sequence fills the
// password, the pages and the story before it starts the server pool; the
// request threads read and update the rest.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/locked.h"
#include "server/engine_gate.h"

// API key in force (the trimmed password setting); empty means no protection.
extern std::string password;

// The engines' gate (modelbusy): text places and the engines alone. Other
// routes ask whether it is busy without taking it.
// Requests waiting in line at modelbusy.
extern std::atomic<int> requestsinqueue;
// Finish reason of the generation in flight or the last one: "stop", "length",
// "tool_calls"; absent while a generation runs or before the first.
extern Locked<std::optional<std::string>> currfinishreason;

// Per-request access log on standard error; the launch sequence clears it
// unless debugmode is 1.
extern std::atomic<bool> showdebug;
// The TLS certificate pair given in the settings is usable.
extern std::atomic<bool> sslvalid;

// This server's own address, as its own clients (the no-script page, the horde
// worker, the tunnel tool) reach it: "https" with valid TLS files, else
// "http"; then the host setting (or "localhost" when it is empty or when
// use_host is false) and the port setting.
std::string own_endpoint(bool use_host = true);
// The same with `host` (a name or an IP address) in place of the host setting.
std::string own_endpoint_at(const std::string &host);
// A JSON request to this server's own endpoint (`path` from "/"), with the
// nocertify setting for its certificate; the decoded answer, or nothing. A
// null body asks with GET. `at` (an IP address) asks that address instead,
// without checking the certificate, which names a host and not an address:
// such a question is about who answers there, and the answer itself tells.
std::optional<json> ask_own_server(const std::string &path, const json &body, double timeout_s,
                                   const std::string &at = "");

// Seconds since the epoch (fractional).
double time_now();
extern double start_time;
extern std::atomic<double> last_req_time;
extern std::atomic<double> last_non_horde_req_time;

// Limits offered to the AI Horde (4096 and 400 unless the horde settings say otherwise).
extern int maxhordectx;
extern int maxhordelen;

// Served pages (absent when their file could not be read) and the preloaded story bytes.
extern std::optional<std::string> embedded_qailite;
extern std::optional<std::string> embedded_obx_docs;
extern std::optional<std::string> embedded_obx_sdui;
extern std::optional<std::string> preloaded_story;

// The save data store: its slots under their own lock (absent when there is
// no store), and whether there is a store, readable without that lock.
class SaveStore {
  public:
    std::optional<json> get() const { return slots_.get(); }
    void set(std::optional<json> v) {
        slots_.with([&](std::optional<json> &s) {
            s = std::move(v);
            present_ = s.has_value();
            return true;
        });
    }
    // Runs f on the slots under the lock and returns what f returns.
    template <typename F> auto with(F &&f) {
        return slots_.with([&](std::optional<json> &s) {
            struct Publish {
                const std::optional<json> &s;
                std::atomic<bool> &present;
                ~Publish() { present = s.has_value(); }
            } publish{s, present_};
            return f(s);
        });
    }
    bool present() const { return present_; }

  private:
    Locked<std::optional<json>> slots_;
    std::atomic<bool> present_{false};
};

// Shared story switch and the save data store.
extern bool has_multiplayer;
extern SaveStore savedata_obj;
