// The transcription routes on the real program with the random-weight whisper
// fixture and speech made at test time (espeak-ng, then sox for the other
// rates, channel counts and formats). The words that come back are nonsense;
// what is checked is that each request reaches the engine with its audio
// resampled to the right length, its language and its prompt (the engine's
// debug line), and that bad audio fails only its own request.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "common/base64.h"
#include "common/utf8.h"
#include "server/server_test_util.h"

using ojson = nlohmann::ordered_json;
using obxtest::http;

namespace {

struct Clips {
    obxtest::TempDir dir;
    double seconds = 0; // length of the spoken clip
    std::string path(const std::string &name) const { return dir.file(name); }
    std::string b64(const std::string &name) const { return base64_encode(obxtest::read_file(path(name))); }
};

void tool(const std::vector<std::string> &argv) {
    auto r = obxtest::run(argv, "", 120);
    if (r.exit_code != 0)
        throw std::runtime_error(argv[0] + " failed (install it with scripts/setup.sh --tests): " + r.err);
}

Clips *make_clips() {
    auto *c = new Clips;
    tool({"/usr/bin/espeak-ng", "-w", c->path("speech.wav"), "The quick brown fox jumps over the lazy dog."});
    tool({"/usr/bin/sox", c->path("speech.wav"), "-r", "44100", "-c", "2", c->path("stereo44k.wav")});
    tool({"/usr/bin/sox", c->path("speech.wav"), c->path("speech.mp3")});
    tool({"/usr/bin/sox", c->path("speech.wav"), "-r", "48000", c->path("speech.flac")});
    // Silence a little over the hour the engine takes: small as FLAC.
    tool({"/usr/bin/sox", "-n", "-r", "16000", "-c", "1", c->path("long.flac"), "trim", "0", "3630"});
    // Ten minutes of silence: a job of a minute or more for the fixture model.
    tool({"/usr/bin/sox", "-n", "-r", "16000", "-c", "1", c->path("ten_minutes.flac"), "trim", "0", "600"});
    auto r = obxtest::run({"/usr/bin/soxi", "-D", c->path("speech.wav")});
    c->seconds = std::stod(r.out);
    return c;
}

class TranscribeRoutes : public srvtest::SharedProgram {
  protected:
    static void SetUpTestSuite() {
        clips = make_clips();
        start({"--whispermodel", obxtest::tiny_whisper_model(), "--skiplauncher", "--debugmode", "--password", "pw"});
    }
    static void TearDownTestSuite() {
        SharedProgram::TearDownTestSuite();
        delete clips;
        clips = nullptr;
    }
    // The engine's line for the request whose prompt is `prompt`.
    struct Seen {
        double seconds = -1;
        std::string lang, suppress;
    };
    static Seen engine_saw(const std::string &prompt) {
        const std::regex line("Transcribing ([0-9.]+) s of audio: language ([a-z]+), prompt \"" + prompt +
                              "\", suppress_non_speech (on|off)");
        const std::string log = server->proc->log();
        std::smatch m;
        if (!std::regex_search(log, m, line)) return {};
        return {std::stod(m[1]), m[2], m[3]};
    }
    static Clips *clips;
};
Clips *TranscribeRoutes::clips = nullptr;

std::string multipart(const std::string &boundary, const std::vector<std::pair<std::string, std::string>> &fields,
                      const std::string &file_name, const std::string &file) {
    std::string b;
    for (auto &[name, value] : fields)
        b += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    if (!file_name.empty())
        b += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + file_name +
             "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + file + "\r\n";
    return b + "--" + boundary + "--\r\n";
}

} // namespace

