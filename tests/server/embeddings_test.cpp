// The embeddings routes: the real program with the tiny model as its
// embeddings model (shapes, inputs, truncation, password), and the scripted
// engine for the busy lock and the missing-model answer.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <future>
#include <thread>

#include "common/base64.h"
#include "server/server_test_util.h"

using ojson = nlohmann::ordered_json;
using obxtest::http;

namespace {

// Euclidean length of a JSON array of numbers; an empty array gives 0, and an element that is no
// number throws.
double norm(const ojson &v) {
    double s = 0;
    for (auto &x : v) s += x.get<double>() * x.get<double>();
    return std::sqrt(s);
}

// GoogleTest runs SetUpTestSuite once for the suite, so these tests share one running program and
// its log. A test here must not leave it in a state that the next one cannot use.
class EmbeddingsRoutes : public srvtest::SharedProgram {
  protected:
    static void SetUpTestSuite() {
        start({"--model", obxtest::tiny_model(), "--embeddingsmodel", obxtest::tiny_model_ctx256(), "--skiplauncher",
               "--quiet", "--password", "pw"});
    }
};

} // namespace

TEST_F(EmbeddingsRoutes, OpenAIShapeWithTwoInputs) {
    // The model name sent here does not choose anything: the reply is expected to name the loaded
    // embeddings model, not "x".
    auto r = post("/v1/embeddings", {{"input", {"the cat was in the house", "once upon a time"}}, {"model", "x"}});
    ASSERT_EQ(r.status, 200) << r.body;
    auto j = ojson::parse(r.body);
    EXPECT_EQ(j["object"], "list");
    EXPECT_EQ(j["model"], "tiny-ctx256");
    ASSERT_EQ(j["data"].size(), 2u);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(j["data"][i]["object"], "embedding");
        EXPECT_EQ(j["data"][i]["index"], i);
        EXPECT_EQ(j["data"][i]["embedding"].size(), 64u);
        EXPECT_NEAR(norm(j["data"][i]["embedding"]), 1.0, 1e-5);
    }
    // Guards against one input's vector being handed out for both.
    EXPECT_NE(j["data"][0]["embedding"], j["data"][1]["embedding"]);
    long long total = j["usage"]["total_tokens"];
    EXPECT_EQ(j["usage"]["prompt_tokens"], total);
    // The same text alone gives the same vector and its part of the count.
    auto one = ojson::parse(post("/api/extra/embeddings", {{"input", "the cat was in the house"}}).body);
    ASSERT_EQ(one["data"].size(), 1u);
    // Compared exactly, without a tolerance: being sent together with another input must not
    // change a vector.
    EXPECT_EQ(one["data"][0]["embedding"], j["data"][0]["embedding"]);
    EXPECT_LT(one["usage"]["total_tokens"].get<long long>(), total);
    // OpenAI's base64 encoding: the same values as float32, little-endian.
    auto b64 = ojson::parse(post("/v1/embeddings", {{"input", "the cat was in the house"}, {"encoding_format", "base64"}}).body);
    auto bytes = base64_decode(b64["data"][0]["embedding"].get<std::string>());
    // 64 floats of 4 bytes are 256 bytes. This has to stop the test on failure, because the loop
    // below copies from fixed offsets up to the last of them.
    ASSERT_TRUE(bytes && bytes->size() == 64 * 4);
    for (int i = 0; i < 64; i++) {
        float f;
        std::memcpy(&f, bytes->data() + 4 * i, 4);
        // The tolerance covers the rounding between a float32 and the decimal number in the JSON
        // reply.
        EXPECT_NEAR(f, j["data"][0]["embedding"][i].get<double>(), 1e-6);
    }
    // No input: no vectors, no tokens.
    auto none = ojson::parse(post("/v1/embeddings", {{"input", ""}}).body);
    EXPECT_EQ(none["data"], ojson::array());
    EXPECT_EQ(none["usage"]["total_tokens"], 0);
}

TEST_F(EmbeddingsRoutes, LongInputCutOrRefusedAndTheNextRequestServed) {
    // 300 words are more than the model's context of 256 tokens, so the first request is cut and
    // counts exactly 256.
    std::string longtext;
    for (int i = 0; i < 300; i++) longtext += " the";
    auto cut = ojson::parse(post("/v1/embeddings", {{"input", longtext}}).body);
    EXPECT_EQ(cut["data"][0]["embedding"].size(), 64u);
    EXPECT_EQ(cut["usage"]["total_tokens"], 256);
    auto refused = post("/v1/embeddings", {{"input", {longtext, "hello world"}}, {"truncate", false}});
    ASSERT_EQ(refused.status, 200);
    auto j = ojson::parse(refused.body);
    EXPECT_EQ(j["data"][0]["embedding"], ojson::array()); // only that input fails
    EXPECT_EQ(j["data"][1]["embedding"].size(), 64u);
    // A refused input adds nothing to the count. Had it been counted, even cut to 256, the sum
    // would be far above 10.
    EXPECT_LT(j["usage"]["total_tokens"].get<long long>(), 10);
    EXPECT_NE(server->proc->log().find("Error: the input has"), std::string::npos);
}

