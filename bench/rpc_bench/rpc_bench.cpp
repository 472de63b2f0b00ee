// rpc_bench [--threads N] [--prompt-tokens N] [--gen-tokens N] [--rounds N]
//
// What the RPC protocol costs: prompt processing and generation speed of the
// engine library on the bench model, run locally, then with all its layers on
// one obx-rpc-worker, then split across two, the workers on loopback. Prints
// tokens per second for each and the ratios against the local run.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/program_paths.h"
#include "engine/records.h"

namespace {

// Binding with port 0 lets the kernel pick an unused port, and getsockname reads back which one.
// The socket is closed again so that the worker can bind the number itself.
int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd, (sockaddr *)&a, sizeof a);
    getsockname(fd, (sockaddr *)&a, &len);
    close(fd);
    return ntohs(a.sin_port);
}

// A probe by a full TCP connect, closed at once without sending a byte. It turns true only when
// something listens on the port.
bool accepts(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    bool ok = connect(fd, (sockaddr *)&a, sizeof a) == 0;
    close(fd);
    return ok;
}

// A plain value without a destructor: dropping one does not stop its process, so main has to
// signal and reap each pid itself.
struct Worker {
    pid_t pid = -1;
    int port = 0;
    std::string endpoint() const { return "127.0.0.1:" + std::to_string(port); }
};

Worker start_worker(const std::string &dir, int threads) {
    Worker w;
    w.port = free_port();
    const std::string exe = dir + "/obx-rpc-worker", port = std::to_string(w.port), t = std::to_string(threads);
    // The port and the argument strings are settled before the fork, so parent and child agree on
    // them and the child has little left to do but exec.
    w.pid = fork();
    if (w.pid == 0) {
        freopen("/dev/null", "w", stdout);
        execl(exe.c_str(), exe.c_str(), "--port", port.c_str(), "--threads", t.c_str(), (char *)nullptr);
        // Reached only if execl fails. _exit skips the exit handlers and stdio buffers the child
        // inherited from the parent.
        _exit(127);
    }
    // fork returns long before the worker listens, so poll for it: 600 tries 50 ms apart bound the
    // wait to about 30 seconds.
    for (int i = 0; i < 600 && !accepts(w.port); i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return w;
}

struct Speeds {
    double pp = 0, tg = 0; // tokens per second, best round
    std::string text;      // the greedy output, the same in every setup
};

} // namespace

