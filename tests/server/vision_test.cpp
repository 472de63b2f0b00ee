// Images through every dialect: the real program with the tiny model and the
// tiny projector (16 embeddings per image), and with the Qwen2-VL-shaped one
// and its M-RoPE projector, over real sockets.
#include <gtest/gtest.h>

#include <functional>

#include "common/base64.h"
#include "server/server_test_util.h"

using ojson = nlohmann::ordered_json;
using obxtest::http;

namespace {

// The tests of this suite share one server process, so its log and any state a request leaves
// carry over from one test to the next. A test that upset the server would show up in those after
// it.
class VisionRoutes : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        server = new obxtest::Server({"--model", obxtest::tiny_model(), "--mmproj", obxtest::tiny_projector(),
                                      "--skiplauncher", "--quiet"});
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    // Posts a body and checks the status, which callers expecting a refusal pass in. The check is
    // an EXPECT because an ASSERT cannot be used in a function that returns a value, so callers
    // still receive a reply after a mismatch.
    static ojson post(const std::string &path, const ojson &body, long expect = 200) {
        auto r = http("POST", server->url(path), body.dump());
        EXPECT_EQ(r.status, expect) << path << ": " << r.body;
        // With exceptions turned off, a body that is not JSON gives a discarded value instead of
        // throwing, and the test goes on to its own checks.
        return ojson::parse(r.body, nullptr, false);
    }
    static obxtest::Server *server;
};
// A static data member that is not inline needs this definition outside the class; it stays null
// until the suite's set-up runs.
obxtest::Server *VisionRoutes::server = nullptr;

} // namespace

