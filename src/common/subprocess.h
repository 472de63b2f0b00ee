// Running outside tools as child processes: an argument list (never a shell),
// captured standard output and error, the exit status and a time limit that
// kills a hung child together with everything it started.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

struct SubprocessOptions {
    double timeout_s = 0;       // 0: no limit; else the child's process group is killed when it passes
    std::string input;          // written to the child's standard input (empty: the null device)
    std::string cwd;            // working directory of the child (empty: ours)
    std::map<std::string, std::string> env; // added to (or replacing in) our environment
    size_t max_output = 16u << 20; // bytes kept per stream; the rest is read and dropped
    // Called with every chunk as it arrives (is_err tells the stream). Returning
    // false stops the child (its process group is killed) and ends the run.
    std::function<bool(const char *data, size_t size, bool is_err)> on_output;
    // When it turns true, the child (its process group) is killed and the run ends.
    const std::atomic<bool> *cancel = nullptr;
    // The child is killed (SIGKILL) when the thread that started it ends, and
    // so when this process ends in any way: nothing is left running behind us.
    // run_subprocess waits on that thread, so the child never outlives the run.
    bool die_with_parent = false;
};

struct SubprocessResult {
    bool started = false;   // false when the program was not found or could not be started
    bool timed_out = false; // the time limit passed and the child was killed
    bool stopped = false;   // on_output or the cancel flag asked to stop and the child was killed
    bool truncated = false; // an output stream passed max_output
    int exit_code = -1;     // exit status; -1 when killed by a signal or not started
    int term_signal = 0;    // the signal that ended the child, if any
    std::string out;
    std::string err;
    std::string error;      // why the child could not be started
    bool ok() const { return started && !timed_out && !stopped && exit_code == 0; }
};

// The full path of an executable: a name holding a "/" is taken as it is,
// otherwise it is looked up in the PATH directories. Empty when not found.
std::string find_on_path(const std::string &name);

// Runs argv[0] (looked up with find_on_path) with the other entries as its
// arguments and waits for it, within the time limit.
SubprocessResult run_subprocess(const std::vector<std::string> &argv, const SubprocessOptions &opts = {});
