// Real clients against the real program: the official openai and ollama npm
// packages, the ComfyUI client package, the browser client in headless
// Chromium, and the pages over HTTP.
#include <gtest/gtest.h>

#include "common/base64.h"
#include "server/server_test_util.h"
#include "support/test_support.h"

namespace {

const std::string node_dir = obxtest::source_dir() + "/tests/node";

// The openai package stands for the whole npm installation. The ComfyUI client is looked for on
// its own in its test.
bool have_node_modules() { return std::filesystem::exists(node_dir + "/node_modules/openai"); }

// Runs node with the given arguments and returns its exit code and output. Most scripts get the
// server's address through env, the others as an argument. The default limit of 240 seconds leaves
// room for browser runs.
obxtest::RunResult node(std::vector<std::string> argv, std::map<std::string, std::string> env = {},
                        double timeout_s = 240) {
    // env finds node through the PATH, so its place on the machine does not matter. Both words go
    // in front in this order, giving "/usr/bin/env node script ...".
    argv.insert(argv.begin(), {"/usr/bin/env", "node"});
    return obxtest::run(argv, "", timeout_s, env);
}

// The streamed answer of the scripted engine arrives in many small, slow pieces.
nlohmann::ordered_json slow_story_script() {
    // 60 pieces at 60 ms make an answer of about 3.6 seconds, long enough for a page to be seen
    // while it is still streaming. The pieces alternate, so the text reads " quiet river quiet
    // river" and so on.
    nlohmann::ordered_json pieces = nlohmann::ordered_json::array();
    for (int i = 0; i < 60; i++) pieces.push_back(i % 2 ? " river" : " quiet");
    return {{"generate", {{"pieces", pieces}, {"delay_ms", 60}}},
            {"token_count", {{"count", 3}, {"ids", {1, 2, 3}}}},
            {"chat_template", "{% for m in messages %}<|im_start|>{{ m.role }}\n{{ m.content }}<|im_end|>\n"
                              "{% endfor %}<|im_start|>assistant\n"}};
}

} // namespace

TEST(Clients, OpenAINpmClientOnTheTinyModel) {
    if (!have_node_modules()) GTEST_SKIP() << "npm clients not installed";
    obxtest::Server server({"--model", obxtest::tiny_model(), "--skiplauncher", "--quiet"});
    // This script takes the address as its argument and is run directly, without node's test
    // runner.
    auto r = node({node_dir + "/openai_client.mjs", server.url()});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err << server.proc->log();
}

TEST(Clients, EmbeddingsAndVisionThroughTheNpmClients) {
    if (!have_node_modules()) GTEST_SKIP() << "npm clients not installed";
    // The same tiny model file serves twice, once for text and once for embeddings, so one server
    // can answer both kinds of request.
    obxtest::Server server({"--model", obxtest::tiny_model(), "--mmproj", obxtest::tiny_projector(),
                            "--embeddingsmodel", obxtest::tiny_model(), "--skiplauncher", "--quiet"});
    // With --test, node runs the file through its own test runner, which exits with a nonzero code
    // when a test in it fails. The exit code alone therefore sums up the whole script.
    auto r = node({"--test", node_dir + "/embeddings_clients.mjs"},
                  {{"OBX_URL", server.url()}, {"OBX_PNG_B64", obxtest::png_base64(24, 24, 1)}});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err << server.proc->log();
}

TEST(Clients, ImageAndAudioPartsThroughTheOpenAINpmClient) {
    if (!have_node_modules()) GTEST_SKIP() << "npm clients not installed";
    obxtest::TempDir d;
    const std::string wav = d.file("tone.wav"), mp3 = d.file("tone.mp3");
    obxtest::write_file(wav, obxtest::tone_wav(1.0, 22050, 1, 440));
    // The MP3 is made from the same tone, so both formats carry the same sound. A missing sox
    // fails the test here and does not skip it, unlike missing npm packages.
    ASSERT_EQ(obxtest::run({"/usr/bin/sox", wav, mp3}).exit_code, 0) << "sox missing: scripts/setup.sh --tests";
    obxtest::Server server({"--model", obxtest::tiny_model(), "--mmproj", obxtest::tiny_vision_audio_projector(),
                            "--skiplauncher", "--quiet"});
    // The media travel as base64 in environment variables. Linux limits one such string to 128 KiB
    // and base64 adds a third to the size, so the tone should stay short.
    auto r = node({"--test", node_dir + "/media_clients.mjs"},
                  {{"OBX_URL", server.url()}, {"OBX_PNG_B64", obxtest::png_base64(24, 24, 1)},
                   {"OBX_WAV_B64", base64_encode(obxtest::read_file(wav))},
                   {"OBX_MP3_B64", base64_encode(obxtest::read_file(mp3))}});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err << server.proc->log();
}

