/*
 * Runs real shell commands through run_subprocess and checks the result it hands back: captured
 * output, exit code or signal, and the flags that tell why a run ended. Options cover input,
 * environment, folder, time limit, output limit, an output callback and a cancel flag. Where a run
 * starts background processes, the shell reports their process ids through a file or its output,
 * and the test then checks whether those processes are gone. The commands sleep for 300 seconds,
 * so a stop that fails to work shows as a hang or a surviving process.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/subprocess.h"
#include "support/test_support.h"

namespace {

// Polls instead of checking once, because a signalled process does not vanish the moment kill
// returns.
bool wait_gone(pid_t pid) {
    return obxtest::wait_until([pid] { return obxtest::process_gone(pid); }, 5);
}

} // namespace

TEST(Subprocess, CapturesOutputAndStatus) {
    // A nonzero exit still counts as started; only ok() turns false.
    SubprocessResult r = run_subprocess({"sh", "-c", "echo out; echo err >&2; exit 3"});
    EXPECT_TRUE(r.started);
    EXPECT_EQ(r.out, "out\n");
    EXPECT_EQ(r.err, "err\n");
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_FALSE(r.ok());

    // Arguments reach the program as they are: nothing is read by a shell.
    const std::string tricky = "a  b; echo injected $(id) `id` > /dev/null \"'";
    r = run_subprocess({"printf", "%s|%s", tricky, ""});
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.out, tricky + "|");

    // $$ is the shell's own id, so it dies by a signal and has no exit code: exit_code stays -1
    // and term_signal holds the reason.
    r = run_subprocess({"sh", "-c", "kill -TERM $$"});
    EXPECT_EQ(r.exit_code, -1);
    EXPECT_EQ(r.term_signal, SIGTERM);
}

TEST(Subprocess, InputEnvironmentAndFolder) {
    obxtest::TempDir dir;
    // More than a pipe holds, so reading and writing have to interleave.
    std::string input(1 << 20, 'x');
    // The marker at the end shows that the tail arrived too, not just a megabyte of equal bytes.
    input += "end";
    SubprocessOptions opts;
    opts.input = input;
    SubprocessResult r = run_subprocess({"cat"}, opts);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.out, input);

    SubprocessOptions env;
    env.env = {{"OBX_TEST_VALUE", "v 1"}, {"HOME", "/nowhere"}};
    env.cwd = dir.path;
    r = run_subprocess({"sh", "-c", "echo \"$OBX_TEST_VALUE|$HOME\"; pwd -P"}, env);
    // pwd -P prints the path with symbolic links resolved, so the expected path is resolved too; a
    // temporary folder behind a link would not match otherwise.
    EXPECT_EQ(r.out, "v 1|/nowhere\n" + std::filesystem::canonical(dir.path).string() + "\n");

    // A child that never reads its input does not block us.
    SubprocessOptions unread;
    unread.input = std::string(4 << 20, 'y');
    r = run_subprocess({"true"}, unread);
    EXPECT_TRUE(r.ok());
}

TEST(Subprocess, MissingProgram) {
    obxtest::TempDir dir;
    // A valid script, but it is given no execute permission here, so starting it has to fail.
    obxtest::write_file(dir.file("notexec"), "#!/bin/sh\necho hi\n");
    SubprocessResult r = run_subprocess({"obx-no-such-tool-here"});
    EXPECT_FALSE(r.started);
    EXPECT_NE(r.error.find("obx-no-such-tool-here"), std::string::npos);
    r = run_subprocess({dir.file("notexec")});
    EXPECT_FALSE(r.started);
    // An empty argument list is reported as not started as well.
    EXPECT_FALSE(run_subprocess({}).started);
}

TEST(Subprocess, FindsProgramsOnPath) {
    obxtest::TempDir a, b;
    obxtest::write_file(a.file("tool"), "not executable");
    // Folder a comes first on the PATH, but its "tool" is not executable, so the search must go on
    // to this one.
    obxtest::write_file(b.file("tool"), "#!/bin/sh\necho from b\n");
    std::filesystem::permissions(b.file("tool"), std::filesystem::perms::owner_all);
    // Folders carry execute bits too, so a check of permissions alone would take this one for a
    // program.
    std::filesystem::create_directory(a.file("dirtool"));
    std::string old = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (a.path + ":" + b.path + ":/usr/bin:/bin").c_str(), 1);
    EXPECT_EQ(find_on_path("tool"), b.file("tool"));
    EXPECT_EQ(find_on_path("dirtool"), "");
    EXPECT_EQ(run_subprocess({"tool"}).out, "from b\n");
    // PATH belongs to the whole test process, and other tests find sh through it.
    setenv("PATH", old.c_str(), 1);
    // A name with a slash is checked as a path, without a search: folder b is no longer on the
    // PATH here.
    EXPECT_EQ(find_on_path(b.file("tool")), b.file("tool"));
    EXPECT_EQ(find_on_path(a.file("tool")), "");
}

// The time limit kills the child and everything it started.
TEST(Subprocess, TimeLimitKillsTheGroup) {
    obxtest::TempDir dir;
    SubprocessOptions opts;
    opts.timeout_s = 0.5;
    SubprocessResult r =
        run_subprocess({"sh", "-c", "sleep 300 & echo $! > '" + dir.file("pid") + "'; echo started; wait"}, opts);
    EXPECT_TRUE(r.started);
    EXPECT_TRUE(r.timed_out);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.exit_code, -1);
    // What was printed before the kill is kept.
    EXPECT_EQ(r.out, "started\n");
    EXPECT_TRUE(wait_gone(std::stoi(obxtest::read_file(dir.file("pid")))));
}

// A child that has finished is not waited for when something it left behind
// still holds its output open.
TEST(Subprocess, ReturnsWhenTheChildEndsBeforeItsDescendants) {
    SubprocessResult r = run_subprocess({"sh", "-c", "sleep 300 & echo $!"});
    EXPECT_TRUE(r.ok());
    pid_t left = std::stoi(r.out);
    // The sleep is outside the finished run's reach, so the test has to end it itself.
    kill(left, SIGKILL);
    EXPECT_TRUE(wait_gone(left));
}

TEST(Subprocess, OutputLimitAndEarlyStop) {
    SubprocessOptions capped;
    capped.max_output = 1000;
    SubprocessResult r = run_subprocess({"head", "-c", "100000", "/dev/zero"}, capped);
    // Still a success: the surplus 99000 bytes are read and dropped. Closing the pipe at the limit
    // would make head fail.
    EXPECT_TRUE(r.ok());
    EXPECT_TRUE(r.truncated);
    EXPECT_EQ(r.out.size(), 1000u);

    // The tunnel-style use: read until a line shows up, then stop the child.
    std::string seen;
    SubprocessOptions watch;
    // Returning false stops the child. The text is gathered across calls because a line may arrive
    // in pieces.
    watch.on_output = [&](const char *data, size_t n, bool is_err) {
        if (is_err) seen.append(data, n);
        return seen.find("ready") == std::string::npos;
    };
    r = run_subprocess({"sh", "-c", "echo ready >&2; exec sleep 300"}, watch);
    EXPECT_TRUE(r.stopped);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.err, "ready\n");
}

// A cancel flag raised from another thread stops the child and its group.
TEST(Subprocess, CancelFlagStopsTheChild) {
    obxtest::TempDir dir;
    std::atomic<bool> cancel{false};
    SubprocessOptions opts;
    opts.cancel = &cancel;
    std::thread raiser([&] {
        // Gives the shell time to write the pid file before the flag goes up.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancel = true;
    });
    auto t0 = std::chrono::steady_clock::now();
    SubprocessResult r =
        run_subprocess({"sh", "-c", "sleep 300 & echo $! > '" + dir.file("pid") + "'; wait"}, opts);
    raiser.join();
    // Far below the 300 seconds of sleep, so only the flag can have ended the run.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    EXPECT_TRUE(r.stopped);
    EXPECT_FALSE(r.ok());
    EXPECT_TRUE(wait_gone(std::stoi(obxtest::read_file(dir.file("pid")))));
}

// With die_with_parent the child goes when the process that started it is
// killed; without it, the child lives on.
TEST(Subprocess, DieWithParent) {
    for (bool linked : {true, false}) {
        obxtest::TempDir dir;
        // A separate process plays the parent, since the test itself cannot be killed.
        pid_t parent = fork();
        if (parent == 0) {
            SubprocessOptions opts;
            opts.die_with_parent = linked;
            // The id is written to a temporary name and then renamed, so the loop below never
            // finds an empty file. exec keeps the process id, so the file names the sleep itself.
            run_subprocess({"sh", "-c", "echo $$ > '" + dir.file("pid.tmp") + "'; mv '" + dir.file("pid.tmp") +
                                            "' '" + dir.file("pid") + "'; exec sleep 300"},
                           opts);
            // Leaves at once, so the forked copy does not go on to run the remaining tests.
            _exit(0);
        }
        ASSERT_GT(parent, 0);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!std::filesystem::exists(dir.file("pid")) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        pid_t child = std::stoi(obxtest::read_file(dir.file("pid")));
        // SIGKILL cannot be caught, so no cleanup code in the parent can be what ends the child.
        kill(parent, SIGKILL);
        waitpid(parent, nullptr, 0);
        if (linked) {
            EXPECT_TRUE(wait_gone(child));
        } else {
            // Leaves time for a wrongly linked child to die before it is checked.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            EXPECT_FALSE(obxtest::process_gone(child));
            kill(child, SIGKILL);
        }
    }
}
