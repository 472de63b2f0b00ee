// The program with several generation slots over the scriptable test engine:
// generations side by side in their own slots, the queue and its 503 beyond
// them, a media job between them, and the controls that name a slot's
// generation by its genkey.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "server/server_test_util.h"

using ojson = nlohmann::ordered_json;
using obxtest::http;
using obxtest::wait_until;
using srvtest::EngineServer;

namespace {

// Asks the running program over HTTP, so idle and queue are its own view of admission, to be
// compared with what the engine logged.
ojson perf(const EngineServer &s) { return ojson::parse(http("GET", s.url("/api/extra/perf")).body); }

ojson repeated(const std::string &piece, int n) { return ojson(std::vector<std::string>(n, piece)); }

// A generation script of each prompt: `n` copies of `piece`, `delay_ms` apart.
ojson by_prompt(std::initializer_list<std::tuple<const char *, std::string, int, int>> rows) {
    ojson g = ojson::object();
    // The row {"slow", "x", 20, 50} gives the prompt "slow" twenty pieces of "x" 50 ms apart,
    // about one second of generation. Keying by prompt lets requests that arrive in an unknown
    // order still get their own script.
    for (auto &[prompt, piece, n, delay] : rows) g[prompt] = {{"pieces", repeated(piece, n)}, {"delay_ms", delay}};
    return {{"generate_by_prompt", g}, {"embeddings", {{"delay_ms", 300}}}};
}

// Parses without exceptions: a body that is not JSON gives an empty text, so the caller's
// comparison fails instead of the test being thrown out of.
std::string text_of(const obxtest::HttpResponse &r) {
    auto j = ojson::parse(r.body, nullptr, false);
    return j.is_discarded() ? "" : j["results"][0]["text"].get<std::string>();
}

// The engine calls logged since `from` (an index into the whole log).
std::vector<ojson> calls_since(const EngineServer &s, const std::string &name, size_t from) {
    // The program and its log are shared by the suite, so earlier tests have entries in it. The
    // min keeps the start within the list when the log is shorter than `from`.
    auto all = s.engine_calls(name);
    return std::vector<ojson>(all.begin() + std::min(from, all.size()), all.end());
}

// Three slots, two queue places, an embeddings model.
class Slots : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The folder comes before the program, whose command line names a file in it, and is
        // deleted after it.
        models = new obxtest::TempDir();
        obxtest::write_file(models->file("emb.gguf"), "stand-in");
        server = new EngineServer(ojson::object(),
                                  {"--parallel", "3", "--multiuser", "3", "--embeddingsmodel", models->file("emb.gguf")});
    }
    static void TearDownTestSuite() {
        delete server;
        delete models;
    }
    // A generation of the previous test may still be ending. Its place has to be free first, or
    // the counts of slots and queue places below would be off.
    void SetUp() override { ASSERT_TRUE(wait_until([] { return perf(*server)["idle"] == 1; })); }

    // Runs the request in a thread of its own, with copies of the strings because the caller's may
    // be gone by then. The future has to be kept: destroying one from std::async blocks until the
    // answer is there, which would turn parallel requests into successive ones.
    static std::future<obxtest::HttpResponse> post(const std::string &path, const std::string &body) {
        return std::async(std::launch::async, [path, body] { return http("POST", server->url(path), body); });
    }
    // Tests read this count before posting and wait for it to grow by the number posted, which
    // proves that the generations began in the engine and not merely that the requests were sent.
    static size_t generations() { return server->engine_calls("generate_in_slot").size(); }

    static inline EngineServer *server = nullptr;
    static inline obxtest::TempDir *models = nullptr;
};

} // namespace

TEST_F(Slots, TheLoadAskedForThemAndTheLogSaysSo) {
    auto asked = server->engine_calls("set_slot_count");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0]["n"], 3);
    EXPECT_NE(server->proc->log().find("up to 3 requests generate at once"), std::string::npos) << server->proc->log();
}

TEST_F(Slots, ThreeGenerateAtOnceTheNextWaitAndTheQueueBeyondIsRefused) {
    server->set_script(by_prompt({{"slow", "x", 20, 50}}));
    const size_t from = generations();
    std::vector<std::future<obxtest::HttpResponse>> running;
    for (int i = 0; i < 3; i++) running.push_back(post("/api/v1/generate", R"({"prompt": "slow"})"));
    ASSERT_TRUE(wait_until([&] { return generations() == from + 3; }));
    auto p = perf(*server);
    EXPECT_EQ(p["idle"], 0);
    EXPECT_EQ(p["queue"], 0); // the running ones hold no queue place
    // Both queue places must be seen taken before the sixth request goes out; otherwise that one
    // could get a place itself and wait instead of being refused.
    for (int i = 0; i < 2; i++) running.push_back(post("/api/v1/generate", R"({"prompt": "slow"})"));
    ASSERT_TRUE(wait_until([&] { return perf(*server)["queue"] == 2; }));
    auto refused = http("POST", server->url("/api/v1/generate"), R"({"prompt": "slow"})");
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body, R"({"detail": {"msg": "Server is busy; please try again later.", "type": "service_unavailable"}})");
    for (auto &r : running) EXPECT_EQ(text_of(r.get()), std::string(20, 'x'));

    auto started = calls_since(*server, "generate_in_slot", from);
    ASSERT_EQ(started.size(), 5u);
    std::set<int> first_three;
    int most = 0;
    for (size_t i = 0; i < started.size(); i++) {
        if (i < 3) first_three.insert(started[i]["slot"].get<int>());
        // The engine notes with each start how many generations run, the new one included, so a
        // maximum of 3 means that the slots were all used at once and never exceeded.
        most = std::max(most, started[i]["generating"].get<int>());
    }
    EXPECT_EQ(first_three, (std::set<int>{0, 1, 2}));
    EXPECT_EQ(most, 3);
    EXPECT_TRUE(server->engine_calls("generate_in_slot_refused").empty());
}