TEST(Clients, TranscriptionUploadsThroughTheOpenAINpmClient) {
    if (!have_node_modules()) GTEST_SKIP() << "npm clients not installed";
    obxtest::TempDir d;
    const std::string wav = d.file("speech.wav"), mp3 = d.file("speech.mp3");
    // Real speech is synthesised into the WAV file first, because sox needs that file as its
    // input.
    ASSERT_EQ(obxtest::run({"/usr/bin/espeak-ng", "-w", wav, "Hello from the client test."}).exit_code, 0)
        << "espeak-ng missing: scripts/setup.sh --tests";
    ASSERT_EQ(obxtest::run({"/usr/bin/sox", wav, mp3}).exit_code, 0) << "sox missing: scripts/setup.sh --tests";
    // The server runs with --debugmode and without --quiet because the checks below read the
    // request fields from its log. The password is not handed over in the environment, so the
    // script has to bring the same one.
    obxtest::Server server({"--whispermodel", obxtest::tiny_whisper_model(), "--skiplauncher", "--debugmode",
                            "--password", "pw"});
    // The script gets file paths and not base64, since it uploads the files under their own names;
    // the log check for speech.mp3 relies on that.
    auto r = node({"--test", node_dir + "/transcription_clients.mjs"},
                  {{"OBX_URL", server.url()}, {"OBX_WAV", wav}, {"OBX_MP3", mp3}});
    // The log is read after the client has ended, so it covers all of the client's requests.
    const std::string log = server.proc->log();
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err << log;
    // The uploads reached the engine with their fields.
    EXPECT_NE(log.find("language nl, prompt \"client prompt one\""), std::string::npos) << log;
    EXPECT_NE(log.find("language auto, prompt \"client prompt two\""), std::string::npos) << log;
    EXPECT_NE(log.find("Detected uploaded file: speech.mp3"), std::string::npos);
}

TEST(Clients, SpeechThroughTheOpenAINpmClient) {
    if (!have_node_modules()) GTEST_SKIP() << "npm clients not installed";
    // Speech needs two models, the voice model and the WavTokenizer. As in the transcription test,
    // the script has to know the password itself.
    obxtest::Server server({"--ttsmodel", obxtest::tiny_outetts(), "--ttswavtokenizer", obxtest::tiny_wavtokenizer(),
                            "--ttsthreads", "1", "--password", "pw", "--skiplauncher", "--quiet"});
    auto r = node({"--test", node_dir + "/speech_clients.mjs"}, {{"OBX_URL", server.url()}});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err << server.proc->log();
}

TEST(Clients, OllamaAndOpenAINpmClientsOnTheBenchModel) {
    if (!have_node_modules()) GTEST_SKIP() << "npm clients not installed";
    // This runs on the bench model, while the first test of this group uses the tiny one. No
    // script is involved: the replies are whatever the model generates.
    obxtest::Server server({"--model", obxtest::bench_model(), "--skiplauncher", "--quiet"});
    auto r = node({"--test", node_dir + "/real_clients.mjs"}, {{"OBX_URL", server.url()}});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err << server.proc->log();
}

