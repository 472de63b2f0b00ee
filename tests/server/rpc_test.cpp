// Model layers on RPC workers (obx-rpc-worker on loopback): the same greedy
// tokens as a local run, and clear errors when a worker is missing or dies.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "common/json.h"
#include "support/test_support.h"

namespace {

using obxtest::http;

// A greedy completion with the chosen tokens, as the OpenAI dialect reports them.
json greedy_tokens(const obxtest::Server &s, int max_tokens) {
    // Temperature 0 and a fixed seed make runs comparable, and asking for logprobs makes the
    // answer list its tokens one by one. Comparing that list shows a difference in tokenization
    // that the joined text could hide.
    json req = {{"prompt", "The quick brown fox"}, {"max_tokens", max_tokens}, {"temperature", 0},
                {"logprobs", 1},                   {"seed", 7}};
    auto r = http("POST", s.url("/v1/completions"), json_dumps(req), {{"Content-Type", "application/json"}}, 120);
    // This cannot be an ASSERT, which needs a function returning void; after a failure the parsing
    // below still runs.
    EXPECT_EQ(r.status, 200) << r.body;
    json body = json::parse(r.body);
    return body["choices"][0]["logprobs"]["tokens"];
}

std::vector<std::string> server_args(std::vector<std::string> more) {
    std::vector<std::string> a{"--model", obxtest::tiny_model(), "--skiplauncher", "--threads", "1"};
    a.insert(a.end(), more.begin(), more.end());
    return a;
}

TEST(RpcWorkers, LayersSplitAcrossTwoWorkersGiveTheLocalTokens) {
    json local;
    {
        // The local server lives only in this block, so it is gone before the one with workers
        // starts. With no GPU layers it gives the reference tokens.
        obxtest::Server s(server_args({"--gpulayers", "0"}));
        local = greedy_tokens(s, 24);
    }
    // Guards the comparison below: two empty or shortened answers would also be equal.
    ASSERT_EQ(local.size(), 24u);

    // Declared before the server, so they are destroyed after it and outlive every request it
    // makes to them.
    obxtest::RpcWorker a, b;
    obxtest::Server s(server_args({"--rpc", a.endpoint() + "," + b.endpoint(), "--gpulayers", "99",
                                   "--tensor_split", "1", "1", "--debugmode"}));
    EXPECT_EQ(greedy_tokens(s, 24), local);
    // Both workers hold layers of the model.
    const std::string log = s.proc->log();
    // Equal tokens alone would also come from a server that ignored its workers, so the logs on
    // both sides have to show that each one was connected and given layers.
    EXPECT_NE(log.find("RPC worker " + a.endpoint() + ": 1 device(s)."), std::string::npos) << log;
    EXPECT_NE(log.find("assigned to device RPC0"), std::string::npos) << log;
    EXPECT_NE(log.find("assigned to device RPC1"), std::string::npos) << log;
    EXPECT_NE(a.proc->log().find("Accepted client connection"), std::string::npos);
    EXPECT_NE(b.proc->log().find("Accepted client connection"), std::string::npos);
}

TEST(RpcWorkers, UnreachableWorkerFailsTheLoadNamingIt) {
    // A port that was free a moment ago stands for a worker that is not running.
    const std::string nobody = "127.0.0.1:" + std::to_string(obxtest::free_port());
    auto r = obxtest::run_ombrel(server_args({"--rpc", nobody, "--gpulayers", "99", "--port",
                                              std::to_string(obxtest::free_port())}),
                                 "", 120);
    EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
    EXPECT_NE(r.out.find("Error: the RPC worker " + nobody + " cannot be reached"), std::string::npos) << r.out;

    // Here the value itself is refused: it has no port, so it is no endpoint that could be tried.
    // The exit code is the same as for an unreachable worker, and only the message tells the two
    // apart.
    auto bad = obxtest::run_ombrel(server_args({"--rpc", "nowhere", "--gpulayers", "99"}), "", 120);
    EXPECT_EQ(bad.exit_code, 3);
    EXPECT_NE(bad.out.find("'nowhere' is not one"), std::string::npos) << bad.out;
}

TEST(RpcWorkers, DeadWorkerEndsTheGenerationWithAnErrorAndTheServerStaysUp) {
    obxtest::RpcWorker a, b;
    // The context has to hold the prompt and the 3500 tokens asked for below.
    obxtest::Server s(server_args({"--rpc", a.endpoint() + "," + b.endpoint(), "--gpulayers", "99",
                                   "--contextsize", "4096"}));
    const std::map<std::string, std::string> json_type{{"Content-Type", "application/json"}};
    // The length and the banned end token keep the generation running long enough to be
    // interrupted; the genkey lets the loop below ask for its progress.
    json long_req = {{"prompt", "Once"},  {"max_length", 3500}, {"temperature", 0},
                     {"genkey", "k1"},    {"ban_eos_token", true}};
    // The request blocks until its answer is complete, so it runs on a thread of its own while
    // this one polls and kills the worker.
    auto pending = std::async(std::launch::async, [&] {
        return http("POST", s.url("/api/v1/generate"), json_dumps(long_req), json_type, 300);
    });
    // Kill the worker once the generation is under way.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        auto c = http("POST", s.url("/api/extra/generate/check"), R"({"genkey": "k1"})", json_type, 10);
        // An empty "text" means that no token is out yet. The match depends on the exact spacing
        // of the JSON. If no text appears in 60 seconds, the loop ends and the worker is killed
        // anyway.
        if (c.status == 200 && c.body.find("\"text\": \"\"") == std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Only the second worker goes; the error must name it and not the one still running.
    b.proc->stop(9);
    auto r = pending.get();
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_NE(r.body.find("the RPC worker " + b.endpoint() + " stopped answering"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("service_unavailable"), std::string::npos);

    // The server answers on, and later generations say the same.
    EXPECT_EQ(http("GET", s.url("/api/extra/version")).status, 200);
    // A new, short request fails too: the loss of the worker outlasts the generation it
    // interrupted.
    auto again = http("POST", s.url("/api/v1/generate"), R"({"prompt": "Hi", "max_length": 4})", json_type, 60);
    EXPECT_EQ(again.status, 503);
    EXPECT_NE(again.body.find(b.endpoint()), std::string::npos);
    // A streamed answer ends with an error event.
    auto streamed = http("POST", s.url("/v1/completions"), R"({"prompt": "Hi", "max_tokens": 4, "stream": true})",
                         json_type, 60);
    EXPECT_NE(streamed.body.find("data: {\"error\": {\"message\": \"the RPC worker " + b.endpoint()),
              std::string::npos)
        << streamed.body;
    EXPECT_NE(streamed.body.find("data: [DONE]"), std::string::npos);
    EXPECT_TRUE(s.proc->alive());
}

} // namespace