int main(int argc, char **argv) {
    int threads = 2, prompt_tokens = 256, gen_tokens = 64, rounds = 3;
    // Options are read in pairs, so a last word without a value is ignored, as is a pair with an
    // unknown name.
    for (int i = 1; i + 1 < argc; i += 2) {
        const int v = atoi(argv[i + 1]);
        if (!strcmp(argv[i], "--threads")) threads = v;
        else if (!strcmp(argv[i], "--prompt-tokens")) prompt_tokens = v;
        else if (!strcmp(argv[i], "--gen-tokens")) gen_tokens = v;
        else if (!strcmp(argv[i], "--rounds")) rounds = v;
    }
    const std::string dir = getdirpath();
    char tmpl[] = "/tmp/obx-rpc-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string model = std::string(tmpl) + "/bench.gguf";
    if (system(("'" + dir + "/obx-tinymodel' '" + model + "' --size bench > /dev/null").c_str()) != 0) {
        fprintf(stderr, "cannot write the bench model\n");
        return 1;
    }
    void *lib = dlopen((dir + "/ombrel_default.so").c_str(), RTLD_NOW);
    if (!lib) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
    }
    auto load_model = (bool (*)(load_model_inputs))dlsym(lib, "load_model");
    auto set_rpc_servers = (bool (*)(const char *))dlsym(lib, "set_rpc_servers");
    auto generate = (generation_outputs(*)(generation_inputs))dlsym(lib, "generate");
    auto process_time = (float (*)())dlsym(lib, "get_last_process_time");
    auto eval_time = (float (*)())dlsym(lib, "get_last_eval_time");
    auto token_count = (token_count_outputs(*)(const char *, int))dlsym(lib, "token_count");
    if (!load_model || !set_rpc_servers || !generate || !process_time || !eval_time || !token_count) return 1;

    // Started after the early returns above, which therefore leave no child behind. The first
    // worker is normally listening before the second asks for a port, so the kernel picks a
    // different one. Each gets the full thread count: with --threads 2 the split run has four
    // worker threads.
    Worker w1 = start_worker(dir, threads), w2 = start_worker(dir, threads);
    const std::string one = w1.endpoint(), two = w1.endpoint() + "," + w2.endpoint();

    // The server list is set before load_model, and an empty list means a local run. Each call
    // replaces the setup that the next measure works on.
    auto load = [&](const char *servers, int gpulayers, int n_split) {
        load_model_inputs li{};
        li.threads = li.blasthreads = threads;
        li.max_context_length = 2048;
        li.blasbatchsize = 512;
        li.model_filename = model.c_str();
        li.executable_path = "";
        li.lora_filename = li.lora_base = li.draftmodel_filename = li.mmproj_filename = li.vulkan_info = "";
        li.use_mmap = true;
        li.use_contextshift = true;
        li.use_fastforward = false; // every round processes the whole prompt
        li.moe_experts = -1;
        li.quiet = true;
        li.gpulayers = gpulayers;
        // Equal weights share the layers evenly between the two workers; with n_split 0 the array
        // stays zeroed.
        for (int i = 0; i < n_split; i++) li.tensor_split[i] = 1.0f;
        if (!set_rpc_servers(servers) || !load_model(li)) {
            fprintf(stderr, "the engine library could not load %s\n", model.c_str());
            exit(1);
        }
    };
    // Wall-clock times of whole generate calls: with remote devices a decode
    // may return before the workers are done, so the engine's own prompt
    // timer would flatter them. Prompt: a generation of one token; generation:
    // the rest of a longer one.
    auto measure = [&] {
        std::string prompt;
        const char *words[] = {"once", "upon", "a", "time", "there", "was", "a", "bird", "in", "the"};
        // Counts with the loaded model's tokenizer, so a load must come first. The fixed word
        // cycle gives the same prompt in each setup.
        for (int i = 0; token_count(prompt.c_str(), 1).count < prompt_tokens; i++) prompt += std::string(words[i % 10]) + " ";
        generation_inputs g{};
        g.seed = 1234;
        g.prompt = prompt.c_str();
        g.memory = "";
        g.max_context_length = 2048;
        g.temperature = 0.0f; // greedy: the same tokens in every setup
        g.top_p = g.typical_p = g.tfs = g.rep_pen = g.rep_pen_slope = 1.0f;
        g.grammar = "";
        std::string text;
        auto timed = [&](int n) {
            g.max_length = n;
            const auto t0 = std::chrono::steady_clock::now();
            generation_outputs out = generate(g);
            const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            // The speeds divide by the requested count, so a run that stops early must not be
            // timed as a full one.
            if (out.status != 1 || out.completion_tokens != n) {
                fprintf(stderr, "generate failed\n");
                exit(1);
            }
            text = out.text;
            return s;
        };
        Speeds best;
        for (int r = 0; r < rounds; r++) {
            // The short call must come first, as text keeps the output of the latest call. Both
            // include the prompt and one token, so their difference is gen_tokens tokens. With 256
            // prompt and 64 generated tokens, 0.5 s and 2.5 s give 512 and 32 tokens per second.
            const double first = timed(1), whole = timed(gen_tokens + 1);
            best.pp = std::max(best.pp, prompt_tokens / first);
            // The floor keeps timing noise from causing a division by zero or a negative speed.
            best.tg = std::max(best.tg, gen_tokens / std::max(whole - first, 1e-9));
        }
        best.text = text;
        return best;
    };
    load("", 0, 0);
    const Speeds local = measure();
    load(one.c_str(), 99, 0);
    const Speeds rpc1 = measure();
    load(two.c_str(), 99, 2);
    const Speeds rpc2 = measure();
    load("", 0, 0); // lets go of the workers before they stop
    kill(w1.pid, SIGTERM);
    kill(w2.pid, SIGTERM);
    waitpid(w1.pid, nullptr, 0);
    waitpid(w2.pid, nullptr, 0);

    printf("rpc_bench: bench model, %d threads, %d prompt tokens, %d generated, best of %d\n", threads,
           prompt_tokens, gen_tokens, rounds);
    printf("%-22s %12s %12s %10s %10s\n", "", "prompt t/s", "gen t/s", "prompt x", "gen x");
    auto row = [&](const char *name, const Speeds &s) {
        printf("%-22s %12.1f %12.1f %10.2f %10.2f\n", name, s.pp, s.tg, s.pp / local.pp, s.tg / local.tg);
    };
    row("local", local);
    row("one loopback worker", rpc1);
    row("two loopback workers", rpc2);
    // Also decides the exit code: differing text means the remote runs computed something else,
    // and their speeds are not comparable.
    const bool same = rpc1.text == local.text && rpc2.text == local.text;
    printf("same greedy tokens in all three: %s\n", same ? "yes" : "NO");
    return same ? 0 : 1;
}