TEST(Clients, OpenAIAndOllamaChatWithToolsOnTheScriptedEngine) {
    if (!have_node_modules()) GTEST_SKIP() << "npm clients not installed";
    // The engine's answer is a JSON array written as text, which the server has to recognise and
    // turn into tool calls in each dialect.
    const std::string tool_call =
        "[\n{\"id\": \"call_1\", \"type\": \"function\", \"function\": {\"name\": \"get_weather\", "
        "\"arguments\": {\"city\": \"Paris\", \"confirm\": \"yes\"}}}]";
    nlohmann::ordered_json pieces = nlohmann::ordered_json::array();
    // The call is cut into slices of 16 bytes, so names and quotes are split between pieces and
    // the server has to put them together again. The last slice may be shorter, as substr stops at
    // the end, and the text is plain ASCII, so no character is cut in two.
    for (size_t i = 0; i < tool_call.size(); i += 16) pieces.push_back(tool_call.substr(i, 16));
    // The same call is given as "text" and as "pieces". Both must hold the same content, or whole
    // and streamed answers would differ.
    srvtest::EngineServer server({{"generate", {{"text", tool_call}, {"pieces", pieces}, {"delay_ms", 100}}},
                                  {"detokenize", "earlier context"},
                                  {"chat_template", "{{ '<|im_start|>' }}"}});
    auto r = node({"--test", node_dir + "/chat_clients.mjs"}, {{"OBX_URL", server.url()}});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

TEST(Clients, ComfyUiNpmClientQueuesWaitsAndFetchesItsImages) {
    if (!std::filesystem::exists(node_dir + "/node_modules/@stable-canvas/comfyui-client"))
        GTEST_SKIP() << "ComfyUI client not installed";
    obxtest::TempDir models;
    // The file only has to exist under this name; it holds a few bytes and no weights, and the
    // test engine does the drawing.
    obxtest::write_file(models.file("tiny-sd.safetensors"), "stand-in");
    // 300 ms per step keeps a job running long enough for the client to queue and wait for it.
    srvtest::EngineServer server(nlohmann::ordered_json{{"sd", {{"step_ms", 300}}}},
                                 {"--sdmodel", models.file("tiny-sd.safetensors"), "--quiet"});
    // The flag turns on the global WebSocket in node versions that do not have it by default.
    auto r = node({"--experimental-websocket", "--test", node_dir + "/comfyui_client.mjs"}, {{"OBX_URL", server.url()}});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err << server.proc->log();
    // What reached the engine: the sizes and texts of the workflows numbered 1 to 7.
    bool blue_ball = false;
    // The calls are searched and not taken by position, so the order in which the workflows reach
    // the engine does not matter. Width and height differ (128 and 192), so a swap of the two
    // would be noticed.
    for (const auto &call : server.engine_calls("sd_generate"))
        if (call["prompt"] == "a blue ball" && call["width"] == 128 && call["height"] == 192 && call["sample_steps"] == 1)
            blue_ball = true;
    EXPECT_TRUE(blue_ball);
}

TEST(Clients, BrowserClientAgainstTheProgram) {
    if (!have_node_modules() || !std::filesystem::exists("/usr/bin/chromium")) GTEST_SKIP() << "no browser";
    obxtest::TempDir data;
    // The save file lies in the temporary folder, so slots saved by one run cannot appear in the
    // next.
    srvtest::EngineServer server(slow_story_script(),
                                 {"--savedatafile", data.file("slots.jsondb"), "--multiplayer", "--quiet"});
    // The screenshots go beside the program's folder and not into the temporary one, so they are
    // still there to look at after a failure.
    std::string shots = obxtest::bin_dir() + "/../test-artifacts/pages-program";
    auto r = node({node_dir + "/lanthe_browser.mjs", server.url(), shots});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

// The page's conversations, branches, rich answers, attachments, microphone,
// read-aloud and drawing, with the replies chosen by the test through the script.
TEST(Clients, BrowserClientFeaturesOnTheScriptedEngine) {
    if (!have_node_modules() || !std::filesystem::exists("/usr/bin/chromium")) GTEST_SKIP() << "no browser";
    obxtest::TempDir models;
    // One file for each engine named on the command line below: drawing, transcription, and the
    // two that speech needs.
    for (const char *f : {"sd.safetensors", "whisper.bin", "tts.gguf", "wavtokenizer.gguf"})
        obxtest::write_file(models.file(f), "stand-in");
    // The features build on the slow story, so text replies work as in the test above, and the
    // entries below add answers for the other engines.
    nlohmann::ordered_json script = slow_story_script();
    // The engine's text begins with a space, while the script is told to expect the words without
    // it.
    script["whisper"] = {{"status", 1}, {"data", " words from the microphone"}};
    script["sd"] = {{"status", 1}};
    srvtest::EngineServer server(script, {"--sdmodel", models.file("sd.safetensors"), "--whispermodel",
                                          models.file("whisper.bin"), "--ttsmodel", models.file("tts.gguf"),
                                          "--ttswavtokenizer", models.file("wavtokenizer.gguf"), "--quiet"});
    std::string shots = obxtest::bin_dir() + "/../test-artifacts/features-program";
    // The script gets the path of the engine's script file, so it can change the replies while the
    // server runs. The transcript is passed along so that both sides agree on the words.
    auto r = node({node_dir + "/lanthe_features.mjs", server.url(), shots},
                  {{"OBX_ENGINE_SCRIPT", server.dir.file("script.json")}, {"OBX_TRANSCRIPT", "words from the microphone"}});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    // What reached the engines: the recording and the audio file, the chosen voice (cheery is voice 2), the drawing.
    auto heard = server.engine_calls("whisper_generate");
    ASSERT_EQ(heard.size(), 2u);
    // More than 1000 characters of audio data each, so a recording that arrived empty or as a bare
    // header does not pass.
    for (const auto &call : heard) EXPECT_GT(call["audio_data"].get<std::string>().size(), 1000u);
    auto spoken = server.engine_calls("tts_generate");
    // This has to be an assertion that ends the test, because back() on an empty list is
    // undefined.
    ASSERT_FALSE(spoken.empty());
    EXPECT_EQ(spoken.back()["speaker_seed"], 2);
    bool drawn = false;
    for (const auto &call : server.engine_calls("sd_generate"))
        if (call["prompt"] == "a red lighthouse" && call["width"] == 64 && call["sample_steps"] == 1) drawn = true;
    EXPECT_TRUE(drawn);
}

// An image attached in the page reaches the tiny vision model: the prompt grows
// by the projector's 16 embeddings.
TEST(Clients, BrowserClientSendsAttachedImagesAndSoundToTheProjector) {
    if (!have_node_modules() || !std::filesystem::exists("/usr/bin/chromium")) GTEST_SKIP() << "no browser";
    // One projector that sees and hears: 16 tokens per image, 50 per sound clip.
    obxtest::Server server({"--model", obxtest::tiny_model(), "--mmproj", obxtest::tiny_vision_audio_projector(),
                            "--skiplauncher", "--quiet"});
    std::string shots = obxtest::bin_dir() + "/../test-artifacts/features-vision";
    // The two numbers tell the script by how much the prompt must grow for each attachment; they
    // have to match the projector loaded above.
    auto r = node({node_dir + "/lanthe_features.mjs", server.url(), shots, "--image-tokens", "16", "--audio-tokens", "50"},
                  {{"OBX_PNG_B64", obxtest::png_base64(24, 24, 1)}});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err << server.proc->log();
    // The exit code does not tell whether these two checks ran at all, so their lines are looked
    // for in the output.
    EXPECT_NE(r.out.find("ok   an attached PNG reaches the server"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("ok   an attached WAV goes to a model that hears"), std::string::npos) << r.out;
}

TEST(Clients, ImagePageMakesImagesInTheBrowser) {
    if (!have_node_modules() || !std::filesystem::exists("/usr/bin/chromium")) GTEST_SKIP() << "no browser";
    obxtest::TempDir models;
    obxtest::write_file(models.file("tiny-sd.safetensors"), "stand-in");
    // The empty script leaves the test engine at its default answers.
    srvtest::EngineServer server(nlohmann::ordered_json::object(),
                                 {"--sdmodel", models.file("tiny-sd.safetensors"), "--quiet"});
    std::string shots = obxtest::bin_dir() + "/../test-artifacts/sdui-program";
    // The last argument is the model's name as the page should show it: the file name without its
    // extension. Renaming the file above means changing it here too.
    auto r = node({node_dir + "/sdui_browser.mjs", server.url(), shots, "tiny-sd"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    // The count is exact and tied to the script, which makes two images; a generation added there
    // has to be counted here.
    EXPECT_EQ(server.engine_calls("sd_generate").size(), 2u);
}

TEST(Pages, ServedOverHttp) {
    obxtest::TempDir data;
    // The save file is named without an extension here, yet the check at the end reads
    // slots.jsondb: the server adds the ending itself.
    obxtest::Server server({"--model", obxtest::tiny_model(), "--skiplauncher", "--quiet", "--savedatafile",
                            data.file("slots")});
    auto page = obxtest::http("GET", server.url("/"));
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("<noscript>"), std::string::npos);
    EXPECT_NE(page.body.find("href=\"/noscript\""), std::string::npos); // the inserted no-script link
    auto manifest = obxtest::http("GET", server.url("/manifest.json"));
    EXPECT_EQ(manifest.headers["content-type"], "application/json");
    EXPECT_NE(manifest.body.find("\"sizes\": \"150x150\""), std::string::npos);
    EXPECT_EQ(obxtest::http("GET", server.url("/api")).headers["content-type"], "text/html");

    // The no-script page generates through the server's own route and redirects back.
    auto gen = obxtest::http("GET", server.url("/noscript?prompt=Once+upon&max_length=8&generate=Generate"));
    // The redirect is looked at and not followed, since its target carries the result.
    EXPECT_EQ(gen.status, 302);
    // The prompt has to stay at the front of the address, with the generated text after it, so the
    // form shows the story so far when it loads again.
    EXPECT_EQ(gen.headers["location"].rfind("/noscript?prompt=Once+upon", 0), 0u) << gen.headers["location"];
    EXPECT_NE(gen.headers["location"].find("&status=Generation+Completed"), std::string::npos);

    // Save slots through the routes, and the file behind them.
    auto saved = obxtest::http("POST", server.url("/api/extra/data/save"),
                               R"({"slot": 3, "title": "mine", "format": "f", "data": "text"})");
    // The answer is compared byte for byte, including the space after each colon and comma.
    EXPECT_EQ(saved.body, "{\"success\": true, \"error\": \"\"}");
    // Slots count from zero and there are eight of them, so slot 3 is the fourth title in the list
    // and the others stay empty.
    EXPECT_EQ(obxtest::http("POST", server.url("/api/extra/data/list"), "{}").body,
              "[\"\", \"\", \"\", \"mine\", \"\", \"\", \"\", \"\"]");
    EXPECT_NE(obxtest::read_file(data.file("slots.jsondb")).find("\"mine\""), std::string::npos);
}

TEST(Pages, NoScriptOnAProtectedServerReportsTheFailure) {
    obxtest::Server server({"--model", obxtest::tiny_model(), "--skiplauncher", "--quiet", "--password", "pw"});
    // The form carries no password, so the generation must be refused. The visitor still gets a
    // redirect with the reason in its status, not a bare 401.
    auto gen = obxtest::http("GET", server.url("/noscript?prompt=Hi&generate=Generate"));
    EXPECT_EQ(gen.status, 302);
    EXPECT_NE(gen.headers["location"].find("status=Generation+Failed"), std::string::npos) << gen.headers["location"];
    EXPECT_EQ(gen.headers["location"].find("Hi+"), std::string::npos); // nothing was appended to the prompt
}

TEST(Chat, AutoGuessFormatsWithTheModelsOwnChatML) {
    // This template writes each message as a closed turn and never opens one for the assistant.
    // The doubled backslash puts \n into the template text, where the template engine turns it
    // into a line break.
    srvtest::EngineServer server(nlohmann::ordered_json{{"generate", {{"pieces", {"Hi!"}}}},
                                  {"chat_template", "{% for message in messages %}{{'<|im_start|>' + message['role'] + "
                                                    "'\\n' + message['content'] + '<|im_end|>' + '\\n'}}{% endfor %}"}});
    auto r = obxtest::http("POST", server.url("/v1/chat/completions"),
                           R"({"messages": [{"role": "system", "content": "Be brief."}, {"role": "user", "content": "Hello"}]})");
    EXPECT_EQ(r.status, 200);
    auto calls = server.engine_calls("generate");
    ASSERT_FALSE(calls.empty());
    std::string prompt = calls.back()["prompt"];
    // The open assistant turn at the end cannot come from the template, so the server must add it
    // once it has recognised ChatML. find allows for other text before or after this passage.
    EXPECT_NE(prompt.find("<|im_start|>system\nBe brief.<|im_end|>\n<|im_start|>user\nHello<|im_end|>\n"
                          "<|im_start|>assistant\n"),
              std::string::npos)
        << prompt;
}
