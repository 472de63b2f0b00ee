// The horde worker against a fake horde and a fake (or the real) local server
// on 127.0.0.1. In-process runs replace the worker's sleeps with a recorder
// that moves the clock of local use back instead of waiting.
#include <gtest/gtest.h>

#include <regex>

#include "common/console.h"
#include "engine/loaded_models.h"
#include "engine/textgen.h"
#include "server/server_state.h"
#include "server/server_test_util.h"
#include "services/fake_http.h"
#include "services/horde.h"
#include "settings/settings.h"
#include "support/test_support.h"

namespace {

// The horde: hands out the queued jobs, then none; or fails every request.
struct FakeHorde {
    // The server calls its handler from one thread per connection without a lock, so the handler
    // takes this one itself.
    std::mutex mu;
    std::vector<json> jobs;
    bool failing = false;
    double reward = 12.6;
    // Runs on a server thread with mu held, before a job is taken, so it must not lock mu.
    std::function<void()> on_pop;
    // Declared last so that it is destroyed first: its destructor waits for running handlers,
    // which use the members above.
    fake::Server server{[this](const fake::Request &r) {
        std::lock_guard<std::mutex> lock(mu);
        if (failing) return fake::Reply::json_reply({{"message", "maintenance"}}, 500);
        if (r.path == "/api/v2/generate/text/pop") {
            if (on_pop) on_pop();
            // An empty queue is a normal answer with status 200 and a null id, unlike the 500 of a
            // failing horde.
            if (jobs.empty()) return fake::Reply::json_reply({{"id", nullptr}, {"payload", json::object()}});
            json j = jobs.front();
            // A job leaves the queue when it is handed out, so it is never offered twice, even if
            // no result comes back.
            jobs.erase(jobs.begin());
            return fake::Reply::json_reply(j);
        }
        if (r.path == "/api/v2/generate/text/submit") return fake::Reply::json_reply({{"reward", reward}});
        return fake::Reply::json_reply({{"message", "not found"}}, 404);
    }};
    // Returns the requests for one path in the order the server recorded them.
    std::vector<fake::Request> at(const std::string &path) {
        std::vector<fake::Request> out;
        for (auto &r : server.requests())
            if (r.path == path) out.push_back(r);
        return out;
    }
};

// This server's own routes, as the worker reaches them.
struct FakeLocal {
    std::atomic<int> generate_status{200};
    fake::Server server{[this](const fake::Request &r) {
        if (r.path == "/api/v1/info/version") return fake::Reply::json_reply({{"result", "1.2.5"}});
        if (r.path == "/api/v1/generate") {
            if (generate_status != 200) return fake::Reply::json_reply({{"detail", "busy"}}, generate_status);
            return fake::Reply::json_reply({{"results", json::array({{{"text", " there"}}})}});
        }
        return fake::Reply::json_reply({}, 404);
    }};
};

// Process-wide values the worker reads, set for one test and restored after.
struct WorkerWorld : ::testing::Test {
    FakeHorde horde;
    FakeLocal local;
    std::optional<fake::ScopedEnv> env;
    std::vector<double> naps;
    // By default nothing stops the run, which suits a test where the worker has to give up by
    // itself.
    std::function<bool()> stop_when = [] { return false; };
    // Copied when the fixture is constructed, before SetUp changes the settings.
    Settings saved = args;