TEST_F(TranscribeRoutes, AudioOfEveryFormatReachesTheEngineWithLanguageAndPrompt) {
    struct Case {
        const char *path, *clip;
        ojson extra;       // language fields
        const char *lang;  // what the engine runs with
        bool data_url;
    };
    const Case cases[] = {
        {"/api/extra/transcribe", "speech.wav", {{"langcode", " DE "}}, "de", false},
        {"/v1/audio/transcriptions", "stereo44k.wav", {{"language", "fr"}}, "fr", true},
        // "langcode" wins over "language"; a language name becomes its code.
        {"/api/extra/transcribe", "speech.mp3", {{"langcode", "spanish"}, {"language", "fr"}}, "es", false},
        {"/api/extra/transcribe", "speech.flac", {{"suppress_non_speech", true}}, "auto", true},
        // A code whisper does not know: detection instead.
        {"/api/extra/transcribe", "speech.wav", {{"language", "xx"}}, "auto", false},
    };
    int n = 0;
    for (const auto &c : cases) {
        const std::string prompt = "prompt number " + std::to_string(++n);
        ojson body = c.extra;
        body["prompt"] = prompt;
        body["audio_data"] = (c.data_url ? "data:audio/wav;base64," : "") + clips->b64(c.clip);
        auto r = post(c.path, body);
        ASSERT_EQ(r.status, 200) << c.clip << ": " << r.body;
        auto j = ojson::parse(r.body);
        // The fixture always writes a few syllables; a failure would answer "".
        ASSERT_TRUE(j["text"].is_string() && !j["text"].get<std::string>().empty()) << r.body;
        const Seen seen = engine_saw(prompt);
        EXPECT_EQ(seen.lang, c.lang) << c.clip;
        EXPECT_EQ(seen.suppress, c.extra.contains("suppress_non_speech") ? "on" : "off") << c.clip;
        // Resampled to 16 kHz mono, every clip keeps the spoken length (MP3 adds encoder padding).
        EXPECT_NEAR(seen.seconds, clips->seconds, 0.1) << c.clip;
    }
    auto perf = ojson::parse(http("GET", server->url("/api/extra/perf")).body);
    EXPECT_GE(perf["total_transcribe_gens"].get<int>(), 5);
}

