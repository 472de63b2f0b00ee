// The speech routes: the real program with the fixture speech models (WAV
// answers, voices, seeds, speaker profiles, password rules, lists and
// settings), and the scripted engine for the failed and missing engine.
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>

#include "server/server_test_util.h"

using ojson = nlohmann::ordered_json;
using obxtest::http;

namespace {

class SpeechRoutes : public srvtest::SharedProgram {
  protected:
    static void SetUpTestSuite() {
        start({"--ttsmodel", obxtest::tiny_outetts(), "--ttswavtokenizer", obxtest::tiny_wavtokenizer(), "--ttsthreads",
               "1", "--skiplauncher", "--quiet", "--password", "pw"});
    }
};

uint32_t le32(const std::string &s, size_t at) {
    return (uint8_t)s[at] | (uint8_t)s[at + 1] << 8 | (uint8_t)s[at + 2] << 16 | (uint32_t)(uint8_t)s[at + 3] << 24;
}

// A mono 16-bit 24 kHz PCM WAV whose sizes agree with its length.
void expect_wav(const obxtest::HttpResponse &r) {
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.headers.at("content-type"), "audio/wav");
    EXPECT_EQ(r.headers.at("content-disposition"), "attachment; filename=\"output.wav\"");
    EXPECT_EQ(r.headers.at("content-length"), std::to_string(r.body.size()));
    ASSERT_GT(r.body.size(), 44u);
    EXPECT_EQ(r.body.substr(0, 4), "RIFF");
    EXPECT_EQ(r.body.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(le32(r.body, 24), 24000u);
    EXPECT_EQ((uint8_t)r.body[22], 1);  // mono
    EXPECT_EQ((uint8_t)r.body[34], 16); // bits
    EXPECT_EQ(le32(r.body, 40), r.body.size() - 44);
}

} // namespace

TEST_F(SpeechRoutes, EveryRouteAnswersAWavAndThePasswordRules) {
    auto a = post("/v1/audio/speech", {{"model", "tts-1"}, {"input", "Hello world."}, {"voice", "cheery"}, {"seed", 3}});
    expect_wav(a);
    // The native route takes "text" and "speaker_wav"; the XTTS one needs no password.
    auto b = post("/api/extra/tts", {{"text", "Hello world."}, {"speaker_wav", " CHEERY"}, {"seed", 3}});
    expect_wav(b);
    EXPECT_EQ(b.body, a.body); // same voice (any case), text and seed: same bytes
    auto c = post("/tts_to_audio", {{"text", "Hello world."}, {"speaker_wav", "cheery"}, {"seed", 3}}, false);
    expect_wav(c);
    EXPECT_EQ(c.body, a.body);
    for (const char *path : {"/v1/audio/speech", "/api/extra/tts"})
        EXPECT_EQ(post(path, {{"input", "hi"}}, false).status, 401) << path;
    // Longer text, longer audio.
    auto longer = post("/v1/audio/speech", {{"input", "Hello world. Once upon a time there was a bird."}, {"seed", 3}});
    expect_wav(longer);
    EXPECT_GT(longer.body.size(), a.body.size() * 2);
}

TEST_F(SpeechRoutes, VoicesSeedsAndSpeakerProfiles) {
    auto say = [](const ojson &extra) {
        ojson body = {{"input", "the cat and the dog"}, {"seed", 11}};
        body.update(extra);
        auto r = post("/v1/audio/speech", body);
        EXPECT_EQ(r.status, 200);
        return r.body;
    };
    const std::string nilu = say({{"voice", "nilu"}});
    EXPECT_EQ(say(ojson::object()), nilu); // no voice is the first one
    const std::string bob = say({{"voice", "Bob"}});
    EXPECT_NE(bob, nilu); // a name outside the five still speaks, in a voice of its own
    EXPECT_EQ(say({{"voice", "Bob"}}), bob);
    EXPECT_NE(say({{"voice", "sleepy"}}), nilu);
    EXPECT_NE(say({{"voice", "nilu"}, {"seed", 12}}), nilu);

    const ojson profile = {{"text", "Hi there"},
                           {"words", {{{"word", "hi"}, {"duration", 0.2}, {"codes", {5, 6, 7}}},
                                      {{"word", "there"}, {"duration", 0.1}, {"codes", {8, 9}}}}}};
    const std::string custom = say({{"voice", "nilu"}, {"speaker_json", profile.dump()}});
    EXPECT_FALSE(custom.empty());
    EXPECT_NE(custom, nilu);
    EXPECT_EQ(say({{"speaker_json", profile}}), custom); // as an object too, and the voice name no longer counts
    // A profile that cannot be read leaves the named voice in force.
    EXPECT_EQ(say({{"voice", "nilu"}, {"speaker_json", R"({"text": "hi", "words": []})"}}), nilu);
}

