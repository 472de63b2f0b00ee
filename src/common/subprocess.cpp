#include "common/subprocess.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

static bool is_executable_file(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(p.c_str(), X_OK) == 0;
}

std::string find_on_path(const std::string &name) {
    if (name.empty()) return "";
    if (name.find('/') != std::string::npos) return is_executable_file(name) ? name : "";
    const char *env = getenv("PATH");
    std::string path = env ? env : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string dir = path.substr(start, end - start);
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
        if (is_executable_file(candidate)) return candidate;
        start = end + 1;
    }
    return "";
}

namespace {

using Clock = std::chrono::steady_clock;

struct Fds {
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    ~Fds() {
        for (int *p : {in, out, err})
            for (int i = 0; i < 2; i++)
                if (p[i] >= 0) close(p[i]);
    }
};

void close_fd(int &fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// Moves a descriptor above the standard three, so that setting up the
// child's 0, 1 and 2 can never overwrite another of its pipes (a process
// started with its standard streams closed gets pipes there).
bool above_stdio(int &fd) {
    if (fd > 2) return true;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return false;
    close(fd);
    fd = moved;
    return true;
}

// What the child side of spawn needs; it runs on the parent's memory until it
// has replaced itself with the program, so it only reads these and writes err.
struct SpawnArgs {
    const char *path;
    char *const *argv;
    char *const *envp;
    const char *cwd; // null: ours
    int in_fd, out_fd, err_fd;
    bool die_with_parent;
    pid_t parent;
    int err = 0; // errno of a failed set-up step or exec
};

// The child side: only system calls, no allocation and no locks, since it
// shares the parent's memory until the exec.
int spawn_child(void *p) {
    auto *a = static_cast<SpawnArgs *>(p);
    // Signals the parent handles fall back to their defaults; none stay blocked.
    for (int sig = 1; sig < NSIG; sig++) {
        struct sigaction sa;
        if (sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler != SIG_DFL && sa.sa_handler != SIG_IGN) {
            sa.sa_handler = SIG_DFL;
            sa.sa_flags = 0;
            sigaction(sig, &sa, nullptr);
        }
    }
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGALRM, SIGUSR1, SIGUSR2, SIGTTIN, SIGTTOU})
        signal(sig, SIG_DFL);
    if (setpgid(0, 0) != 0) goto fail;
    if (a->die_with_parent) {
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) goto fail;
        if (getppid() != a->parent) _exit(127); // the parent is already gone
    }
    if (dup2(a->in_fd, 0) < 0 || dup2(a->out_fd, 1) < 0 || dup2(a->err_fd, 2) < 0) goto fail;
    if (a->cwd && chdir(a->cwd) != 0) goto fail;
    close_range(3, ~0U, 0);
    {
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
    }
    execve(a->path, a->argv, a->envp);
fail:
    a->err = errno;
    _exit(127);
}

// Starts the program in a process group of its own with the three pipes as
// its standard streams and no other descriptor of ours. Like posix_spawn, the
// child shares our memory until its exec (CLONE_VM | CLONE_VFORK), so starting
// a tool stays cheap with models loaded; unlike it, the child can ask to die
// with us. Returns 0 or the errno of the failure.
int spawn(pid_t &pid, const std::string &path, char *const argv[], char *const envp[], const std::string &cwd,
          int in_fd, int out_fd, int err_fd, bool die_with_parent) {
    SpawnArgs a{path.c_str(), argv,   envp,           cwd.empty() ? nullptr : cwd.c_str(), in_fd, out_fd,
                err_fd,       die_with_parent, getpid(), 0};
    std::vector<char> stack(64 * 1024);
    // No signal handler of ours may run on the child's side before its exec.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    pid = clone(spawn_child, stack.data() + stack.size(), CLONE_VM | CLONE_VFORK | SIGCHLD, &a);
    int clone_errno = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0) return clone_errno;
    if (a.err != 0) {
        int status;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return a.err;
    }
    return 0;
}

void decode_status(int status, SubprocessResult &r) {
    if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) r.term_signal = WTERMSIG(status);
}