    void SetUp() override {
        env.emplace("OBX_TEST_HORDE_URL", horde.server.url(""));
        args.host = "127.0.0.1";
        args.port = local.server.port();
        password = "pw";
        friendlymodelname = "ombrel/test-model";
        maxctx = 2048;
        maxhordectx = 4096;
        maxhordelen = 400;
        // Puts the last local use far outside the 20-second window, so that priority for local use
        // delays no test that doesn't ask for it.
        last_non_horde_req_time = time_now() - 1000;
        punishcounter = rewardcounter = session_jobs = 0;
        session_kudos_earned = 0;
    }
    // A finished run leaves exitcounter at 999, which would otherwise carry over into the next
    // test, as would the names and settings.
    void TearDown() override {
        args = saved;
        password.clear();
        friendlymodelname = "inactive";
        exitcounter = -1;
    }
    HordeWorkerHooks hooks() {
        HordeWorkerHooks h;
        // Stop conditions are looked at only here, so a run goes on until the first nap after its
        // condition becomes true. Setting exitcounter to 999 is what tells the worker to end.
        h.sleep = [this](double s) {
            naps.push_back(s);
            last_non_horde_req_time = last_non_horde_req_time - s; // time passes for the priority rule
            if (stop_when()) exitcounter = 999;
        };
        return h;
    }
    // The worker must end through stop_when or by its own error limit, or this doesn't return.
    std::string run() {
        testing::internal::CaptureStdout();
        run_horde_worker("secret-key", "W", hooks());
        return testing::internal::GetCapturedStdout();
    }
};

// Moves on by one character after each match, so overlapping matches count too: "aa" occurs twice
// in "aaa".
size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
    return n;
}

} // namespace

TEST_F(WorkerWorld, JobIsGeneratedLocallyAndSubmitted) {
    horde.jobs.push_back({{"id", "job-1"},
                          {"payload", {{"prompt", "Hi"}, {"max_length", 200}, {"max_context_length", 2048}}}});
    // The reward is counted after the submission, so the run ends at the first nap after the job
    // is complete.
    stop_when = [&] { return rewardcounter.load() >= 1; };
    std::string out = run();

    auto pops = horde.at("/api/v2/generate/text/pop");
    // The worker may ask for more work before a nap ends the run, so only the first request is
    // examined and the total is left open.
    ASSERT_FALSE(pops.empty());
    json pop = pops[0].json_body();
    EXPECT_EQ(pop["name"], "W");
    EXPECT_EQ(pop["models"], json::array({"ombrel/test-model"}));
    EXPECT_EQ(pop["max_length"], 400);
    // The fixture sets maxctx to 2048 and maxhordectx to 4096; the smaller one has to be
    // announced.
    EXPECT_EQ(pop["max_context_length"], 2048);
    EXPECT_EQ(pop["priority_usernames"], json::array());
    EXPECT_EQ(pop["softprompts"], json::array());
    // rfind with position 0 is a prefix test, so whatever follows the second colon is accepted.
    EXPECT_EQ(pop["bridge_agent"].get<std::string>().rfind("OmbrelEmbedWorker:2:", 0), 0u);
    EXPECT_EQ(pops[0].header("apikey"), "secret-key");
    EXPECT_EQ(pops[0].header("user-agent"), "OmbrelEmbeddedWorkerV2");
    EXPECT_EQ(pops[0].header("client-agent"), "OmbrelEmbedWorker:2");
    EXPECT_EQ(pops[0].header("authorization"), ""); // the server password never goes to the horde

    // Kept in a variable because requests() returns a new copy on each call, and the iterators
    // must belong to the same one.
    auto gens = local.server.requests();
    auto gen = std::find_if(gens.begin(), gens.end(), [](auto &r) { return r.path == "/api/v1/generate"; });
    ASSERT_NE(gen, gens.end());
    EXPECT_EQ(gen->header("authorization"), "Bearer pw");
    json payload = gen->json_body();
    EXPECT_EQ(payload["prompt"], "Hi");
    // Accepts the numbers 100 to 999, since the key differs from run to run.
    EXPECT_TRUE(std::regex_match(payload["genkey"].get<std::string>(), std::regex("HORDEREQ_[1-9][0-9][0-9]")));

    auto submits = horde.at("/api/v2/generate/text/submit");
    ASSERT_EQ(submits.size(), 1u);
    // The text is FakeLocal's answer with its leading space kept, so the worker must not trim it.
    EXPECT_EQ(submits[0].json_body(), (json{{"id", "job-1"}, {"generation", " there"}, {"state", "ok"}}));
    EXPECT_EQ(session_jobs.load(), 1);

    EXPECT_NE(out.find("Embedded Horde Worker 'W' Starting..."), std::string::npos);
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(\[\d\d:\d\d:\d\d\] Embedded Horde Worker 'W' is started\.)")));
    EXPECT_NE(out.find("Job job-1 received from " + horde.server.url("") +
                       " for 200 tokens and 2048 max context. Starting generation..."),
              std::string::npos)
        << out;
    // The reward of 12.6 is shown rounded to 13. The last digit of the time and the hourly rate
    // depend on how fast the test runs, so they may vary.
    EXPECT_TRUE(std::regex_search(
        out, std::regex(R"(Submitted job-1 and earned 13 kudos\n\[Total:13 kudos, Time:000h:00m:0\ds, Jobs:1, EarnRate:\d+ kudos/hr\])")))
        << out;
    EXPECT_NE(out.find("Horde Worker Shutdown - Server Closing."), std::string::npos);
    EXPECT_EQ(exitcounter.load(), 999);
}