TEST_F(Slots, AMediaJobWaitsForTheRunningSlotsAndHoldsBackNewOnes) {
    // "a" takes about 1 s and "b" about 1.2 s, so for a moment only one of them runs, and the
    // media job has to wait through that too.
    server->set_script(by_prompt({{"a", "x", 10, 100}, {"b", "x", 12, 100}, {"late", "y", 2, 10}}));
    const size_t from = generations();
    auto a = post("/api/v1/generate", R"({"prompt": "a"})");
    auto b = post("/api/v1/generate", R"({"prompt": "b"})");
    ASSERT_TRUE(wait_until([&] { return generations() == from + 2; }));
    auto emb = post("/api/extra/embeddings", R"({"input": "hello"})");
    ASSERT_TRUE(wait_until([&] { return perf(*server)["queue"] == 1; }));
    // A slot is free, but the media job waiting ahead holds it back.
    auto late = post("/api/v1/generate", R"({"prompt": "late"})");
    ASSERT_TRUE(wait_until([&] { return perf(*server)["queue"] == 2; }));
    EXPECT_EQ(perf(*server)["idle"], 0);

    EXPECT_EQ(a.get().status, 200);
    EXPECT_EQ(b.get().status, 200);
    EXPECT_EQ(emb.get().status, 200);
    EXPECT_EQ(text_of(late.get()), "yy");
    EXPECT_TRUE(server->engine_calls("media_while_generating").empty());
    auto log = server->engine_calls("embeddings_generate");
    ASSERT_FALSE(log.empty());
    // The late generation began after the media job, alone.
    auto started = calls_since(*server, "generate_in_slot", from);
    ASSERT_EQ(started.size(), 3u);
    EXPECT_EQ(started[2]["prompt"], "late");
    // The count includes the generation itself, so 1 means alone; started beside "a" and "b" it
    // would have been 3.
    EXPECT_EQ(started[2]["generating"], 1);
}

TEST_F(Slots, AnAbortByGenkeyEndsOnlyItsSlot) {
    // Every piece is one letter, so the length of a text counts its pieces: 40 is a full run of
    // about two seconds, and fewer means that it was stopped.
    server->set_script(by_prompt({{"a", "a", 40, 50}, {"b", "b", 40, 50}, {"c", "c", 40, 50}}));
    const size_t from = generations(), aborts = server->engine_calls("abort_slot").size();
    auto ka = post("/api/v1/generate", R"({"prompt": "a", "genkey": "KA"})");
    auto kb = post("/api/v1/generate", R"({"prompt": "b", "genkey": "KB"})");
    auto keyless = post("/api/v1/generate", R"({"prompt": "c"})");
    ASSERT_TRUE(wait_until([&] { return generations() == from + 3; }));
    // Which request gets which slot depends on the order of arrival, so the slots are looked up by
    // prompt and not assumed.
    std::map<std::string, int> slot_of;
    for (auto &c : calls_since(*server, "generate_in_slot", from)) slot_of[c["prompt"]] = c["slot"];

    EXPECT_EQ(http("POST", server->url("/api/extra/abort"), R"({"genkey": "KA"})").body,
              R"({"success": "true", "done": "true"})");
    std::string a_text = text_of(ka.get());
    EXPECT_LT(a_text.size(), 40u);
    // Without a key, the abort ends the generation that has none.
    EXPECT_EQ(http("POST", server->url("/api/extra/abort"), "{}").body, R"({"success": "true", "done": "true"})");
    EXPECT_LT(text_of(keyless.get()).size(), 40u);
    EXPECT_EQ(text_of(kb.get()), std::string(40, 'b'));

    auto stopped = calls_since(*server, "abort_slot", aborts);
    ASSERT_EQ(stopped.size(), 2u);
    EXPECT_EQ(stopped[0]["slot"], slot_of["a"]);
    EXPECT_EQ(stopped[1]["slot"], slot_of["c"]);
    // With slots in use, an abort reaches the engine through abort_slot for one slot, not through
    // the call that names none.
    EXPECT_TRUE(server->engine_calls("abort_generate").empty());
    // A finished key's slot is idle: nothing more to stop.
    EXPECT_EQ(http("POST", server->url("/api/extra/abort"), R"({"genkey": "KA"})").body,
              R"({"success": "false", "done": "true"})");
}

