// Audio input with the real program: the tiny model with the projector that
// holds a vision and an Ultravox-style audio tower (16 embeddings per image,
// 50 per clip of up to 30 seconds), over real sockets; and audio sent to the
// vision-only projector.
#include <gtest/gtest.h>

#include "common/base64.h"
#include "server/server_test_util.h"

using ojson = nlohmann::ordered_json;
using obxtest::http;

namespace {

// All tests of the suite talk to one server, so a request that fails must leave it fit to answer
// the next test. Prompt counts are therefore compared with a baseline taken inside the same test,
// not with fixed totals.
class AudioRoutes : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // (not quiet: the tests read the engine's notes)
        server = new obxtest::Server({"--model", obxtest::tiny_model(), "--mmproj", obxtest::tiny_vision_audio_projector(),
                                      "--skiplauncher"});
    }
    // Setting the pointer back to null leaves no dangling address between two set-ups, for
    // instance when gtest repeats the run in one process.
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    static obxtest::Server *server;
};
obxtest::Server *AudioRoutes::server = nullptr;

// The status check does not end the test, and the parse is told not to throw, so a body that is
// not JSON comes back as a discarded value. A caller that expects trouble should test it with
// contains before indexing into it.
ojson post(const obxtest::Server &s, const std::string &path, const ojson &body, long expect = 200) {
    auto r = http("POST", s.url(path), body.dump());
    EXPECT_EQ(r.status, expect) << path << ": " << r.body;
    return ojson::parse(r.body, nullptr, false);
}

// The text part comes first and the given parts follow in their order. The question and the limit
// of 4 tokens stay the same, so two prompt counts differ only by what the parts add; an empty list
// gives the baseline.
ojson chat(const std::vector<ojson> &parts) {
    ojson content = {{{"type", "text"}, {"text", "What is this?"}}};
    for (const auto &p : parts) content.push_back(p);
    return {{"messages", {{{"role", "user"}, {"content", content}}}}, {"max_tokens", 4}};
}

ojson audio_part(const std::string &b64, const char *format = "wav") {
    return {{"type", "input_audio"}, {"input_audio", {{"data", b64}, {"format", format}}}};
}

long long chat_tokens(const ojson &answer) { return answer["usage"]["prompt_tokens"]; }
// The native route counts per entry of "results", while the chat route above has one "usage"
// object for the whole answer.
long long native_tokens(const ojson &answer) { return answer["results"][0]["prompt_tokens"]; }

} // namespace

TEST_F(AudioRoutes, AudioPartsAndEntriesReachTheProjector) {
    const std::string wav = base64_encode(obxtest::tone_wav(1.0, 16000, 1, 440));
    const std::string img = obxtest::png_base64(32, 32, 1);
    const ojson image_part = {{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64," + img}}}};
    const long long chat_plain = chat_tokens(post(*server, "/v1/chat/completions", chat({})));
    // A one-second clip costs the full 50 embeddings, because the count is per clip and not per
    // second.
    EXPECT_EQ(chat_tokens(post(*server, "/v1/chat/completions", chat({audio_part(wav)}))), chat_plain + 50);
    // 16 for the image and 50 for the clip make 66, so neither part may replace the other.
    EXPECT_EQ(chat_tokens(post(*server, "/v1/chat/completions", chat({image_part, audio_part(wav)}))), chat_plain + 66);

    const ojson native = {{"prompt", "Describe:"}, {"max_length", 4}};
    const long long native_plain = native_tokens(post(*server, "/api/v1/generate", native));
    ojson with_audio = native;
    // The braces make a JSON array with one base64 string. The native route takes bare strings
    // here, without the format field that a chat part carries.
    with_audio["audio"] = {wav};
    EXPECT_EQ(native_tokens(post(*server, "/api/v1/generate", with_audio)), native_plain + 50);
    // The audio entry is still in the body, so this request carries both kinds and must again grow
    // by 16 + 50 = 66.
    with_audio["images"] = {img};
    EXPECT_EQ(native_tokens(post(*server, "/api/v1/generate", with_audio)), native_plain + 66);
}

// The first case fails while the base64 is decoded. The second decodes well and fails only when
// its bytes are read as media, so the two reach different refusals.
TEST_F(AudioRoutes, BadAudioFailsThatRequestOnly) {
    struct Case {
        const char *name;
        std::string data, reason;
    } cases[] = {
        {"not base64", "not base64!", "audio 1 is not base64 text"},
        {"not audio", base64_encode("plain words, neither sound nor pixels"), "audio 1 is not an image this engine can read"},
    };
    for (const auto &c : cases) {
        const ojson e = post(*server, "/v1/chat/completions", chat({audio_part(c.data)}), 503);
        ASSERT_TRUE(e.contains("error")) << c.name << ": " << e.dump();
        EXPECT_NE(e["error"]["message"].get<std::string>().find(c.reason), std::string::npos) << c.name << ": " << e.dump();
        // A good clip goes out straight after each bad one, and its answer must hold one choice.
        // It also has another length and sample rate than the clips above: half a second at 8000
        // Hz.
        EXPECT_EQ(post(*server, "/v1/chat/completions", chat({audio_part(base64_encode(obxtest::tone_wav(0.5, 8000, 1, 300)))}))
                      ["choices"].size(),
                  1u)
            << c.name;
    }
}

TEST_F(AudioRoutes, InformationRoutesReportAudio) {
    const ojson props = ojson::parse(http("GET", server->url("/props")).body);
    // An ordered_json object compares its keys in order as well, so "vision" has to come before
    // "audio" in the answer.
    EXPECT_EQ(props["modalities"], (ojson{{"vision", true}, {"audio", true}}));
    const ojson version = ojson::parse(http("GET", server->url("/api/extra/version")).body);
    EXPECT_EQ(version["vision"], true);
    EXPECT_EQ(version["audio"], true);
}

// The vision-only projector: an audio part is left out with a note, and the
// information routes say the server takes no audio.
TEST(AudioWithoutAnAudioProjector, AudioIsLeftOutWithANote) {
    // The server runs without --quiet because the test looks for the note in its log.
    obxtest::Server server({"--model", obxtest::tiny_model(), "--mmproj", obxtest::tiny_projector(), "--skiplauncher"});
    const std::string wav = base64_encode(obxtest::tone_wav(1.0, 16000, 1, 440));
    const long long plain = chat_tokens(post(server, "/v1/chat/completions", chat({})));
    // Leaving the clip out is no error: the request still gets status 200, and its prompt is
    // exactly as long as the one without audio.
    EXPECT_EQ(chat_tokens(post(server, "/v1/chat/completions", chat({audio_part(wav)}))), plain);
    EXPECT_NE(server.proc->log().find("audio 1 is audio, which the projector does not take; it is left out"),
              std::string::npos)
        << server.proc->log();
    // Beside an image, only the image counts.
    const ojson image_part = {{"type", "image_url"},
                              {"image_url", {{"url", "data:image/png;base64," + obxtest::png_base64(32, 32, 2)}}}};
    // The clip stands before the image here, so leaving it out must not take the image with it:
    // only the image's 16 are added.
    EXPECT_EQ(chat_tokens(post(server, "/v1/chat/completions", chat({audio_part(wav), image_part}))), plain + 16);
    EXPECT_EQ(ojson::parse(http("GET", server.url("/props")).body)["modalities"], (ojson{{"vision", true}, {"audio", false}}));
    EXPECT_EQ(ojson::parse(http("GET", server.url("/api/extra/version")).body)["audio"], false);
}