// A local generation 5 seconds ago keeps the worker away until 20 seconds have passed.
TEST_F(WorkerWorld, LocalUseComesFirst) {
    last_non_horde_req_time = time_now() - 5;
    // A negative value means no poll has been seen yet; the hook then stores the quiet time of the
    // first poll only.
    double quiet_at_first_pop = -1;
    horde.on_pop = [&] {
        if (quiet_at_first_pop < 0) quiet_at_first_pop = time_now() - last_non_horde_req_time;
    };
    stop_when = [&] { return quiet_at_first_pop >= 0; };
    run();
    // The 5 seconds already past and the 3 of start-up make 8, and twelve one-second naps bring
    // that to 20. The upper limit leaves room for one more nap and for the real time that passes.
    EXPECT_GT(quiet_at_first_pop, 20.0);
    EXPECT_LT(quiet_at_first_pop, 22.0);
    // 3 seconds of start-up, then one-second naps until the window has passed.
    ASSERT_GE(naps.size(), 14u);
    EXPECT_EQ(naps[0], 3);
    for (size_t i = 1; i < 14; i++) EXPECT_EQ(naps[i], 1) << i;
}

TEST_F(WorkerWorld, IdleBackOffAndLowPowerNoticeOnce) {
    stop_when = [&] { return horde.at("/api/v2/generate/text/pop").size() >= 30; };
    std::string out = run();
    std::vector<double> expect{3};
    // Polls 1 to 10 are followed by 1 second, 11 to 25 by 2 and 26 to 30 by 3. The stop condition
    // becomes true in the nap after the 30th poll.
    for (int i = 0; i < 30; i++) expect.push_back(i < 10 ? 1 : i < 25 ? 2 : 3);
    expect.push_back(3); // the pause after the shutdown line
    EXPECT_EQ(naps, expect);
    // Many more naps follow the notice, so a worker that printed it on every idle poll would fail
    // here.
    EXPECT_EQ(count_of(out, "No recent jobs, entering low power mode..."), 1u);
}

// Five failures pause for 2 minutes, the next five for 4, ... the tenth
// escalation ends the worker without asking again.
TEST_F(WorkerWorld, FailuresEscalateUntilTheWorkerStops) {
    horde.failing = true;
    std::string out = run();
    std::vector<double> pauses;
    // Keeps only the long pauses, in minutes, and leaves out the short waits between single
    // failures.
    for (double n : naps)
        if (n >= 60) pauses.push_back(n / 60);
    // Nine pauses double from 2 to 512 minutes. The tenth group of five failures ends the worker
    // instead of pausing, hence 10 * 5 = 50 polls below.
    EXPECT_EQ(pauses, (std::vector<double>{2, 4, 8, 16, 32, 64, 128, 256, 512}));
    EXPECT_EQ(horde.at("/api/v2/generate/text/pop").size(), 50u);
    EXPECT_NE(out.find("Horde Worker Paused for 2 min - Too many errors. It will resume automatically, but you "
                       "should restart it."),
              std::string::npos);
    EXPECT_NE(out.find("Failed to fetch job from " + horde.server.url("") + ". Waiting 10 seconds..."),
              std::string::npos);
    EXPECT_NE(out.find("Make sure your Horde API key and worker name is valid!"), std::string::npos);
    size_t exit_line = out.find("Horde Worker Exit limit reached, too many errors.");
    // Must hold before the next search, which starts at this position to prove that the shutdown
    // line comes after the exit line.
    ASSERT_NE(exit_line, std::string::npos);
    EXPECT_NE(out.find("Horde Worker Shutdown - Too many errors.", exit_line), std::string::npos);
    EXPECT_EQ(exitcounter.load(), 999);
}

