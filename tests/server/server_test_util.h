// Helpers of the HTTP service tests: serving one request in memory, raw
// socket exchanges, and the program started over the scriptable test engine.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.h"
#include "support/test_support.h"

namespace srvtest {

struct Reply {
    int status = 0;
    std::string status_line;
    std::vector<std::pair<std::string, std::string>> headers; // in order, names as sent
    std::string body;
    std::string header(const std::string &lower_name) const; // first one, "" when absent
    std::vector<std::string> header_names() const;          // lower-cased, in order
};

// Whether this host can bind the IPv6 loopback address.
bool ipv6_loopback_works();

// Splits a raw HTTP answer.
Reply parse_reply(const std::string &raw);

// Serves one raw request through a fresh handler in this process.
Reply serve_memory(const std::string &raw_request);

// "POST path" with a JSON body and optional extra header lines ("Name: value\r\n").
std::string post_request(const std::string &path, const std::string &body, const std::string &extra_headers = "");
std::string get_request(const std::string &path, const std::string &extra_headers = "");

// Sends bytes over TCP (host "127.0.0.1" or "::1") and reads until the peer
// closes or the time limit passes. `close_after_bytes` > 0 closes the socket
// once that many answer bytes arrived; `end_sending` half-closes it (ends the
// client's sending side) after the bytes, to read the answer.
std::string raw_exchange(const std::string &host, int port, const std::string &bytes, double timeout_s = 30,
                         size_t close_after_bytes = 0, bool end_sending = false);

// The program in a temporary program folder whose engine library is the
// scriptable test engine; the script can be rewritten between requests.
struct EngineServer {
    obxtest::TempDir dir;
    int port = 0;
    obxtest::Process *proc = nullptr;
    std::string scheme = "http";
    // With "--ssl" among the arguments the probe and url() use https.
    EngineServer(const nlohmann::ordered_json &script, std::vector<std::string> args = {});
    // Variables added to the program's environment, and its working directory (empty: ours).
    struct Env {
        std::map<std::string, std::string> vars;
        std::string cwd;
    };
    EngineServer(const Env &env, const nlohmann::ordered_json &script, std::vector<std::string> args = {});
    ~EngineServer();
    void set_script(const nlohmann::ordered_json &script);
    std::string url(const std::string &path = "", const std::string &host = "127.0.0.1") const;
    std::vector<nlohmann::ordered_json> engine_calls(const std::string &name) const;
};

// A generation script for the test engine: pieces arriving one by one,
// `delay_ms` apart, then the stop reason.
nlohmann::ordered_json script_of(const std::vector<std::string> &pieces, int delay_ms, int stopreason = 1);

// A suite whose tests share one program over the scriptable engine; each test
// sets the script it needs.
class SharedEngineServer : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { server = new EngineServer(script_of({}, 0)); }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    static inline EngineServer *server = nullptr;
};

// A suite whose tests share one real program that guards its API with the
// password "pw"; the suite's SetUpTestSuite calls start() with its arguments.
class SharedProgram : public ::testing::Test {
  protected:
    static void start(std::vector<std::string> args) { server = new obxtest::Server(std::move(args)); }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    // A JSON body, with the password unless `auth` is false.
    static obxtest::HttpResponse post(const std::string &path, const nlohmann::ordered_json &body, bool auth = true) {
        return post_text(path, body.dump(), {}, auth);
    }
    // A body of any kind, with these headers.
    static obxtest::HttpResponse post_text(const std::string &path, const std::string &body,
                                           std::map<std::string, std::string> headers = {}, bool auth = true) {
        if (auth) headers["Authorization"] = "Bearer pw";
        return obxtest::http("POST", server->url(path), body, headers, 120);
    }
    static inline obxtest::Server *server = nullptr;
};

} // namespace srvtest