TEST_F(Slots, CheckByGenkeyReadsItsOwnSlot) {
    server->set_script(by_prompt({{"a", "A", 30, 50}, {"b", "B", 30, 50}}));
    const size_t from = generations();
    auto ka = post("/api/v1/generate", R"({"prompt": "a", "genkey": "KA"})");
    auto kb = post("/api/v1/generate", R"({"prompt": "b", "genkey": "KB"})");
    ASSERT_TRUE(wait_until([&] { return generations() == from + 2; }));
    auto check = [&](const char *body) { return text_of(http("POST", server->url("/api/extra/generate/check"), body)); };
    // Waits for some text of each, since the comparisons below would also hold for empty strings.
    ASSERT_TRUE(wait_until([&] { return check(R"({"genkey": "KA"})").size() >= 3; }));
    ASSERT_TRUE(wait_until([&] { return check(R"({"genkey": "KB"})").size() >= 3; }));
    std::string a = check(R"({"genkey": "KA"})"), b = check(R"({"genkey": "KB"})");
    // The length is not known while the text grows, so it is compared with as many of its own
    // letter: a single piece from the other slot would fail it.
    EXPECT_EQ(a, std::string(a.size(), 'A'));
    EXPECT_EQ(b, std::string(b.size(), 'B'));
    EXPECT_EQ(check("{}"), ""); // keyed generations are not read without their key
    EXPECT_EQ(text_of(ka.get()), std::string(30, 'A'));
    EXPECT_EQ(text_of(kb.get()), std::string(30, 'B'));
    EXPECT_EQ(check(R"({"genkey": "KB"})"), std::string(30, 'B')); // its slot keeps the finished text
}

TEST_F(Slots, AStreamAndAWholeRequestSideBySide) {
    ojson script = by_prompt({{"w", "w", 3, 100}});
    // Five different pieces, unlike the repeated ones of by_prompt, show that the stream keeps
    // their order. It lasts about 600 ms against 300 ms for the whole request, so it finishes
    // last, which the token count at the end relies on.
    script["generate_by_prompt"]["s"] = {{"pieces", {"s1 ", "s2 ", "s3 ", "s4 ", "s5"}}, {"delay_ms", 120}};
    server->set_script(script);
    auto stream = post("/api/extra/generate/stream", R"({"prompt": "s"})");
    auto whole = post("/api/v1/generate", R"({"prompt": "w"})");
    EXPECT_EQ(text_of(whole.get()), "www");
    auto r = stream.get();
    ASSERT_EQ(r.status, 200);
    std::string joined, last_reason;
    for (size_t pos = r.body.find("data: "); pos != std::string::npos; pos = r.body.find("data: ", pos + 6)) {
        // The marker "data: " has 6 characters, so the JSON starts at pos + 6 and runs to the line
        // end: with pos 0 and the newline at 20, 14 characters are parsed.
        auto ev = ojson::parse(r.body.substr(pos + 6, r.body.find('\n', pos) - pos - 6));
        joined += ev["token"].get<std::string>();
        if (!ev["finish_reason"].is_null()) last_reason = ev["finish_reason"];
    }
    EXPECT_EQ(joined, "s1 s2 s3 s4 s5");
    EXPECT_EQ(last_reason, "stop");
    // The perf route tells of the generation that finished last: the stream's five tokens.
    EXPECT_EQ(perf(*server)["last_token_count"], 5);
}

TEST(SlotsRefused, ALibraryThatRefusesTheSlotsGeneratesOneAtATime) {
    // The refusal has to be in the script given at the start, because the slots are asked for
    // while the program loads. Generations then use the "generate" entry, not the one by prompt.
    EngineServer s({{"set_slot_count", false}, {"generate", {{"pieces", repeated("x", 20)}, {"delay_ms", 50}}}},
                   {"--parallel", "4"});
    EXPECT_NE(s.proc->log().find("refused 4 generation slots"), std::string::npos) << s.proc->log();
    auto first = std::async(std::launch::async, [&] { return http("POST", s.url("/api/v1/generate"), R"({"prompt": "a"})"); });
    // The second request is sent only once the first is running, so it is surely the one that
    // waits in the queue.
    ASSERT_TRUE(wait_until([&] { return perf(s)["idle"] == 0; }));
    auto second = std::async(std::launch::async, [&] { return http("POST", s.url("/api/v1/generate"), R"({"prompt": "b"})"); });
    ASSERT_TRUE(wait_until([&] { return perf(s)["queue"] == 1; }));
    EXPECT_EQ(first.get().status, 200);
    EXPECT_EQ(second.get().status, 200);
    EXPECT_EQ(s.engine_calls("generate").size(), 2u);
    EXPECT_TRUE(s.engine_calls("generate_in_slot").empty());
}
