/*
 * Gives the tests what they need to drive real programs from outside: scratch files, child
 * processes, generated fixtures and an HTTP client. Children start by fork and execve with an
 * environment merged by make_env; run() collects output through pipes and waits, while Process
 * leaves its child running and sends output to a log file. Server and RpcWorker build on Process:
 * they take a port from free_port, pass it on the command line and probe until the child answers.
 * Fixtures are made on first use by running a tool through run(), then reused from disk.
 */
#include "support/test_support.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/base64.h"
#include "common/png.h"
#include "common/wav.h"

namespace fs = std::filesystem;

namespace obxtest {

std::string bin_dir() { return OBX_BIN_DIR; }
std::string source_dir() { return OBX_SOURCE_DIR; }

TempDir::TempDir() {
    // mkdtemp overwrites the six X characters in place, so it needs this writable string, which
    // then holds the real folder name.
    std::string tmpl = (fs::temp_directory_path() / "obxtest-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path = tmpl;
}
TempDir::~TempDir() {
    // The error_code form of remove_all reports failure without throwing, which matters inside a
    // destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
}

void write_file(const std::string &path, const std::string &content) {
    std::ofstream f(path, std::ios::binary);
    f << content;
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Merges our environment with env, whose entries win, into a null-terminated array for execve. The
// pointers refer to strings in store, so store must stay alive and unchanged until execve, and the
// next call on the same thread reuses the array. Callers build it before fork, so the child has
// nothing to allocate.
static char **make_env(const std::map<std::string, std::string> &env, std::vector<std::string> &store) {
    std::map<std::string, std::string> all;
    for (char **e = environ; *e; e++) {
        std::string kv = *e;
        // Splits at the first '=', so "A=b=c" gives the name "A" and the value "b=c".
        size_t eq = kv.find('=');
        if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (auto &[k, v] : env) all[k] = v;
    for (auto &[k, v] : all) store.push_back(k + "=" + v);
    static thread_local std::vector<char *> ptrs;
    ptrs.clear();
    // Pointers are taken after the last push_back, since growing store could move its strings.
    for (auto &s : store) ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
    return ptrs.data();
}

// Feeds input and drains both outputs in one poll loop, so neither side can block the other on a
// full pipe. argv[0] must be a path, because execve does not search PATH.
RunResult run(const std::vector<std::string> &argv, const std::string &input, double timeout_s,
              const std::map<std::string, std::string> &env) {
    int in[2], out[2], err[2];
    if (pipe(in) || pipe(out) || pipe(err)) throw std::runtime_error("pipe failed");
    std::vector<std::string> envstore;
    char **envp = make_env(env, envstore);
    std::vector<char *> cargv;
    for (auto &a : argv) cargv.push_back(const_cast<char *>(a.c_str()));
    cargv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        // The child must drop its own copy of in[1], or it would never see end of file on its
        // standard input.
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
        // A process group of its own lets kill(-pid) reach the programs the child has started too.
        setpgid(0, 0);
        execve(cargv[0], cargv.data(), envp);
        // Reached when execve fails. _exit skips the exit handlers and buffered output copied from
        // the parent, and 127 follows the shell's convention.
        _exit(127);
    }
    // With our copies of the child's ends closed, the reads below reach end of file once the last
    // writer has gone.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    RunResult r;
    size_t written = 0;
    // No input means end of file at once. Otherwise the pipe is made non-blocking, so a large
    // write returns after a part instead of stalling the loop while the child waits for its output
    // to be read.
    if (input.empty()) { close(in[1]); in[1] = -1; }
    else fcntl(in[1], F_SETFL, O_NONBLOCK);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    bool out_open = true, err_open = true, killed = false;
    // Ends when both outputs have reached end of file; input still unsent does not keep it going.
    while (out_open || err_open) {
        pollfd fds[3];
        int n = 0;
        if (out_open) fds[n++] = {out[0], POLLIN, 0};
        if (err_open) fds[n++] = {err[0], POLLIN, 0};
        if (in[1] >= 0) fds[n++] = {in[1], POLLOUT, 0};
        int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            kill(-pid, SIGKILL);
            killed = true;
            break;
        }
        // revents start at 0, so a poll that times out just leads to another lap, which checks the
        // deadline again.
        poll(fds, n, std::min(left, 200));
        for (int i = 0; i < n; i++) {
            // Tests for any event, not just POLLIN: a hang-up must also lead to the read that
            // returns 0 and marks the stream closed.
            if (!fds[i].revents) continue;
            if (fds[i].fd == in[1]) {
                // Goes on from where the last write stopped: if 65536 of 100000 bytes went first,
                // the next write offers the remaining 34464.
                ssize_t w = write(in[1], input.data() + written, input.size() - written);
                if (w > 0) written += (size_t)w;
                // Closing the pipe after the last byte is what tells the child its input is
                // complete.
                if (w < 0 || written == input.size()) { close(in[1]); in[1] = -1; }
                continue;
            }
            char buf[65536];
            ssize_t got = read(fds[i].fd, buf, sizeof buf);
            std::string &dst = fds[i].fd == out[0] ? r.out : r.err;
            if (got > 0) dst.append(buf, (size_t)got);
            else (fds[i].fd == out[0] ? out_open : err_open) = false;
        }
    }
    if (in[1] >= 0) close(in[1]);
    close(out[0]);
    close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A normal exit gives its own code; the time limit or death by a signal gives -1.
    r.exit_code = (!killed && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
    return r;
}

RunResult run_ombrel(const std::vector<std::string> &args, const std::string &input, double timeout_s) {
    std::vector<std::string> argv{bin_dir() + "/ombrel"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, input, timeout_s);
}

// Binds to port 0, reads back the number the kernel chose and closes the socket, so the program
// under test can bind that port itself.
int free_port() {
    static std::mutex mu;
    static int next = 0;
    std::lock_guard<std::mutex> lock(mu);
    // Ask the kernel for a free port; spread the tests of parallel runs apart.
    for (int attempt = 0; attempt < 50; attempt++) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        if (bind(fd, (sockaddr *)&a, sizeof a) == 0) {
            socklen_t len = sizeof a;
            getsockname(fd, (sockaddr *)&a, &len);
            close(fd);
            int port = ntohs(a.sin_port);
            // Refuses the port handed out just before and asks again, so two calls in a row within
            // this process differ.
            if (port != next) { next = port; return port; }
        } else {
            close(fd);
        }
    }
    throw std::runtime_error("no free port");
}

bool process_gone(int pid) {
    // Signal 0 delivers nothing; it just tests whether the process can be signalled.
    if (kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The program name stands in parentheses and may itself hold ')' or spaces, so the search is
    // for the last one. In "42 (a) b) Z 1" the state letter is two characters after it.
    size_t close = line.rfind(')');
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

// A fixture file written by obx-tinymodel with these arguments, once per build.
static std::string tiny_fixture(const std::string &name, const std::vector<std::string> &args) {
    // Keeps threads of this process from making a fixture at the same time; other processes are
    // kept apart by the pid in the temporary name.
    static std::mutex mu;
    std::lock_guard<std::mutex> lock(mu);
    std::string path = bin_dir() + "/../fixtures/" + name;
    std::string tool = bin_dir() + "/obx-tinymodel";
    // With an error_code, last_write_time gives the earliest possible time for a missing file, so
    // an existing fixture is kept when the tool is absent.
    std::error_code ec;
    // Written again whenever the tool is newer than the fixture.
    if (!fs::exists(path) || fs::last_write_time(tool, ec) > fs::last_write_time(path, ec)) {
        fs::create_directories(fs::path(path).parent_path());
        // (the temporary name keeps the extension, which tells the tool the file format)
        const fs::path p(path);
        // For process 4242, "tiny.gguf" is first written as "tiny.4242.gguf".
        std::string tmp = (p.parent_path() / p.stem()).string() + "." + std::to_string(getpid()) + p.extension().string();
        std::vector<std::string> argv{tool, tmp};
        argv.insert(argv.end(), args.begin(), args.end());
        RunResult r = run(argv, "", 120);
        if (r.exit_code != 0) throw std::runtime_error("obx-tinymodel failed: " + r.err);
        // A rename within one folder replaces the target in one step, so another process sees the
        // old file or the complete new one, not a half-written one.
        fs::rename(tmp, path);
    }
    return fs::canonical(path).string();
}

std::string tiny_model() { return tiny_fixture("tiny.gguf", {"--size", "tiny"}); }
std::string bench_model() { return tiny_fixture("bench.gguf", {"--size", "bench"}); }
std::string tiny_projector() { return tiny_fixture("tiny-mmproj.gguf", {"--size", "tiny", "--mmproj"}); }
std::string tiny_audio_projector() { return tiny_fixture("tiny-audio-mmproj.gguf", {"--size", "tiny", "--audio-mmproj"}); }
std::string tiny_vision_audio_projector() {
    return tiny_fixture("tiny-av-mmproj.gguf", {"--size", "tiny", "--mmproj", "--audio-mmproj"});
}
std::string tiny_qwen2vl_model() { return tiny_fixture("tiny-qwen2vl.gguf", {"--qwen2vl"}); }
std::string tiny_qwen2vl_projector() { return tiny_fixture("tiny-qwen2vl-mmproj.gguf", {"--qwen2vl", "--mmproj"}); }
std::string tiny_whisper_model() { return tiny_fixture("tiny-whisper.bin", {"--whisper"}); }
std::string tiny_sd_checkpoint() { return tiny_fixture("tiny-sd.gguf", {"--sd"}); }
// Takes the same arguments as tiny_sd_checkpoint; the file extension alone selects the other
// format.
std::string tiny_sd_safetensors() { return tiny_fixture("tiny-sd.safetensors", {"--sd"}); }
std::string clip_merges_table() {
    const char *env = getenv("OBX_SHARED_DATA_DIR");
    // A variable that is set but empty counts as unset.
    const std::string path = std::string(env && *env ? env : OBX_SHARED_DATA_DIR) + "/clip/bpe_simple_vocab_16e6.txt.gz";
    return fs::exists(path) ? fs::canonical(path).string() : "";
}
std::string tiny_model_ctx256() { return tiny_fixture("tiny-ctx256.gguf", {"--size", "tiny", "--ctx", "256"}); }
// The version is part of the file name too, so each version keeps its own cached fixture.
std::string tiny_outetts(const std::string &version) {
    return tiny_fixture("tiny-outetts-" + version + ".gguf", {"--outetts", version});
}
std::string tiny_wavtokenizer() { return tiny_fixture("tiny-wavtokenizer.gguf", {"--wavtokenizer"}); }

// Every fourth byte, the alpha, stays 255 and the others follow from position and seed: seed 1
// starts 31, 38, 45, 255. Values wrap at 256, so seeds 256 apart give the same picture.
std::string png_base64(int w, int h, int seed) {
    std::string rgba((size_t)w * h * 4, '\xff');
    for (size_t i = 0; i < rgba.size(); i++)
        if (i % 4 != 3) rgba[i] = (char)((i * 7 + (size_t)seed * 31) & 0xff);
    return base64_encode(encode_png(w, h, rgba));
}

std::string tone_wav(double seconds, int rate, int channels, double hz) {
    PcmAudio a;
    a.rate = rate;
    a.channels = channels;
    // Fractions of a frame are dropped. Half a second at 16000 gives 8000 frames, or 16000
    // interleaved samples in stereo, with the same value on each channel of a frame.
    const size_t frames = (size_t)(seconds * rate);
    a.samples.resize(frames * (size_t)channels);
    for (size_t i = 0; i < frames; i++)
        for (int c = 0; c < channels; c++)
            a.samples[i * channels + c] = (int16_t)(12000 * std::sin(2 * M_PI * hz * (double)i / rate));
    return pcm_to_wav(a);
}

bool wait_until(const std::function<bool()> &f, double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last look after the deadline, so f is asked at least once even with a limit of 0, and a
    // change during the final sleep still counts.
    return f();
}

// "-nodes" leaves the key without a passphrase, so a server can load it unattended. The
// subjectAltName covers clients that connect by name as well as by address.
void make_test_certificate(const std::string &cert_path, const std::string &key_path) {
    RunResult gen = run({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                         "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1", "-keyout",
                         key_path, "-out", cert_path},
                        "", 60);
    if (gen.exit_code != 0) throw std::runtime_error("openssl req failed: " + gen.err);
}

// Returns right after the fork, so a program that cannot be started does not throw here; its child
// exits with 127 instead.
Process::Process(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env,
                 const std::string &cwd) {
    char tmpl[] = "/tmp/obxproc-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    log_path = tmpl;
    std::vector<std::string> envstore;
    char **envp = make_env(env, envstore);
    std::vector<char *> cargv;
    for (auto &a : argv) cargv.push_back(const_cast<char *>(a.c_str()));
    cargv.push_back(nullptr);
    pid = fork();
    if (pid == 0) {
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        // Both outputs share one open file and its offset, so they land in the log in the order
        // written, without overwriting each other.
        dup2(fd, 1);
        dup2(fd, 2);
        close(fd);
        setpgid(0, 0);
        // The folder changes before execve, so a relative argv[0] is looked up from cwd.
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
        execve(cargv[0], cargv.data(), envp);
        _exit(127);
    }
    close(fd);
}

Process::~Process() {
    if (pid > 0) stop(SIGKILL);
    // The log goes with the object; read it through log() before then.
    unlink(log_path.c_str());
}

std::string Process::log() const { return read_file(log_path); }

bool Process::alive() {
    if (pid <= 0) return false;
    int status;
    return waitpid(pid, &status, WNOHANG) == 0;
}

// Sends sig, polls for up to 100 x 50 ms, about 5 seconds, then falls back to SIGKILL and a
// blocking wait. Death by a signal returns -1.
int Process::stop(int sig) {
    if (pid <= 0) return -1;
    kill(-pid, sig);
    // The child may not have reached setpgid yet, in which case the group does not exist and this
    // direct signal is the one that arrives.
    kill(pid, sig);
    int status = 0;
    for (int i = 0; i < 100; i++) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            // Once reaped, the number may be reused by another process, so it is cleared to keep a
            // second stop() or the destructor from signalling it.
            pid = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(-pid, SIGKILL);
    waitpid(pid, &status, 0);
    pid = -1;
    return -1;
}

Server::Server(std::vector<std::string> args, double timeout_s) {
    port = free_port();
    std::vector<std::string> argv{bin_dir() + "/ombrel"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("--port");
    argv.push_back(std::to_string(port));
    proc = new Process(argv);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    while (std::chrono::steady_clock::now() < deadline) {
        // Checked on each lap, so a server that fails at startup is reported with its log instead
        // of using up the whole timeout.
        if (!proc->alive()) throw std::runtime_error("server exited early:\n" + proc->log());
        // Any HTTP status counts as up, even an error; 0 means no complete answer came within 2
        // seconds.
        if (http("GET", url("/api/extra/version"), "", {}, 2).status != 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    throw std::runtime_error("server did not start:\n" + proc->log());
}

Server::~Server() { delete proc; }

RpcWorker::RpcWorker(std::vector<std::string> extra_args, double timeout_s) {
    port = free_port();
    std::vector<std::string> argv{bin_dir() + "/obx-rpc-worker", "--port", std::to_string(port), "--threads", "1"};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    proc = new Process(argv);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    while (std::chrono::steady_clock::now() < deadline) {
        if (!proc->alive()) throw std::runtime_error("rpc worker exited early:\n" + proc->log());
        // A connection that closes at once is a session the worker simply ends.
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons((uint16_t)port);
        // An accepted connection is the whole readiness test; nothing is sent over it.
        bool up = connect(fd, (sockaddr *)&a, sizeof a) == 0;
        close(fd);
        if (up) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("rpc worker did not start:\n" + proc->log());
}

RpcWorker::~RpcWorker() { delete proc; }

std::string Server::url(const std::string &path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
}

// libcurl may deliver a body in several pieces, so each is appended. Returning anything but the
// size received would make it abort the transfer.
static size_t on_body(char *p, size_t s, size_t n, void *ud) {
    static_cast<std::string *>(ud)->append(p, s * n);
    return s * n;
}

// Gets one header line per call. "Content-Type: text/html" is stored as "content-type" with
// "text/html"; the status line has no colon and is skipped, and a repeated name keeps its last
// value.
static size_t on_header(char *p, size_t s, size_t n, void *ud) {
    std::string line(p, s * n);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon), value = line.substr(colon + 1);
        for (auto &c : name) c = (char)tolower((unsigned char)c);
        while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
        (*static_cast<std::map<std::string, std::string> *>(ud))[name] = value;
    }
    return s * n;
}

// A failed transfer leaves status at 0, though headers or part of a body may already be stored.
// HTTP errors such as 404 are completed transfers and keep their status.
HttpResponse http(const std::string &method, const std::string &url, const std::string &body,
                  const std::map<std::string, std::string> &headers, double timeout_s) {
    HttpResponse r;
    CURL *c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    // Changing the method name alone would leave libcurl waiting for a body that a HEAD answer
    // does not carry.
    if (method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    // A POST with no body still takes this path, so it is sent with a length of zero.
    if (!body.empty() || method == "POST") {
        // libcurl keeps this pointer without copying, so body must outlive the transfer; the
        // explicit size lets it contain zero bytes.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, (long)body.size());
    }
    curl_slist *hl = nullptr;
    // curl_slist_append copies the text, so the temporary string may go; the list itself must last
    // until the transfer is over.
    for (auto &[k, v] : headers) hl = curl_slist_append(hl, (k + ": " + v).c_str());
    if (hl) curl_easy_setopt(c, CURLOPT_HTTPHEADER, hl);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.headers);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, (long)(timeout_s * 1000));
    // Keeps libcurl from using signals for timeouts, which would not suit tests that make requests
    // from several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // Certificate checks are off so that the self-signed one from make_test_certificate is
    // accepted.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
    if (hl) curl_slist_free_all(hl);
    curl_easy_cleanup(c);
    return r;
}

} // namespace obxtest
