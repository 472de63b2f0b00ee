// The real program with generation slots on the tiny model: greedy answers of
// requests run at once equal the same requests run one at a time, a stream
// and a whole request side by side, and an abort by genkey that ends only its
// own slot's generation.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "common/json.h"
#include "support/test_support.h"

namespace {

using obxtest::http;

std::vector<std::string> server_args(const char *slots) {
    return {"--model", obxtest::tiny_model(), "--skiplauncher", "--threads", "1", "--parallel", slots,
            "--multiuser", "8"};
}

// Four greedy requests, each with a sampler setting of its own: a grammar
// and banned strings must stay in their own slot.
std::vector<json> requests() {
    json base = {{"max_length", 24}, {"temperature", 0}, {"top_k", 1}, {"sampler_seed", 7}};
    std::vector<json> out;
    for (const char *prompt : {"The quick brown fox", "Once upon a time", "In the beginning", "A long way from home"}) {
        json r = base;
        r["prompt"] = prompt;
        out.push_back(r);
    }
    out[1]["grammar"] = "root ::= [a-z ]+";
    out[2]["banned_strings"] = {"e", "a"};
    out[3]["rep_pen"] = 1.3;
    return out;
}

// The text and token count of one native generation.
json generated(const obxtest::Server &s, const json &req) {
    auto r = http("POST", s.url("/api/v1/generate"), json_dumps(req), {}, 300);
    EXPECT_EQ(r.status, 200) << r.body;
    json body = json::parse(r.body, nullptr, false);
    if (body.is_discarded()) return json();
    return {body["results"][0]["text"], body["results"][0]["completion_tokens"]};
}

class RealSlots : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { server = new obxtest::Server(server_args("4")); }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    static inline obxtest::Server *server = nullptr;
};

} // namespace

TEST_F(RealSlots, GreedyAnswersAtOnceEqualThoseOneAtATime) {
    const std::vector<json> reqs = requests();
    std::vector<json> alone;
    {
        obxtest::Server one(server_args("1"));
        for (auto &r : reqs) alone.push_back(generated(one, r));
    }
    EXPECT_NE(alone[1], alone[0]); // the settings change the answers
    EXPECT_NE(server->proc->log().find("up to 4 requests generate at once"), std::string::npos);
    for (int round = 0; round < 2; round++) { // the second round starts from the slots' caches
        std::vector<std::future<json>> at_once;
        for (auto &r : reqs) at_once.push_back(std::async(std::launch::async, [&r] { return generated(*server, r); }));
        for (size_t i = 0; i < reqs.size(); i++) EXPECT_EQ(at_once[i].get(), alone[i]) << reqs[i].dump() << " " << round;
    }
}

TEST_F(RealSlots, AStreamAndAWholeRequestSideBySide) {
    json whole_req = requests()[0], stream_req = requests()[2];
    const std::string expected = json::parse(http("POST", server->url("/api/v1/generate"), json_dumps(whole_req)).body)
                                     ["results"][0]["text"];
    const std::string stream_expected =
        json::parse(http("POST", server->url("/api/v1/generate"), json_dumps(stream_req)).body)["results"][0]["text"];

    auto stream = std::async(std::launch::async, [&] {
        return http("POST", server->url("/api/extra/generate/stream"), json_dumps(stream_req), {}, 300);
    });
    auto whole = std::async(std::launch::async, [&] {
        return http("POST", server->url("/api/v1/generate"), json_dumps(whole_req), {}, 300);
    });
    EXPECT_EQ(json::parse(whole.get().body)["results"][0]["text"], expected);
    auto r = stream.get();
    ASSERT_EQ(r.status, 200);
    std::string joined;
    int finishes = 0;
    for (size_t pos = r.body.find("data: "); pos != std::string::npos; pos = r.body.find("data: ", pos + 6)) {
        json ev = json::parse(r.body.substr(pos + 6, r.body.find('\n', pos) - pos - 6));
        joined += ev["token"].get<std::string>();
        if (!ev["finish_reason"].is_null()) finishes++;
    }
    EXPECT_EQ(joined, stream_expected);
    EXPECT_EQ(finishes, 1);
}

TEST_F(RealSlots, AnAbortByGenkeyEndsOnlyItsSlot) {
    auto long_request = [](const char *key) {
        json req = {{"prompt", "Count with me"}, {"max_length", 2000}, {"temperature", 0}, {"top_k", 1},
                    {"ban_eos_token", true}, {"genkey", key}};
        return std::async(std::launch::async, [req] {
            auto r = http("POST", server->url("/api/v1/generate"), json_dumps(req), {}, 600);
            return json::parse(r.body)["results"][0];
        });
    };
    auto a = long_request("KA"), b = long_request("KB");
    auto text_so_far = [](const char *key) {
        auto r = http("POST", server->url("/api/extra/generate/check"), json_dumps(json{{"genkey", key}}));
        return json::parse(r.body)["results"][0]["text"].get<std::string>();
    };
    ASSERT_TRUE(obxtest::wait_until([&] { return !text_so_far("KA").empty() && !text_so_far("KB").empty(); }, 120));
    EXPECT_EQ(http("POST", server->url("/api/extra/abort"), R"({"genkey": "KA"})").body,
              R"({"success": "true", "done": "true"})");
    json ra = a.get(), rb = b.get();
    EXPECT_LT(ra["completion_tokens"].get<int>(), 2000);
    EXPECT_EQ(ra["finish_reason"], "length");
    EXPECT_EQ(rb["completion_tokens"], 2000); // the other slot ran to its length
    // Both began alike (the same prompt, greedy): the aborted text is a start of the whole one.
    const std::string ta = ra["text"], tb = rb["text"];
    EXPECT_EQ(tb.substr(0, ta.size()), ta);
}
