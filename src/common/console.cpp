#include "common/console.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <thread>

#include "common/utf8.h"

std::atomic<int> exitcounter{-1};
std::atomic<int> console_debugmode{0};
std::atomic<bool> console_quiet{false};
std::atomic<bool> console_foreground{false};

void utfprint(const std::string &text, int importance) {
    const int debugmode = console_debugmode;
    const bool quiet = console_quiet;
    if (quiet && importance < 2) return;
    if (debugmode < 1) {
        if (importance == 0) return;
        if (importance == 1 && (debugmode == -1 || quiet)) return;
    }
    const size_t limit = debugmode >= 1 ? 64000 : 32000;
    std::string out;
    size_t len = utf8_length(text);
    if (len > limit) {
        out = utf8_prefix(text, limit) + "... (+" + std::to_string(len - limit) + " chars)";
    } else {
        out = text;
    }
    // The terminal takes UTF-8 as it is; there is no encoding that can fail here.
    out.push_back('\n');
    fwrite(out.data(), 1, out.size(), stdout);
    fflush(stdout);
}

void console_write(const std::string &text, bool to_stderr) {
    FILE *out = to_stderr ? stderr : stdout;
    fwrite(text.data(), 1, text.size(), out);
    fflush(out);
}

void errprint(const std::string &line) { console_write(line + "\n", true); }

static std::atomic<void (*)(const std::string &, const std::string &)> fatal_message_box{nullptr};

void set_fatal_message_box(void (*box)(const std::string &title, const std::string &message)) { fatal_message_box = box; }

void exit_with_error(int code, const std::string &message, const std::string &title) {
    exitcounter = 999;
    // A fatal error must be seen even when output was silenced for a one-shot prompt.
    restore_stdout();
    printf("\n");
    fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (auto box = fatal_message_box.load()) box(title, message); // prints "{title}: {message}" too
    else printf("%s\n", message.c_str());
    fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    fflush(stderr);
    // Other threads may still run; end without running static destructors under them.
    std::_Exit(code);
}

namespace {
std::mutex suppress_mu;
int saved_stdout = -1;
int saved_stderr = -1;
int stdout_nullfile = -1;
} // namespace

void suppress_stdout() {
    std::lock_guard<std::mutex> lock(suppress_mu);
    if (saved_stdout >= 0 || saved_stderr >= 0 || stdout_nullfile >= 0) return;
    std::cout.flush();
    std::cerr.flush();
    fflush(stdout);
    fflush(stderr);
    // The saved channels are close-on-exec: child processes never inherit them.
    int out = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    int err = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (out < 0 || err < 0 || null < 0) {
        if (out >= 0) close(out);
        if (err >= 0) close(err);
        if (null >= 0) close(null);
        return;
    }
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    saved_stdout = out;
    saved_stderr = err;
    stdout_nullfile = null;
}

void restore_stdout() {
    std::lock_guard<std::mutex> lock(suppress_mu);
    if (saved_stdout < 0 || saved_stderr < 0 || stdout_nullfile < 0) return;
    std::cout.flush();
    std::cerr.flush();
    fflush(stdout);
    fflush(stderr);
    dup2(saved_stdout, STDOUT_FILENO);
    dup2(saved_stderr, STDERR_FILENO);
    close(stdout_nullfile);
    close(saved_stdout);
    close(saved_stderr);
    saved_stdout = saved_stderr = stdout_nullfile = -1;
}

void bring_terminal_to_foreground() {
    // Only a Windows console window can be raised; elsewhere there is nothing to do.
}