TEST_F(EmbeddingsRoutes, OllamaShapesAndPassword) {
    auto embed = post("/api/embed", {{"model", "tiny"}, {"input", {"hello", "world"}}});
    ASSERT_EQ(embed.status, 200) << embed.body;
    auto e = ojson::parse(embed.body);
    EXPECT_EQ(e["model"], "tiny-ctx256");
    ASSERT_EQ(e["embeddings"].size(), 2u);
    EXPECT_EQ(e["embeddings"][0].size(), 64u);
    EXPECT_GT(e["prompt_eval_count"].get<long long>(), 2);

    auto legacy = ojson::parse(post("/api/embeddings", {{"model", "tiny"}, {"prompt", "hello"}}).body);
    // The older route takes "prompt" and answers with one bare vector instead of a list; it must
    // equal the vector the same text got in the batch above.
    EXPECT_EQ(legacy["embedding"], e["embeddings"][0]);

    // The last argument leaves the password out, and each route must then answer 401.
    for (const char *path : {"/v1/embeddings", "/api/extra/embeddings", "/api/embed", "/api/embeddings"})
        EXPECT_EQ(post(path, {{"input", "hello"}}, false).status, 401) << path;
    auto version = ojson::parse(http("GET", server->url("/api/extra/version")).body);
    EXPECT_EQ(version["embeddings"], true);
}

TEST(EmbeddingsEngineJobs, WithoutAModelTheRoutesNameTheOption) {
    srvtest::EngineServer s(ojson::object());
    for (const char *path : {"/v1/embeddings", "/api/embed"}) {
        auto r = http("POST", s.url(path), R"({"input": "hello"})");
        EXPECT_EQ(r.status, 503) << path;
        EXPECT_NE(r.body.find("--embeddingsmodel"), std::string::npos) << r.body;
    }
}

TEST(EmbeddingsEngineJobs, WaitForTheTextGenerationOrAreTurnedAway) {
    obxtest::TempDir d;
    // The content is no model, which is enough for the scripted engine; the file's name matters,
    // as the reply's model name "emb" comes from it.
    obxtest::write_file(d.file("emb.gguf"), "stand-in");
    ojson pieces = ojson::array();
    for (int i = 0; i < 12; i++) pieces.push_back("a");
    // One queue place: a second waiting job is turned away.
    srvtest::EngineServer s({{"generate", {{"pieces", pieces}, {"delay_ms", 100}}},
                             {"embeddings", {{"data", "[0.6, 0.8]"}, {"count", 2}}}},
                            {"--embeddingsmodel", d.file("emb.gguf"), "--multiuser", "2"});
    // The load is already recorded here, before any request has been sent.
    ASSERT_EQ(s.engine_calls("embeddings_load_model").size(), 1u);
    EXPECT_EQ(s.engine_calls("embeddings_load_model")[0]["gpulayers"], 0);

    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    // The async policy is needed: a deferred task would not start until get(), and nothing would
    // hold the lock meanwhile. The end time is taken inside the task because get() may be called
    // later.
    auto gen = std::async(std::launch::async, [&] {
        auto r = http("POST", s.url("/api/v1/generate"), R"({"prompt": "x", "max_length": 12})");
        return std::make_pair(r.status, clock::now());
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the generation holds the lock
    auto first = std::async(std::launch::async, [&] {
        auto r = http("POST", s.url("/v1/embeddings"), R"({"input": "hello"})");
        return std::make_pair(r, clock::now());
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // it waits in the queue place
    // Sent about 500 ms after the start, with some 700 ms of the generation left, so the lock and
    // the queue place are both still taken.
    auto second = http("POST", s.url("/v1/embeddings"), R"({"input": "hello"})");
    EXPECT_EQ(second.status, 503);

    auto [gen_status, gen_end] = gen.get();
    auto [emb, emb_end] = first.get();
    EXPECT_EQ(gen_status, 200);
    ASSERT_EQ(emb.status, 200) << emb.body;
    // Never during the generation, whose twelve pieces take 1.2 seconds.
    EXPECT_GE(emb_end - start, std::chrono::milliseconds(1150));
    // 1150 ms leaves 50 ms of slack below the nominal 1200. An embedding that had not waited would
    // have ended soon after 300 ms.
    EXPECT_GE(gen_end - start, std::chrono::milliseconds(1150));
    auto j = ojson::parse(emb.body);
    // The scripted vector and its count of 2 must arrive in the reply unchanged.
    EXPECT_EQ(j["data"][0]["embedding"], ojson::parse("[0.6, 0.8]"));
    EXPECT_EQ(j["usage"]["total_tokens"], 2);
    EXPECT_EQ(j["model"], "emb");
}
