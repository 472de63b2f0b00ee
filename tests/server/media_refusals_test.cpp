// Refusals of the media routes, served in memory (no engine bound): the
// OpenAI-shaped "/v1/" routes answer in OpenAI's error shape with a status its
// clients report with the message, their native, XTTS and Ollama twins keep
// the detail shape; and captioning without a picture is refused.
#include <gtest/gtest.h>

#include "engine/embeddings.h"
#include "engine/loaded_models.h"
#include "server/server_state.h"
#include "server/server_test_util.h"
#include "settings/settings.h"

using srvtest::post_request;
using srvtest::serve_memory;

namespace {

// Pretends a model is loaded for the scope (only its path is looked at
// before the engine is called).
struct PathScope {
    std::string &path;
    explicit PathScope(std::string &p) : path(p) { path = "/models/stand-in"; }
    ~PathScope() { path.clear(); }
};

// The refusal's message, after checking the whole shape: OpenAI's
// {"error": {"message", "type", "param", "code"}} with content-length, or
// {"detail": {"msg", "type"}}.
std::string refusal_message(const srvtest::Reply &r, bool openai, const std::string &what) {
    const json body = json::parse(r.body, nullptr, false);
    if (!body.is_object() || body.size() != 1) {
        ADD_FAILURE() << what << ": " << r.body;
        return "";
    }
    EXPECT_EQ(r.header("content-type"), "application/json") << what;
    if (!openai) {
        EXPECT_TRUE(body.contains("detail")) << what << ": " << r.body;
        const json &d = body["detail"];
        EXPECT_TRUE(d["type"].is_string()) << what;
        return d.value("msg", "");
    }
    EXPECT_EQ(r.header("content-length"), std::to_string(r.body.size())) << what;
    const json &e = body["error"];
    EXPECT_EQ(e.size(), 4u) << what << ": " << r.body;
    EXPECT_TRUE(e.contains("param") && e.contains("code")) << what;
    EXPECT_FALSE(e.value("type", "").empty()) << what;
    if (r.status == 400) {
        EXPECT_EQ(e.value("type", ""), "invalid_request_error") << what;
    }
    return e.value("message", "");
}

struct Case {
    std::string path, body;
    int status;
    bool openai;
    std::string message; // a part of it
};

void check(const std::vector<Case> &cases, const std::string &extra_headers = "") {
    for (const Case &c : cases) {
        const auto r = serve_memory(post_request(c.path, c.body, extra_headers));
        const std::string what = c.path + " " + c.body;
        EXPECT_EQ(r.status, c.status) << what << ": " << r.body;
        EXPECT_NE(refusal_message(r, c.openai, what).find(c.message), std::string::npos) << what << ": " << r.body;
    }
}

} // namespace

TEST(MediaRefusals, WithoutTheirModels) {
    check({
        {"/v1/embeddings", R"({"input": "hi"})", 503, true, "--embeddingsmodel"},
        {"/v1/audio/transcriptions", R"({"audio_data": "UklGRg=="})", 503, true, "--whispermodel"},
        {"/v1/audio/speech", R"({"input": "hi"})", 503, true, "--ttsmodel"},
        {"/api/extra/embeddings", R"({"input": "hi"})", 503, false, "--embeddingsmodel"},
        {"/api/embed", R"({"input": "hi"})", 503, false, "--embeddingsmodel"},
        {"/api/extra/transcribe", R"({"audio_data": "UklGRg=="})", 503, false, "--whispermodel"},
        {"/api/extra/tts", R"({"input": "hi"})", 503, false, "--ttsmodel"},
        {"/tts_to_audio", R"({"input": "hi"})", 503, false, "--ttsmodel"},
    });
}

TEST(MediaRefusals, BadInput) {
    PathScope whisper(fullwhispermodelpath), tts(ttsmodelpath), emb(embeddingsmodelpath);
    check({
        // A body that is neither JSON nor an upload: the caller's mistake (400)
        // for OpenAI's clients; 500 elsewhere, as always.
        {"/v1/audio/transcriptions", "no upload here", 400, true, "Error parsing input."},
        {"/v1/embeddings", "{not json", 400, true, "Error parsing input."},
        {"/api/extra/transcribe", "no upload here", 500, false, "Error parsing input."},
        // Formats this server does not write.
        {"/v1/audio/transcriptions", R"({"audio_data": "x", "response_format": "xml"})", 400, true,
         "Unknown response_format \"xml\""},
        {"/api/extra/transcribe", R"({"audio_data": "x", "response_format": "xml"})", 400, false,
         "Unknown response_format"},
        {"/v1/audio/speech", R"({"input": "hi", "response_format": "aac"})", 400, true, "Unknown response_format"},
        {"/tts_to_audio", R"({"input": "hi", "response_format": "aac"})", 400, false, "Unknown response_format"},
        // OpenAI's input rule: a text or a list.
        {"/v1/embeddings", R"({"model": "x"})", 400, true, "\"input\" must be"},
        {"/v1/embeddings", R"({"input": {"text": "hi"}})", 400, true, "\"input\" must be"},
        {"/v1/embeddings", R"({"input": 5})", 400, true, "\"input\" must be"},
    });
    // The parameter is named for OpenAI's clients.
    const auto r = serve_memory(post_request("/v1/embeddings", R"({"input": null})"));
    EXPECT_EQ(json::parse(r.body)["error"]["param"], "input");
    // The other embeddings routes embed what they can: nothing, here.
    const auto native = serve_memory(post_request("/api/extra/embeddings", R"({"model": "x"})"));
    EXPECT_EQ(native.status, 200);
    EXPECT_EQ(json::parse(native.body)["data"], json::array());
}

TEST(MediaRefusals, PasswordAndQueue) {
    password = "s3cret";
    check({
        {"/v1/embeddings", R"({"input": "hi"})", 401, true, "Authentication key is missing or invalid."},
        {"/v1/audio/transcriptions", "{}", 401, true, "Authentication key is missing or invalid."},
        {"/v1/audio/speech", "{}", 401, true, "Authentication key is missing or invalid."},
        {"/api/extra/tts", "{}", 401, false, "Authentication key is missing or invalid."},
    });
    password.clear();
    // With the lock held and queueing off, a job is turned away as busy.
    args.multiuser = 0;
    modelbusy.lock();
    check({
        {"/v1/audio/speech", R"({"input": "hi"})", 503, true, "Server is busy"},
        {"/v1/embeddings", R"({"input": "hi"})", 503, true, "Server is busy"},
        {"/api/extra/tts", R"({"input": "hi"})", 503, false, "Server is busy"},
    });
    modelbusy.unlock();
    args.multiuser = 1;
}

TEST(MediaRefusals, CaptioningWithoutAPicture) {
    PathScope vision(mmprojpath);
    for (const char *body : {"{}", R"({"image": ""})", R"({"image": " \n"})", R"({"image": null})", R"({"image": 7})"}) {
        const auto r = serve_memory(post_request("/sdapi/v1/interrogate", body));
        EXPECT_EQ(r.status, 400) << body;
        EXPECT_NE(refusal_message(r, false, body).find("No image to caption"), std::string::npos) << r.body;
    }
}