TEST_F(TranscribeRoutes, MultipartUploadReachesTheEngine) {
    const std::string wav = obxtest::read_file(clips->path("speech.wav"));
    const std::string body =
        multipart("----obxBoundary42", {{"model", "whisper-1"}, {"prompt", "uploaded prompt"}, {"language", "it"}},
                  "speech.wav", wav);
    auto r = post_text("/v1/audio/transcriptions", body,
                  {{"Content-Type", "multipart/form-data; boundary=----obxBoundary42"}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(ojson::parse(r.body)["text"].is_string());
    const Seen seen = engine_saw("uploaded prompt");
    EXPECT_EQ(seen.lang, "it");
    EXPECT_NEAR(seen.seconds, clips->seconds, 0.05);
    EXPECT_NE(server->proc->log().find("Detected uploaded file: speech.wav"), std::string::npos);

    // The same upload without its file is refused.
    const std::string no_file = multipart("----obxBoundary42", {{"prompt", "no file"}}, "", "");
    auto refused = post_text("/api/extra/transcribe", no_file,
                        {{"Content-Type", "multipart/form-data; boundary=----obxBoundary42"}});
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(ojson::parse(refused.body)["detail"]["msg"], "Error parsing input.");
    EXPECT_NE(server->proc->log().find("Uploaded file not found."), std::string::npos);
}

TEST_F(TranscribeRoutes, BadAudioFailsOnlyItsOwnRequest) {
    struct Case {
        const char *what;
        std::string audio;
        const char *log; // the engine's reason
    };
    const Case cases[] = {
        {"not base64", "this is %% not base64!", "the audio is not valid base64"},
        {"not audio", base64_encode("just some text, no sound in here at all"), "the audio is not in a format this server reads"},
        {"no audio", "", "no audio was sent"},
        {"a data URL without data", "data:audio/wav;base64,", "no audio was sent"},
        {"a WAV header without samples", base64_encode(obxtest::read_file(clips->path("speech.wav")).substr(0, 44)),
         "the audio holds no samples"},
        {"over an hour", clips->b64("long.flac"), "the audio is longer than the limit of 60 minutes"},
    };
    for (const auto &c : cases) {
        auto r = post("/api/extra/transcribe", {{"audio_data", c.audio}});
        ASSERT_EQ(r.status, 200) << c.what;
        EXPECT_EQ(ojson::parse(r.body)["text"], "") << c.what;
        EXPECT_NE(server->proc->log().find(std::string("Transcription failed: ") + c.log), std::string::npos)
            << c.what;
    }
    // The server goes on serving.
    auto ok = post("/api/extra/transcribe", {{"audio_data", clips->b64("speech.wav")}, {"prompt", "after"}});
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(engine_saw("after").lang, "auto");
}

TEST_F(TranscribeRoutes, AbortAndHangUpStopTheTranscription) {
    auto finished = [] {
        return ojson::parse(http("GET", server->url("/api/extra/perf")).body)["total_transcribe_gens"].get<int>();
    };
    const int before = finished();
    const std::map<std::string, std::string> auth = {{"Authorization", "Bearer pw"}};

    // The abort route stops it: the answer is the empty text of a stopped job.
    obxtest::HttpResponse answer;
    std::thread job([&] {
        answer = post("/api/extra/transcribe", {{"audio_data", clips->b64("ten_minutes.flac")}, {"prompt", "aborted"}});
    });
    // (until the engine has the audio there is nothing to stop)
    std::string abort;
    ASSERT_TRUE(obxtest::wait_until([&] {
        abort = http("POST", server->url("/api/extra/abort"), "{}", auth).body;
        return abort == R"({"success": "true", "done": "true"})";
    }, 60)) << abort;
    job.join();
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.body, R"({"text": ""})");
    EXPECT_EQ(engine_saw("aborted").seconds, 600);

    // A client that hangs up stops it too; the next request is served.
    const std::string body = ojson{{"audio_data", clips->b64("ten_minutes.flac")}, {"prompt", "gone"}}.dump();
    const std::string req = "POST /api/extra/transcribe HTTP/1.1\r\nAuthorization: Bearer pw\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
    EXPECT_EQ(srvtest::raw_exchange("127.0.0.1", server->port, req, 3), "");
    auto next = post("/api/extra/transcribe", {{"audio_data", clips->b64("speech.wav")}, {"prompt", "next"}});
    ASSERT_EQ(next.status, 200);
    EXPECT_NE(ojson::parse(next.body)["text"], "");
    EXPECT_EQ(engine_saw("gone").seconds, 600);
    // Only the last one ran to its end.
    EXPECT_EQ(finished(), before + 1);
    const std::string log = server->proc->log();
    size_t stops = 0;
    for (size_t at = log.find("Transcription stopped on request."); at != std::string::npos;
         at = log.find("Transcription stopped on request.", at + 1))
        stops++;
    EXPECT_EQ(stops, 2u);
}

TEST_F(TranscribeRoutes, TimedFormatsFromWhispersSegments) {
    const std::string audio = clips->b64("stereo44k.wav");
    auto r = post("/v1/audio/transcriptions",
                  {{"audio_data", audio}, {"language", "de"}, {"response_format", "verbose_json"}});
    ASSERT_EQ(r.status, 200) << r.body;
    const ojson v = ojson::parse(r.body);
    EXPECT_EQ(v["task"], "transcribe");
    EXPECT_EQ(v["language"], "german");
    EXPECT_NEAR(v["duration"].get<double>(), clips->seconds, 0.01);
    ASSERT_FALSE(v["segments"].empty()) << r.body;
    // The segments are whisper's: in order, within the audio, and together the text.
    std::string joined;
    double last_end = 0;
    for (size_t i = 0; i < v["segments"].size(); i++) {
        const ojson &seg = v["segments"][i];
        EXPECT_EQ(seg["id"], i);
        EXPECT_GE(seg["start"].get<double>(), last_end - 1e-9) << r.body;
        EXPECT_LE(seg["start"].get<double>(), seg["end"].get<double>()) << r.body;
        EXPECT_LE(seg["end"].get<double>(), v["duration"].get<double>() + 1e-9) << r.body;
        last_end = seg["end"].get<double>();
        joined += seg["text"].get<std::string>();
    }
    EXPECT_EQ(str_strip(joined), v["text"]);

    // As subtitles: cues in order within the audio. (The fixture's words
    // differ from call to call, whisper falling back to sampling on such
    // weights, so the cues are not compared with the segments above.)
    r = post("/v1/audio/transcriptions", {{"audio_data", audio}, {"language", "de"}, {"response_format", "vtt"}});
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.at("content-type"), "text/vtt; charset=utf-8");
    ASSERT_TRUE(r.body.starts_with("WEBVTT\n\n")) << r.body;
    const std::regex cue("\n\n(\\d\\d):(\\d\\d):(\\d\\d)\\.(\\d{3}) --> (\\d\\d):(\\d\\d):(\\d\\d)\\.(\\d{3})\n");
    auto at = [](const std::smatch &m, int k) {
        return std::stoi(m[k]) * 3600 + std::stoi(m[k + 1]) * 60 + std::stoi(m[k + 2]) + std::stoi(m[k + 3]) / 1000.0;
    };
    size_t cues = 0;
    last_end = 0;
    for (auto it = std::sregex_iterator(r.body.begin(), r.body.end(), cue); it != std::sregex_iterator(); ++it, ++cues) {
        EXPECT_GE(at(*it, 1), last_end - 0.0005) << r.body;
        EXPECT_LE(at(*it, 1), at(*it, 5)) << r.body;
        EXPECT_LE(at(*it, 5), clips->seconds + 0.01) << r.body;
        last_end = at(*it, 5);
    }
    EXPECT_GE(cues, 1u) << r.body;
}