TEST_F(SpeechRoutes, ResponseFormatsAndSpeed) {
    const ojson ask = {{"input", "Hello world."}, {"voice", "sleepy"}, {"seed", 9}};
    auto as = [&](const ojson &extra) {
        ojson body = ask;
        body.update(extra);
        return post("/v1/audio/speech", body);
    };
    const auto wav = as({{"response_format", "wav"}});
    expect_wav(wav);
    const std::string samples = wav.body.substr(44);
    obxtest::TempDir d;
    struct Case {
        const char *format, *content_type, *file;
    };
    for (const Case &c : {Case{"mp3", "audio/mpeg", "output.mp3"}, Case{"flac", "audio/flac", "output.flac"},
                          Case{"opus", "audio/ogg", "output.opus"}, Case{"pcm", "audio/pcm", "output.pcm"}}) {
        const auto r = as({{"response_format", c.format}});
        ASSERT_EQ(r.status, 200) << c.format << ": " << r.body;
        EXPECT_EQ(r.headers.at("content-type"), c.content_type);
        EXPECT_EQ(r.headers.at("content-disposition"), std::string("attachment; filename=\"") + c.file + "\"");
        EXPECT_EQ(r.headers.at("content-length"), std::to_string(r.body.size()));
        const std::string path = d.file(c.file);
        obxtest::write_file(path, r.body);
        if (std::string(c.format) == "pcm") {
            EXPECT_EQ(r.body, samples); // the WAV's samples without its header
        } else if (std::string(c.format) == "opus") {
            EXPECT_EQ(r.body.substr(0, 4), "OggS");
            EXPECT_EQ(r.body.substr(28, 8), "OpusHead");
        } else {
            // sox decodes it back: FLAC to the very samples, MP3 to the same length.
            auto raw = obxtest::run(
                {"/usr/bin/sox", path, "-t", "raw", "-e", "signed-integer", "-b", "16", "-L", d.file("back.raw")});
            ASSERT_EQ(raw.exit_code, 0) << c.format << raw.err;
            const std::string back = obxtest::read_file(d.file("back.raw"));
            if (std::string(c.format) == "flac") {
                EXPECT_EQ(back, samples);
            } else {
                EXPECT_NEAR(back.size() / 2.0, samples.size() / 2.0, 2 * 1152.0); // within two frames
            }
        }
    }
    // Speed: a plain rate change of the samples, clamped to 0.25..4.
    const auto pcm_at = [&](const ojson &speed) { return as({{"response_format", "pcm"}, {"speed", speed}}).body; };
    const size_t frames = samples.size() / 2;
    EXPECT_NEAR((double)pcm_at(2).size() / 2, frames / 2.0, 1);
    EXPECT_NEAR((double)pcm_at(0.5).size() / 2, frames * 2.0, 1);
    EXPECT_EQ(pcm_at(10), pcm_at(4));
    EXPECT_EQ(pcm_at(0.01), pcm_at(0.25));
    EXPECT_EQ(pcm_at(1), samples);
    // A format this server does not write is refused in OpenAI's shape.
    const auto aac = as({{"response_format", "aac"}});
    EXPECT_EQ(aac.status, 400);
    EXPECT_NE(ojson::parse(aac.body)["error"]["message"].get<std::string>().find("wav, mp3, flac, opus or pcm"),
              std::string::npos);
}

TEST_F(SpeechRoutes, NothingToSayIsAnEmptyWav) {
    auto r = post("/v1/audio/speech", {{"input", " ... "}});
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.at("content-type"), "audio/wav");
    EXPECT_EQ(r.headers.at("content-length"), "0");
    EXPECT_TRUE(r.body.empty());
}

TEST_F(SpeechRoutes, ListsSettingsAndCapabilities) {
    const std::pair<const char *, const char *> gets[] = {
        {"/speakers_list", R"(["nilu", "cheery", "sleepy", "shouty", "chatty"])"},
        {"/speakers", R"([{"name": "nilu", "voice_id": "nilu", "preview_url": ""},
                          {"name": "cheery", "voice_id": "cheery", "preview_url": ""},
                          {"name": "sleepy", "voice_id": "sleepy", "preview_url": ""},
                          {"name": "shouty", "voice_id": "shouty", "preview_url": ""},
                          {"name": "chatty", "voice_id": "chatty", "preview_url": ""}])"},
        {"/get_tts_settings", R"({"temperature": 0.75, "speed": 1, "length_penalty": 1, "repetition_penalty": 1,
                                  "top_p": 1, "top_k": 4, "enable_text_splitting": true, "stream_chunk_size": 100})"},
    };
    for (auto &[path, want] : gets) {
        auto r = http("GET", server->url(path));
        ASSERT_EQ(r.status, 200) << path;
        EXPECT_EQ(ojson::parse(r.body), ojson::parse(want)) << path; // ordered: the key order counts
    }
    auto set = http("POST", server->url("/set_tts_settings"), "anything at all");
    ASSERT_EQ(set.status, 200);
    EXPECT_EQ(ojson::parse(set.body), ojson::parse(R"({"message": "Settings successfully applied"})"));
    auto version = ojson::parse(http("GET", server->url("/api/extra/version")).body);
    EXPECT_EQ(version["tts"], true);
    EXPECT_EQ(version["llm"], false);
    auto gens = [] { return ojson::parse(http("GET", server->url("/api/extra/perf")).body)["total_tts_gens"].get<int>(); };
    const int before = gens();
    ASSERT_EQ(post("/tts_to_audio", {{"text", "hi"}}, false).status, 200);
    EXPECT_EQ(gens(), before + 1);
}