// A local server that keeps refusing: six attempts, then the job is dropped without a penalty.
TEST_F(WorkerWorld, FailingLocalGenerationAbandonsTheJob) {
    local.generate_status = 503;
    // The payload has neither max_length nor max_context_length, so the log line is expected to
    // show 0 for both.
    horde.jobs.push_back({{"id", "job-2"}, {"payload", {{"prompt", "Hi"}}}});
    // Has to leave room for the start-up nap and the waits between attempts; a much smaller limit
    // would end the run before the job is dropped.
    stop_when = [&] { return naps.size() > 12; };
    std::string out = run();
    size_t attempts = 0;
    // The worker also reaches other local routes, such as the version, so only generate requests
    // count.
    for (auto &r : local.server.requests()) attempts += r.path == "/api/v1/generate";
    EXPECT_EQ(attempts, 6u);
    // One less than the attempts, because the sixth refusal drops the job instead of announcing
    // another wait.
    EXPECT_EQ(count_of(out, "Server Busy - Not ready to generate..."), 5u);
    EXPECT_NE(out.find("Job job-2 received from " + horde.server.url("") + " for 0 tokens and 0 max context."),
              std::string::npos);
    EXPECT_NE(out.find("Error, Abandoned current job due to errors. Getting new job."), std::string::npos);
    EXPECT_TRUE(horde.at("/api/v2/generate/text/submit").empty());
    EXPECT_EQ(punishcounter.load(), 0);
}

// The real program works a job through its own generate route, password and all.
TEST(HordeWorker, RealProgramWorksAJob) {
    FakeHorde horde;
    horde.jobs.push_back({{"id", "job-real"},
                          {"payload", {{"prompt", "Once"}, {"max_length", 8}, {"max_context_length", 512}}}});
    // Declared after the horde, so it is destroyed first and the horde outlives it. The scripted
    // pieces "Hel" and "lo" join to the "Hello" expected below.
    srvtest::EngineServer server({{{"OBX_TEST_HORDE_URL", horde.server.url("")}}, ""},
                                 {{"generate", {{"pieces", {"Hel", "lo"}}, {"delay_ms", 0}}}},
                                 {"--hordekey", "secret-key", "--hordeworkername", "W", "--password", "pw"});
    // The worker waits 20 seconds after the start before its first job.
    ASSERT_TRUE(obxtest::wait_until([&] { return !horde.at("/api/v2/generate/text/submit").empty(); }, 60))
        << server.proc->log();
    json submit = horde.at("/api/v2/generate/text/submit")[0].json_body();
    EXPECT_EQ(submit["id"], "job-real");
    EXPECT_EQ(submit["generation"], "Hello");
    json pop = horde.at("/api/v2/generate/text/pop")[0].json_body();
    EXPECT_EQ(pop["models"][0].get<std::string>().rfind("ombrel/", 0), 0u);
    json perf = json::parse(obxtest::http("GET", server.url("/api/extra/perf")).body);
    EXPECT_EQ(perf["hordeexitcounter"], 0);
    // The fake horde records the submission before it replies, and the program can log the result
    // only after that reply, so the line may still be on its way.
    EXPECT_TRUE(obxtest::wait_until([&] { return server.proc->log().find("Submitted job-real") != std::string::npos; }, 10));
}