TEST_F(TranscribeRoutes, PasswordCapabilitiesAndModules) {
    for (const char *path : {"/api/extra/transcribe", "/v1/audio/transcriptions"}) {
        auto r = http("POST", server->url(path), ojson{{"audio_data", clips->b64("speech.wav")}}.dump());
        EXPECT_EQ(r.status, 401) << path;
    }
    auto version = ojson::parse(http("GET", server->url("/api/extra/version")).body);
    EXPECT_EQ(version["transcribe"], true);
    EXPECT_EQ(version["llm"], false);
    const std::string log = server->proc->log();
    EXPECT_NE(log.find("Load Whisper Model OK: True"), std::string::npos);
    EXPECT_TRUE(std::regex_search(log, std::regex("Active Modules: [^\n]*VoiceRecognition")));
    EXPECT_TRUE(std::regex_search(log, std::regex("Enabled APIs: [^\n]*WhisperTranscribeApi")));
}

TEST(TranscribeLoad, AFileThatIsNoWhisperModelEndsTheStart) {
    auto r = obxtest::run_ombrel({"--whispermodel", obxtest::tiny_model(), "--skiplauncher", "--port",
                                  std::to_string(obxtest::free_port())},
                                 "", 120);
    EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
    EXPECT_NE(r.out.find("Load Whisper Model OK: False"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Could not load whisper model: " + obxtest::tiny_model()), std::string::npos) << r.out;
}

TEST(TranscribeEngineJobs, AnswerFormatsThroughJsonAndUploads) {
    obxtest::TempDir d;
    obxtest::write_file(d.file("w.bin"), "stand-in");
    srvtest::EngineServer s({{"whisper",
                              {{"status", 1},
                               {"data", "Hello there. General Kenobi!"},
                               {"segments",
                                {{"language", "english"},
                                 {"duration_ms", 4200},
                                 {"segments", {{0, 1520, " Hello there."}, {1520, 4000, " General Kenobi!"}}}}}}}},
                            {"--whispermodel", d.file("w.bin")});
    const std::string srt =
        "1\n00:00:00,000 --> 00:00:01,520\nHello there.\n\n2\n00:00:01,520 --> 00:00:04,000\nGeneral Kenobi!\n\n";
    // As OpenAI's clients send it: a multipart upload with the format as a field.
    const std::string upload =
        multipart("XyZ", {{"model", "whisper-1"}, {"response_format", "srt"}}, "a.wav", "RIFF stand-in");
    auto r = http("POST", s.url("/v1/audio/transcriptions"), upload,
                  {{"Content-Type", "multipart/form-data; boundary=XyZ"}});
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
    EXPECT_EQ(r.body, srt);
    // In a JSON body, on either route.
    r = http("POST", s.url("/api/extra/transcribe"), R"({"audio_data": "UklGRg==", "response_format": "verbose_json"})");
    const ojson v = ojson::parse(r.body);
    EXPECT_EQ(v["language"], "english");
    EXPECT_EQ(v["duration"], 4.2);
    EXPECT_EQ(v["segments"][1], ojson::parse(R"({"id": 1, "start": 1.52, "end": 4.0, "text": " General Kenobi!"})"));
    r = http("POST", s.url("/v1/audio/transcriptions"), R"({"audio_data": "UklGRg==", "response_format": "text"})");
    EXPECT_EQ(r.body, "Hello there. General Kenobi!\n");
    r = http("POST", s.url("/v1/audio/transcriptions"), R"({"audio_data": "UklGRg=="})");
    EXPECT_EQ(r.headers["content-type"], "application/json");
    EXPECT_EQ(r.body, R"({"text": "Hello there. General Kenobi!"})");
}

TEST(TranscribeLoad, WithoutAModelTheRoutesNameTheOption) {
    srvtest::EngineServer s(ojson::object());
    for (const char *path : {"/api/extra/transcribe", "/v1/audio/transcriptions"}) {
        auto r = http("POST", s.url(path), R"({"audio_data": "UklGRg=="})");
        EXPECT_EQ(r.status, 503) << path;
        EXPECT_NE(r.body.find("--whispermodel"), std::string::npos) << r.body;
    }
}
