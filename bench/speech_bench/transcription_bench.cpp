// Transcription: a 30-second clip through the program's "/api/extra/transcribe"
// route (the program started with --whispermodel, the clip sent as base64)
// against whisper_full called directly on the same model, threads and decoding
// settings, in the same run. Prints the best time of each and the ratio
// (direct time / route time: 1.0 means the route adds nothing).
//
// Without --whisper-model the bench-size fixture (obx-tinymodel --whisper
// --size bench) is written to a temporary folder; without --audio the clip is
// spoken by espeak-ng and cut or padded to 30 seconds by sox.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "transcription_bench.h"

#include "common/base64.h"
#include "common/http_client.h"
#include "common/json.h"
#include "common/program_paths.h"
#include "ggml-backend.h"
#include "whisper.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;


std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Runs a program to its end; its output goes to `log` (or is dropped).
int run(const std::vector<std::string> &argv, const std::string &log = "/dev/null") {
    pid_t pid = fork();
    if (pid == 0) {
        freopen(log.c_str(), "w", stdout);
        freopen(log.c_str(), "a", stderr);
        std::vector<char *> a;
        for (auto &s : argv) a.push_back(const_cast<char *>(s.c_str()));
        a.push_back(nullptr);
        execv(a[0], a.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The program, serving in the background until stopped.
struct Server {
    pid_t pid = -1;
    int port = 0;
    std::string log;
    Server(const std::string &model, const std::string &log_path) : log(log_path) {
        port = 20000 + (int)(getpid() % 20000);
        pid = fork();
        if (pid == 0) {
            freopen(log.c_str(), "w", stdout);
            freopen(log.c_str(), "a", stderr);
            const std::string exe = getdirpath() + "/ombrel";
            const std::string p = std::to_string(port);
            execl(exe.c_str(), exe.c_str(), "--whispermodel", model.c_str(), "--skiplauncher", "--port",
                  p.c_str(), (char *)nullptr);
            _exit(127);
        }
    }
    ~Server() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
    std::string url(const std::string &path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
    bool wait_ready() const {
        for (int i = 0; i < 600; i++) {
            FetchOptions o;
            o.timeout_s = 2;
            if (http_fetch(url("/api/extra/version"), o).ok) return true;
            if (waitpid(pid, nullptr, WNOHANG) == pid) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
};

// The thread count the engine chose, from its load line.
int engine_threads(const std::string &log) {
    std::smatch m;
    const std::string text = read_file(log);
    if (std::regex_search(text, m, std::regex("Loaded whisper model .*, ([0-9]+) threads\\)"))) return std::stoi(m[1]);
    return 0;
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The 30-second clip as a 16 kHz mono 16-bit WAV file in `dir`, from the
// given audio file or spoken by espeak-ng.
std::string make_clip(const std::string &dir, const std::string &source) {
    std::string spoken = dir + "/spoken.wav";
    const std::string clip = dir + "/clip30.wav";
    const char *text =
        "This is the speech benchmark of the transcription route. It reads a long paragraph aloud, so that the "
        "model has half a minute of speech to work on: numbers like twenty three and four hundred, names of "
        "places such as London, Paris and Tokyo, and ordinary sentences about the weather, the news and the "
        "time of day. The quick brown fox jumps over the lazy dog, again and again, until the clip is full.";
    if (!source.empty()) spoken = source;
    else if (run({"/usr/bin/espeak-ng", "-w", spoken, text}) != 0) return "";
    if (run({"/usr/bin/sox", spoken, "-r", "16000", "-c", "1", "-b", "16", clip, "pad", "0", "30", "trim", "0",
             "30"}) != 0)
        return "";
    return clip;
}

} // namespace

int transcription_bench(const std::string &whisper_model, const std::string &audio, int rounds) {
    char tmpl[] = "/tmp/speech_bench-XXXXXX";
    const std::string dir = mkdtemp(tmpl) ? tmpl : "/tmp";
    std::string model = whisper_model;
    if (model.empty()) {
        model = dir + "/bench-whisper.bin";
        if (run({getdirpath() + "/obx-tinymodel", model, "--whisper", "--size", "bench"}) != 0) {
            fprintf(stderr, "obx-tinymodel failed\n");
            return 1;
        }
    }
    const std::string clip = make_clip(dir, audio);
    if (clip.empty()) {
        fprintf(stderr, "cannot make the clip: install espeak-ng and sox\n");
        return 1;
    }
    const std::string bytes = read_file(clip);

    Server server(model, dir + "/server.log");
    if (!server.wait_ready()) {
        fprintf(stderr, "the program did not start:\n%s\n", read_file(server.log).c_str());
        return 1;
    }
    const int threads = engine_threads(server.log);
    if (threads <= 0) {
        fprintf(stderr, "no thread count in the program's load line:\n%s\n", read_file(server.log).c_str());
        return 1;
    }

    // The direct side: the same model file, decoded audio and decoding settings.
    ggml_backend_load_all_from_path(getdirpath().c_str());
    whisper_log_set([](ggml_log_level, const char *, void *) {}, nullptr);
    whisper_context_params cp = whisper_context_default_params();
    cp.use_gpu = false;
    whisper_context *ctx = whisper_init_from_file_with_params(model.c_str(), cp);
    if (!ctx) {
        fprintf(stderr, "whisper could not load %s\n", model.c_str());
        return 1;
    }
    // The clip is 16 kHz mono 16-bit PCM (sox made it so): its samples as whisper takes them.
    std::vector<float> pcm;
    const size_t data = bytes.find("data", 12);
    for (size_t i = data == std::string::npos ? bytes.size() : data + 8; i + 1 < bytes.size(); i += 2)
        pcm.push_back((int16_t)((uint8_t)bytes[i] | ((uint8_t)bytes[i + 1] << 8)) / 32768.0f);
    whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    p.n_threads = threads;
    p.language = "en";
    p.print_progress = p.print_realtime = p.print_timestamps = false;

    const json request = {{"audio_data", base64_encode(bytes)}, {"language", "en"}};
    double best_route = 1e30, best_direct = 1e30;
    std::string route_text, direct_text;
    for (int r = 0; r < rounds; r++) {
        FetchOptions o;
        o.method = "POST";
        o.body = request.dump();
        o.timeout_s = 1200;
        auto t0 = Clock::now();
        FetchResult res = http_fetch(server.url("/api/extra/transcribe"), o);
        const double t_route = seconds_since(t0);
        if (!res.ok || res.status != 200) {
            fprintf(stderr, "the route failed: %s %s\n", res.error.c_str(), res.body.c_str());
            whisper_free(ctx);
            return 1;
        }
        route_text = json::parse(res.body).value("text", "");

        t0 = Clock::now();
        if (whisper_full(ctx, p, pcm.data(), (int)pcm.size()) != 0) {
            fprintf(stderr, "whisper_full failed\n");
            whisper_free(ctx);
            return 1;
        }
        const double t_direct = seconds_since(t0);
        direct_text.clear();
        for (int i = 0; i < whisper_full_n_segments(ctx); i++) direct_text += whisper_full_get_segment_text(ctx, i);
        printf("round %d: route %.3f s, direct %.3f s\n", r + 1, t_route, t_direct);
        best_route = std::min(best_route, t_route);
        best_direct = std::min(best_direct, t_direct);
    }
    whisper_free(ctx);
    printf("transcription of %.1f s of audio, %d threads: route %.3f s, direct whisper_full %.3f s, ratio %.3f\n",
           pcm.size() / 16000.0, threads, best_route, best_direct, best_direct / best_route);
    printf("  route text:  %.80s\n  direct text: %.80s\n", route_text.c_str(), direct_text.c_str());
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
