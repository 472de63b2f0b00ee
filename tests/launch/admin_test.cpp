// Admin mode end to end: the supervising process swaps the engine process on a
// reload request, keeps the protected settings, and falls back to the
// known-good settings when a reloaded engine dies while loading.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

// Polls until the context size the server reports is `want`.
bool wait_for_context(const obxtest::Server &s, const std::string &want, double timeout_s) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    while (std::chrono::steady_clock::now() < deadline) {
        auto r = obxtest::http("GET", s.url("/api/extra/true_max_context_length"), "", {}, 2);
        if (r.status == 200 && r.body == "{\"value\": " + want + "}") return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return false;
}

// The ids of the processes whose parent is `parent`.
std::vector<int> children_of(int parent) {
    std::vector<int> out;
    for (auto &e : fs::directory_iterator("/proc")) {
        std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(e.path() / "stat");
        std::string line;
        std::getline(stat, line);
        size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        char state;
        int ppid = 0;
        if (sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent)
            out.push_back(std::stoi(name));
    }
    return out;
}

} // namespace

TEST(AdminMode, EngineDoesNotOutliveAKilledSupervisor) {
    obxtest::TempDir admin;
    obxtest::Server server({"--model", obxtest::tiny_model(), "--contextsize", "512", "--admin", "--admindir",
                            admin.path, "--skiplauncher", "--quiet"});
    std::vector<int> engines = children_of(server.proc->pid);
    ASSERT_EQ(engines.size(), 1u);
    // Killed outright, the supervisor cannot stop the engine itself.
    kill(server.proc->pid, SIGKILL);
    bool gone = false;
    for (int i = 0; i < 100 && !(gone = obxtest::process_gone(engines[0])); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(gone);
    EXPECT_NE(obxtest::http("GET", server.url("/api/extra/version"), "", {}, 2).status, 200);
}

TEST(AdminMode, ReloadsAndRecovers) {
    obxtest::TempDir admin;
    fs::copy_file(obxtest::tiny_model(), admin.file("other.gguf"));
    obxtest::write_file(admin.file("broken.gguf.bin"), "not a model");
    obxtest::write_file(admin.file("broken.obxs"),
                        "{\"model_param\": \"" + admin.file("broken.gguf.bin") + "\", \"contextsize\": 1024}");
    obxtest::write_file(admin.file("notes.txt"), "x");

    obxtest::Server server({"--model", obxtest::tiny_model(), "--contextsize", "512", "--admin", "--admindir",
                            admin.path, "--adminpassword", "adminpw", "--skiplauncher", "--quiet"});
    ASSERT_TRUE(wait_for_context(server, "512", 10));
    const std::map<std::string, std::string> auth{{"Authorization", "Bearer adminpw"}};

    // The admin routes never answer 401: without the admin password they are empty.
    EXPECT_EQ(obxtest::http("GET", server.url("/api/admin/list_options")).body, "[]");
    EXPECT_EQ(obxtest::http("GET", server.url("/api/admin/list_options"), "", auth).body,
              "[\"broken.obxs\", \"other.gguf\"]");
    EXPECT_EQ(obxtest::http("POST", server.url("/api/admin/reload_config"), R"({"filename": "other.gguf"})").body,
              "{\"success\": false}");

    // Reloading to a model file brings every unprotected setting back to its
    // default (context 4096) on the same port, with the same admin password.
    EXPECT_EQ(obxtest::http("POST", server.url("/api/admin/reload_config"), R"({"filename": "other.gguf"})", auth)
                  .body,
              "{\"success\": true}");
    ASSERT_TRUE(wait_for_context(server, "4096", 60)) << server.proc->log();
    EXPECT_EQ(obxtest::http("GET", server.url("/api/admin/list_options")).body, "[]");

    // A reload whose engine dies while loading: the known-good settings come back.
    EXPECT_EQ(obxtest::http("POST", server.url("/api/admin/reload_config"), R"({"filename": "broken.obxs"})", auth)
                  .body,
              "{\"success\": true}");
    ASSERT_TRUE(wait_for_context(server, "512", 90)) << server.proc->log();
    EXPECT_NE(server.proc->log().find("Attempting to recover to safe mode, launching known-good config..."),
              std::string::npos);
}