TEST_F(VisionRoutes, EveryDialectsImagesReachTheProjector) {
    const std::string img = obxtest::png_base64(48, 32, 1);
    // Each case: a request without and with one image; the prompt grows by the image's 16 tokens.
    struct Case {
        const char *name, *path, *count_key;
        ojson plain, with_image;
    };
    const ojson chat_text = {{"role", "user"}, {"content", "What is this?"}};
    // Both bodies of a row ask the same text, so the difference between their prompt counts comes
    // from the image alone. The image travels as bare base64 in an images array, except in the
    // OpenAI shape, where it is a data URL inside a content part.
    std::vector<Case> cases = {
        {"native", "/api/v1/generate", "prompt_tokens",
         {{"prompt", "Describe:"}, {"max_length", 4}},
         {{"prompt", "Describe:"}, {"max_length", 4}, {"images", {img}}}},
        {"openai chat", "/v1/chat/completions", "prompt_tokens",
         {{"messages", {chat_text}}, {"max_tokens", 4}},
         {{"messages",
           {{{"role", "user"},
             {"content",
              {{{"type", "text"}, {"text", "What is this?"}},
               {{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64," + img}}}}}}}}},
          {"max_tokens", 4}}},
        {"ollama generate", "/api/generate", "prompt_eval_count",
         {{"prompt", "Describe:"}, {"stream", false}, {"options", {{"num_predict", 4}}}},
         {{"prompt", "Describe:"}, {"stream", false}, {"options", {{"num_predict", 4}}}, {"images", {img}}}},
        {"ollama chat", "/api/chat", "prompt_eval_count",
         {{"messages", {chat_text}}, {"stream", false}, {"max_tokens", 4}},
         {{"messages", {{{"role", "user"}, {"content", "What is this?"}, {"images", {img}}}}},
          {"stream", false},
          {"max_tokens", 4}}},
    };
    for (auto &c : cases) {
        // Finds the prompt count by the reply's shape: in the first of the results, under usage,
        // or at the top level. The fallback of -1 cannot hide a missing top-level count, since two
        // of them would compare -1 with 15.
        auto count = [&](const ojson &a) -> long long {
            if (a.contains("results")) return a["results"][0][c.count_key];
            if (a.contains("usage")) return a["usage"][c.count_key];
            return a.value(c.count_key, -1LL);
        };
        const long long without = count(post(c.path, c.plain));
        const long long with = count(post(c.path, c.with_image));
        EXPECT_EQ(with, without + 16) << c.name;
    }
    // A remote address is never fetched and adds nothing.
    ojson remote = {{"messages",
                     {{{"role", "user"},
                       {"content", {{{"type", "image_url"}, {"image_url", {{"url", "http://127.0.0.1:9/x.png"}}}}}}}}},
                    {"max_tokens", 2}};
    // The request must still be answered normally: post expects 200, and one choice has to come
    // back.
    EXPECT_EQ(post("/v1/chat/completions", remote)["choices"].size(), 1u);
}

TEST_F(VisionRoutes, InterrogateAnswersACaption) {
    auto a = post("/sdapi/v1/interrogate", {{"image", obxtest::png_base64(20, 20, 2)}});
    // post does not stop the test on a bad reply, so these two assertions do, before the caption
    // is read.
    ASSERT_TRUE(a.is_object());
    ASSERT_TRUE(a.contains("caption"));
    EXPECT_TRUE(a["caption"].is_string());
}

TEST_F(VisionRoutes, ABadImageFailsThatRequestOnly) {
    // The two inputs fail at different stages: the first is not base64, the second decodes
    // properly but to bytes that are not an image.
    for (const std::string &bad : std::vector<std::string>{"not base64 at all!", base64_encode("just some words")}) {
        auto r = http("POST", server->url("/api/v1/generate"),
                      ojson{{"prompt", "Describe:"}, {"max_length", 4}, {"images", {bad}}}.dump());
        EXPECT_EQ(r.status, 503) << r.body;
        // Images are numbered from 1 in the message, and the trailing space keeps a number such as
        // 12 from matching.
        EXPECT_NE(r.body.find("image 1 "), std::string::npos) << r.body;
        // A good request follows each bad one, and post checks that it gets 200.
        post("/api/v1/generate", {{"prompt", "Describe:"}, {"max_length", 4}, {"images", {obxtest::png_base64(8, 8, 3)}}});
    }
    EXPECT_NE(server->proc->log().find("Error: image 1 is not base64 text"), std::string::npos);
}

TEST_F(VisionRoutes, OpenAIClientsReadABadImagesReasonInTheirShape) {
    // The data URL's prefix is well formed and only its payload is bad, so the failure comes from
    // decoding. The image is the second content part yet is reported as image 1, because text
    // parts are not counted.
    const ojson chat = {{"max_tokens", 4},
                        {"messages",
                         {{{"role", "user"},
                           {"content",
                            {{{"type", "text"}, {"text", "What is this?"}},
                             {{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,not base64!"}}}}}}}}}};
    const ojson e = post("/v1/chat/completions", chat, 503);
    ASSERT_TRUE(e.contains("error")) << e.dump();
    EXPECT_EQ(e["error"]["message"], "image 1 is not base64 text");
    EXPECT_EQ(e["error"]["type"], "service_unavailable");
    EXPECT_TRUE(e["error"]["param"].is_null());
    // The request after it is served.
    EXPECT_EQ(post("/v1/chat/completions", {{"max_tokens", 2}, {"messages", {{{"role", "user"}, {"content", "Hi"}}}}})
                  ["choices"].size(),
              1u);
}

TEST_F(VisionRoutes, InformationRoutesReportTheProjector) {
    EXPECT_EQ(ojson::parse(http("GET", server->url("/api/extra/version")).body)["vision"], true);
    EXPECT_EQ(ojson::parse(http("GET", server->url("/props")).body)["modalities"]["vision"], true);
    auto show = post("/api/show", {{"model", "tiny"}});
    // The capabilities are a list of strings, so the projector shows as an entry to search for,
    // not as a flag like in the two routes above.
    EXPECT_NE(std::find(show["capabilities"].begin(), show["capabilities"].end(), "vision"), show["capabilities"].end());
}

namespace {

// The Qwen2-VL-shaped tiny model with its M-RoPE projector: a 64x64 image is
// 16 embeddings between <|vision_start|> and <|vision_end|>.
class MropeVisionRoutes : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // (not quiet: the test reads the load's notes)
        server = new obxtest::Server({"--model", obxtest::tiny_qwen2vl_model(), "--mmproj", obxtest::tiny_qwen2vl_projector(),
                                      "--skiplauncher"});
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    static obxtest::Server *server;
};
obxtest::Server *MropeVisionRoutes::server = nullptr;

} // namespace

// Through each dialect: the image grows the prompt by its embeddings and the
// two markers, and the same request again (the image from the cache) answers
// as the first time, as does the first again after another image.
TEST_F(MropeVisionRoutes, EveryDialectsImagesReachTheProjector) {
    // Both images have the same size and differ only in content, so an answer that mixed them up
    // could not be told by its token count.
    const std::string img = obxtest::png_base64(64, 64, 1), other = obxtest::png_base64(64, 64, 2);
    struct Case {
        const char *name, *path, *count_key;
        // Builds the request for the image given, or the text-only one when the pointer is null. A
        // function is needed because each row is sent without an image and with two different
        // ones.
        std::function<ojson(const std::string *image)> body;
        std::function<std::string(const ojson &)> text;
    };
    const std::vector<Case> cases = {
        {"native", "/api/v1/generate", "prompt_tokens",
         [](const std::string *image) {
             // Temperature 0 and a fixed seed, set in each dialect's own place, make the answers
             // repeatable; without them the text comparisons below would mean nothing.
             ojson b = {{"prompt", "Describe:"}, {"max_length", 6}, {"temperature", 0}, {"seed", 1}};
             if (image) b["images"] = {*image};
             return b;
         },
         [](const ojson &a) { return a["results"][0]["text"].get<std::string>(); }},
        {"openai chat", "/v1/chat/completions", "prompt_tokens",
         [](const std::string *image) {
             // The content is an array of parts even without an image, so adding one only appends
             // a part and leaves the text as it was.
             ojson content = {{{"type", "text"}, {"text", "What is this?"}}};
             if (image) content.push_back({{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64," + *image}}}});
             return ojson{{"messages", {{{"role", "user"}, {"content", content}}}}, {"max_tokens", 6}, {"temperature", 0},
                          {"seed", 1}};
         },
         [](const ojson &a) { return a["choices"][0]["message"]["content"].get<std::string>(); }},
        {"ollama generate", "/api/generate", "prompt_eval_count",
         [](const std::string *image) {
             ojson b = {{"prompt", "Describe:"}, {"stream", false}, {"options", {{"num_predict", 6}, {"temperature", 0}, {"seed", 1}}}};
             if (image) b["images"] = {*image};
             return b;
         },
         [](const ojson &a) { return a["response"].get<std::string>(); }},
        {"ollama chat", "/api/chat", "prompt_eval_count",
         [](const std::string *image) {
             ojson m = {{"role", "user"}, {"content", "What is this?"}};
             if (image) m["images"] = {*image};
             return ojson{{"messages", {m}}, {"stream", false}, {"options", {{"num_predict", 6}, {"temperature", 0}, {"seed", 1}}}};
         },
         [](const ojson &a) { return a["message"]["content"].get<std::string>(); }},
    };
    // The lambda needs no capture, since server is a static member of the fixture. The case name
    // in the message tells which dialect failed.
    auto post = [](const Case &c, const std::string *image) {
        auto r = http("POST", server->url(c.path), c.body(image).dump());
        EXPECT_EQ(r.status, 200) << c.name << ": " << r.body;
        return ojson::parse(r.body, nullptr, false);
    };
    for (const auto &c : cases) {
        auto count = [&](const ojson &a) -> long long {
            if (a.contains("results")) return a["results"][0][c.count_key];
            if (a.contains("usage")) return a["usage"][c.count_key];
            return a.value(c.count_key, -1LL);
        };
        const long long without = count(post(c, nullptr));
        const ojson first = post(c, &img);
        // The growth is 18 tokens: 16 embeddings plus the start and end markers. A prompt of 10
        // tokens without the image would have to count 28 with it.
        EXPECT_EQ(count(first), without + 16 + 2) << c.name;
        // Only the generated text is compared, as other fields of a reply may differ between runs.
        EXPECT_EQ(c.text(post(c, &img)), c.text(first)) << c.name << ": the same image again";
        // The reply is not used beyond its status check; the request is there to put a different
        // image between two uses of the first, so that anything kept from it would change the next
        // answer.
        post(c, &other);
        EXPECT_EQ(c.text(post(c, &img)), c.text(first)) << c.name << ": after another image";
    }
    EXPECT_EQ(ojson::parse(http("GET", server->url("/props")).body)["modalities"]["vision"], true);
    // The cache of an M-RoPE model cannot shift: the log says so at load.
    EXPECT_NE(server->proc->log().find("cannot shift positions"), std::string::npos) << server->proc->log();
}