// Kills the child's group and reaps the child. A child stuck in the kernel
// (a hung driver) may ignore SIGKILL for a while: it is then reaped by a
// detached thread so that the caller never waits for it.
void kill_and_reap(pid_t pid, SubprocessResult &r) {
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    auto until = Clock::now() + std::chrono::seconds(2);
    while (Clock::now() < until) {
        int status = 0;
        pid_t w = waitpid(pid, &status, WNOHANG);
        if (w == pid || (w < 0 && errno != EINTR)) {
            if (w == pid) decode_status(status, r);
            r.exit_code = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::thread([pid] {
        int status;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    r.exit_code = -1;
    r.term_signal = SIGKILL;
}

} // namespace

SubprocessResult run_subprocess(const std::vector<std::string> &argv, const SubprocessOptions &opts) {
    SubprocessResult r;
    if (argv.empty()) {
        r.error = "no program given";
        return r;
    }
    std::string path = find_on_path(argv[0]);
    if (path.empty()) {
        r.error = "program not found: " + argv[0];
        return r;
    }

    // Argument and environment arrays.
    std::vector<std::string> env_strings;
    for (char **e = environ; e && *e; e++) {
        std::string entry = *e;
        std::string key = entry.substr(0, entry.find('='));
        if (!opts.env.count(key)) env_strings.push_back(std::move(entry));
    }
    for (const auto &[k, v] : opts.env) env_strings.push_back(k + "=" + v);
    std::vector<char *> cargv, cenv;
    for (const auto &a : argv) cargv.push_back(const_cast<char *>(a.c_str()));
    cargv.push_back(nullptr);
    for (const auto &e : env_strings) cenv.push_back(const_cast<char *>(e.c_str()));
    cenv.push_back(nullptr);

    Fds fds;
    bool feed = !opts.input.empty();
    bool made = feed ? pipe2(fds.in, O_CLOEXEC) == 0 : (fds.in[0] = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;
    made = made && pipe2(fds.out, O_CLOEXEC) == 0 && pipe2(fds.err, O_CLOEXEC) == 0;
    for (int *p : {fds.in, fds.out, fds.err})
        for (int i = 0; i < 2; i++)
            if (made && p[i] >= 0) made = above_stdio(p[i]);
    if (!made) {
        r.error = std::string("cannot create pipes: ") + strerror(errno);
        return r;
    }

    // Writing to a child that has gone raises SIGPIPE: keep it blocked on this
    // thread while we talk to the child, and swallow one we caused.
    sigset_t pipeset, oldset;
    sigemptyset(&pipeset);
    sigaddset(&pipeset, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeset, &oldset);
    sigset_t pending;
    sigpending(&pending);
    bool pipe_was_pending = sigismember(&pending, SIGPIPE);

    pid_t pid = -1;
    int rc = spawn(pid, path, cargv.data(), cenv.data(), opts.cwd, fds.in[0], fds.out[1], fds.err[1],
                   opts.die_with_parent);
    if (rc != 0) {
        r.error = std::string("cannot start ") + argv[0] + ": " + strerror(rc);
        pthread_sigmask(SIG_SETMASK, &oldset, nullptr);
        return r;
    }
    r.started = true;
    close_fd(fds.in[0]);
    close_fd(fds.out[1]);
    close_fd(fds.err[1]);

    const bool limited = opts.timeout_s > 0;
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(limited ? opts.timeout_s : 0));
    size_t written = 0;
    if (feed) fcntl(fds.in[1], F_SETFL, O_NONBLOCK);
    else close_fd(fds.in[1]);

    bool reaped = false;
    Clock::time_point reaped_at;
    char buf[65536];
    for (;;) {
        if (!reaped) {
            int status = 0;
            pid_t w = waitpid(pid, &status, WNOHANG);
            if (w == pid) {
                decode_status(status, r);
                reaped = true;
                reaped_at = Clock::now();
            }
        }
        bool pipes_open = fds.out[0] >= 0 || fds.err[0] >= 0;
        if (reaped && !pipes_open) break;
        // A descendant may hold the pipes open after the child has gone: read
        // what comes for a short while, then stop listening.
        if (reaped && Clock::now() - reaped_at > std::chrono::seconds(1)) break;
        if (opts.cancel && opts.cancel->load() && !reaped) {
            r.stopped = true;
            kill_and_reap(pid, r);
            break;
        }
        if (limited && Clock::now() >= deadline) {
            if (!reaped) {
                r.timed_out = true;
                kill_and_reap(pid, r);
            }
            break;
        }

        pollfd pfd[3];
        int n = 0;
        int idx_out = -1, idx_err = -1, idx_in = -1;
        if (fds.out[0] >= 0) { pfd[n] = {fds.out[0], POLLIN, 0}; idx_out = n++; }
        if (fds.err[0] >= 0) { pfd[n] = {fds.err[0], POLLIN, 0}; idx_err = n++; }
        if (fds.in[1] >= 0) { pfd[n] = {fds.in[1], POLLOUT, 0}; idx_in = n++; }
        int wait_ms = 50; // the child's exit is checked between polls
        if (limited) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left < wait_ms) wait_ms = left > 0 ? (int)left : 0;
        }
        int pr = n ? poll(pfd, n, wait_ms) : (std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms)), 0);
        if (pr < 0 && errno != EINTR) break;
        if (pr <= 0) continue;

        bool stop = false;
        auto drain = [&](int idx, int &fd, std::string &dest, bool is_err) {
            if (idx < 0 || !(pfd[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
            ssize_t k = read(fd, buf, sizeof buf);
            if (k < 0 && (errno == EINTR || errno == EAGAIN)) return;
            if (k <= 0) {
                close_fd(fd);
                return;
            }
            size_t room = dest.size() < opts.max_output ? opts.max_output - dest.size() : 0;
            if ((size_t)k > room) r.truncated = true;
            dest.append(buf, std::min((size_t)k, room));
            if (opts.on_output && !opts.on_output(buf, (size_t)k, is_err)) stop = true;
        };
        drain(idx_out, fds.out[0], r.out, false);
        drain(idx_err, fds.err[0], r.err, true);
        if (idx_in >= 0 && (pfd[idx_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t k = write(fds.in[1], opts.input.data() + written, opts.input.size() - written);
            if (k > 0) written += (size_t)k;
            else if (k < 0 && errno != EAGAIN && errno != EINTR) close_fd(fds.in[1]);
            if (written >= opts.input.size()) close_fd(fds.in[1]);
        }
        if (stop) {
            if (!reaped) {
                r.stopped = true;
                kill_and_reap(pid, r);
            }
            break;
        }
    }
    if (!reaped && !r.timed_out && !r.stopped) {
        // The loop left early (poll failure): make sure the child is not left behind.
        kill_and_reap(pid, r);
    }

    sigpending(&pending);
    if (!pipe_was_pending && sigismember(&pending, SIGPIPE)) {
        timespec zero{0, 0};
        sigtimedwait(&pipeset, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &oldset, nullptr);
    return r;
}
