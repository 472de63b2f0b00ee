// What a new user meets first: ./run.sh serving the demo model whenever the
// options ask for a serving run that names no model.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "launch/process.h"
#include "settings/settings.h"
#include "support/test_support.h"

namespace {

Settings parsed(const std::vector<std::string> &argv) {
    Settings s;
    ParseResult r = parse_command_line(argv, s);
    if (!r.ok) throw std::runtime_error(r.output);
    convert_outdated_args(s); // as the launch sequence does before it decides (--model fills model_param)
    return s;
}

TEST(FirstRun, TheDemoModelServesRunsThatNameNoModel) {
    const char *demo = "/demo/demo.gguf";
    struct Case {
        std::vector<std::string> argv;
        bool demo;
    } cases[] = {
        {{}, true},
        {{"--port", "6401"}, true},
        {{"--host", "127.0.0.1", "--password", "pw", "--multiuser", "3"}, true},
        {{"--skiplauncher"}, true},
        {{"--model", "mine.gguf"}, false},
        {{"mine.gguf"}, false},
        {{"--sdmodel", "img.gguf"}, false},
        {{"--whispermodel", "w.bin"}, false},
        {{"--embeddingsmodel", "e.gguf"}, false},
        {{"--ttsmodel", "t.gguf", "--ttswavtokenizer", "v.gguf"}, false},
        {{"--nomodel"}, false},
        {{"--showgui"}, false},
        {{"--version", "--port", "6401"}, false},
        {{"--config", "x.obxs"}, false},
        {{"--admin", "--admindir", "/tmp"}, false},
        {{"--analyze", "m.gguf"}, false},
        {{"--exportconfig", "out.obxs"}, false},
        {{"--exporttemplate", "out.obxt"}, false},
    };
    for (auto &c : cases) {
        std::string line;
        for (auto &a : c.argv) line += a + " ";
        SCOPED_TRACE(line);
        Settings s = parsed(c.argv);
        EXPECT_EQ(demo_model_for(s, demo), c.demo ? demo : "");
    }
    // Without a demo model (the program started on its own) nothing changes.
    EXPECT_EQ(demo_model_for(parsed({"--port", "6401"}), nullptr), "");
    EXPECT_EQ(demo_model_for(parsed({"--port", "6401"}), ""), "");
}

TEST(FirstRun, RunShWithOnlyAPortServesTheDemoModel) {
    // run.sh checks the set-up, builds what is out of date (nothing, here) and
    // starts the program: on this build folder it stays quick.
    int port = obxtest::free_port();
    std::string build = obxtest::bin_dir() + "/..";
    obxtest::Process proc({obxtest::source_dir() + "/run.sh", "--port", std::to_string(port), "--quiet"},
                          {{"OMBREL_BUILD_DIR", build}});
    std::string url = "http://127.0.0.1:" + std::to_string(port);
    obxtest::HttpResponse answer;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    while (std::chrono::steady_clock::now() < deadline && proc.alive()) {
        answer = obxtest::http("GET", url + "/api/v1/model", "", {}, 2);
        if (answer.status) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_EQ(answer.status, 200) << proc.log();
    EXPECT_EQ(answer.body, "{\"result\": \"ombrel/demo\"}");
    // The server answers as soon as it listens and prints its ready line
    // just after: under load the line may come a moment after the answer.
    const std::string ready = "Ready: open http://localhost:" + std::to_string(port) + "/ in your browser.";
    std::string log = proc.log();
    for (int i = 0; i < 100 && log.find(ready) == std::string::npos; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        log = proc.log();
    }
    EXPECT_NE(log.find("No model was named, so the demo model is served: "), std::string::npos) << log;
    EXPECT_NE(log.find("the first build takes a few minutes"), std::string::npos) << log;
    EXPECT_NE(log.find(ready), std::string::npos) << log;
    EXPECT_EQ(log.find("warning:"), std::string::npos) << log;
    EXPECT_EQ(proc.stop(SIGTERM), 0);
}

} // namespace