TEST(SpeechEngineJobs, FailedAndMissingEngine) {
    // Without speech models the routes name the options that load them; the lists still answer.
    {
        srvtest::EngineServer s(ojson::object());
        for (const char *path : {"/v1/audio/speech", "/api/extra/tts", "/tts_to_audio"}) {
            auto r = http("POST", s.url(path), R"({"input": "hello"})");
            EXPECT_EQ(r.status, 503) << path;
            EXPECT_NE(r.body.find("--ttsmodel"), std::string::npos) << r.body;
        }
        EXPECT_EQ(http("GET", s.url("/speakers_list")).status, 200);
        EXPECT_EQ(ojson::parse(http("GET", s.url("/api/extra/version")).body)["tts"], false);
    }
    // A generation the engine reports as failed is an empty WAV body.
    obxtest::TempDir d;
    obxtest::write_file(d.file("t.gguf"), "stand-in");
    obxtest::write_file(d.file("w.gguf"), "stand-in");
    srvtest::EngineServer s({{"tts", {{"status", 0}}}},
                            {"--ttsmodel", d.file("t.gguf"), "--ttswavtokenizer", d.file("w.gguf")});
    ASSERT_EQ(s.engine_calls("tts_load_model").size(), 1u);
    auto r = http("POST", s.url("/v1/audio/speech"), R"({"input": "hello"})");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.at("content-length"), "0");
    EXPECT_TRUE(r.body.empty());
    ASSERT_EQ(s.engine_calls("tts_generate").size(), 1u);
    EXPECT_EQ(s.engine_calls("tts_generate")[0]["prompt"], "hello");
}

TEST(SpeechEngineJobs, AbortAndHangUpStopTheSpeech) {
    obxtest::TempDir d;
    obxtest::write_file(d.file("t.gguf"), "stand-in");
    obxtest::write_file(d.file("w.gguf"), "stand-in");
    const ojson slow = {{"tts", {{"status", 1}, {"data", "UklGRg=="}, {"step_ms", 100}, {"steps", 100}}}}; // 10 s
    srvtest::EngineServer s(slow, {"--ttsmodel", d.file("t.gguf"), "--ttswavtokenizer", d.file("w.gguf")});
    auto idle = [&] { return ojson::parse(http("GET", s.url("/api/extra/perf")).body)["idle"] == 1; };

    // The abort route stops it: the answer is the empty WAV of a stopped job.
    obxtest::HttpResponse answer;
    std::thread job([&] { answer = http("POST", s.url("/v1/audio/speech"), R"({"input": "a long story"})"); });
    ASSERT_TRUE(obxtest::wait_until([&] { return !idle(); }));
    // (the lock is held a moment before the engine starts; until then there is nothing to stop)
    std::string abort;
    ASSERT_TRUE(obxtest::wait_until([&] {
        abort = http("POST", s.url("/api/extra/abort"), "{}").body;
        return abort == R"({"success": "true", "done": "true"})";
    }, 8)) << abort;
    job.join();
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(answer.headers.at("content-length"), "0");
    ASSERT_EQ(s.engine_calls("tts_stopped").size(), 1u);

    // A client that hangs up stops it too, and the next request is served.
    const std::string body = R"({"input": "another long story"})";
    const std::string req = "POST /v1/audio/speech HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\n\r\n" + body;
    EXPECT_EQ(srvtest::raw_exchange("127.0.0.1", s.port, req, 1.0), "");
    s.set_script({{"tts", {{"status", 1}, {"data", "UklGRg=="}}}});
    auto next = http("POST", s.url("/v1/audio/speech"), R"({"input": "short"})");
    ASSERT_EQ(next.status, 200);
    EXPECT_EQ(next.body, "RIFF");
    const auto stopped = s.engine_calls("tts_stopped");
    ASSERT_EQ(stopped.size(), 2u);
    EXPECT_LT(stopped.back()["after_step"].get<int>(), 100);
    EXPECT_EQ(s.engine_calls("tts_generate").back()["prompt"], "short");
}
