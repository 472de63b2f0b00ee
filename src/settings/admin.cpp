// The supervising loop of admin mode. Engine processes are forked children
// sharing the map `global_memory` (an anonymous shared mapping made before the
// first fork); a reload replaces the whole child, so nothing is ever unloaded
// inside a running engine.
#include "settings/admin.h"

#include <signal.h>
#include <sys/wait.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "common/console.h"
#include "common/utf8.h"
#include "settings/configfile.h"

namespace fs = std::filesystem;

namespace {

volatile sig_atomic_t interrupted = 0;
void on_interrupt(int) { interrupted = 1; }

void sleep_s(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

pid_t start_engine(const Settings &record, EngineBody body) {
    fflush(stdout);
    fflush(stderr);
    [[maybe_unused]] const pid_t supervisor = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
#ifdef __linux__
        // An engine never outlives its supervisor, even one killed outright:
        // it would keep the port and the models with nobody to replace it.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != supervisor) std::_Exit(0);
#endif
        args = record;
        body(record, global_memory);
        fflush(stdout);
        std::_Exit(0);
    }
    if (pid < 0) utfprint("Could not start the engine process.");
    return pid;
}

// Once the child has been reaped its id is forgotten (set to -1), so that a
// later stop never signals an unrelated process that reused the id.
bool running(pid_t &pid) {
    if (pid <= 0) return false;
    int status;
    if (waitpid(pid, &status, WNOHANG) == 0) return true;
    pid = -1;
    return false;
}

// Terminates the child and waits at most 10 seconds before killing it.
void stop_engine(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 100; i++) {
        int status;
        if (waitpid(pid, &status, WNOHANG) != 0) return;
        sleep_s(0.1);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

bool ends_with_ci(const std::string &s, const std::string &end) {
    std::string l = str_lower(s);
    return l.size() >= end.size() && l.compare(l.size() - end.size(), end.size(), end) == 0;
}

} // namespace

void run_admin_supervisor(const Settings &default_args, EngineBody engine_body) {
    const Settings known_good = args;
    bool fault_recovery = false;
    signal(SIGINT, on_interrupt);
    signal(SIGTERM, on_interrupt);

    pid_t engine = start_engine(args, engine_body);
    while (!interrupted) {
        if (!running(engine)) {
            if (!fault_recovery) break;
            utfprint("Attempting to recover to safe mode, launching known-good config...");
            fault_recovery = false;
            args = known_good;
            stop_engine(engine);
            engine = start_engine(args, engine_body);
            global_memory->set_restart_target("");
            sleep_s(3);
            continue;
        }
        if (fault_recovery && global_memory->load_complete) fault_recovery = false;

        std::string target = global_memory->restart_target();
        if (target.empty()) {
            sleep_s(0.2);
            continue;
        }
        utfprint("Reloading new model/config: " + target);
        global_memory->set_restart_target("");
        sleep_s(0.5);
        std::error_code ec;
        fs::path file = fs::absolute(args.admindir, ec) / target;
        if (!args.admin || args.admindir.empty() || !fs::exists(file, ec)) continue;

        utfprint("Terminating old process...");
        global_memory->load_complete = false;
        stop_engine(engine);
        utfprint("Restarting Ombrel...");
        fault_recovery = true;
        if (ends_with_ci(target, ".gguf")) {
            reload_from_new_args(settings_to_json(default_args), args);
            args.model_param = file.string();
        } else {
            reload_new_config(file.string(), args);
        }
        engine = start_engine(args, engine_body);
        global_memory->set_restart_target("");
        sleep_s(3);
    }
    if (interrupted) stop_engine(engine);
}
