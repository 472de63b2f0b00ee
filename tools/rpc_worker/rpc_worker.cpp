// obx-rpc-worker: serves this machine's CPU as one device of llama.cpp's RPC
// backend, so that the main program (started with --rpc) can place model
// layers here. With --query HOST:PORT it instead prints the devices a running
// worker reports (free and total bytes, one line each) and exits; the main
// program's layer fitting reads that.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "ggml-backend-impl.h"
#include "ggml-backend.h"
#include "ggml-rpc.h"

namespace {

void usage(FILE *to) {
    fprintf(to,
            "usage: obx-rpc-worker [--host 127.0.0.1] [--port 50052] [--threads N] [--mem MB]\n"
            "       obx-rpc-worker --query HOST:PORT\n"
            "  --host     address to listen on (default 127.0.0.1, this machine only)\n"
            "  --port     port to listen on (default 50052)\n"
            "  --threads  CPU threads for the layers placed here (default: all cores)\n"
            "  --mem      memory in MB this worker offers to the main program (default: the free memory)\n"
            "  --query    print the devices of the worker at HOST:PORT as 'free total' bytes and exit\n");
}

std::string program_dir() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "./";
    std::string p(buf, (size_t)n);
    return p.substr(0, p.rfind('/') + 1);
}

bool parse_number(const char *text, long long lo, long long hi, long long &out) {
    char *end = nullptr;
    long long v = strtoll(text, &end, 10);
    if (!*text || *end || v < lo || v > hi) return false;
    out = v;
    return true;
}

// The CPU device with the memory it reports capped at --mem: the RPC server
// answers memory questions from the device of the backends it serves.
size_t mem_cap = 0;
ggml_backend_device capped_cpu;
ggml_backend_dev_t real_cpu = nullptr;

void capped_memory(ggml_backend_dev_t, size_t *free, size_t *total) {
    real_cpu->iface.get_memory(real_cpu, free, total);
    *free = std::min(*free, mem_cap);
    *total = std::min(*total, mem_cap);
}

ggml_backend_t capped_init(ggml_backend_dev_t, const char *params) {
    ggml_backend_t b = real_cpu->iface.init_backend(real_cpu, params);
    if (b) b->device = &capped_cpu;
    return b;
}

ggml_backend_dev_t cpu_device_with_cap(ggml_backend_dev_t cpu, size_t cap) {
    if (cap == 0) return cpu;
    real_cpu = cpu;
    mem_cap = cap;
    capped_cpu = *cpu;
    capped_cpu.iface.get_memory = capped_memory;
    capped_cpu.iface.init_backend = capped_init;
    return &capped_cpu;
}

// ggml ends the process on a connection failure; in query mode that is the answer.
void query_failed(const char *) {
    fprintf(stderr, "obx-rpc-worker: no RPC worker answers at the given address\n");
    fflush(stderr);
    _exit(1);
}

int query(ggml_backend_reg_t rpc, const char *endpoint) {
    auto add_server = (ggml_backend_reg_t (*)(const char *))ggml_backend_reg_get_proc_address(rpc, "ggml_backend_rpc_add_server");
    if (!add_server) return 1;
    ggml_set_abort_callback(query_failed);
    ggml_backend_reg_t reg = add_server(endpoint);
    if (!reg) return 1;
    for (size_t i = 0; i < ggml_backend_reg_dev_count(reg); i++) {
        size_t free = 0, total = 0;
        ggml_backend_dev_memory(ggml_backend_reg_dev_get(reg, i), &free, &total);
        printf("%zu %zu\n", free, total);
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    std::string host = "127.0.0.1";
    long long port = 50052, threads = std::max(1u, std::thread::hardware_concurrency()), mem_mb = 0;
    const char *query_endpoint = nullptr;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
        bool ok = v != nullptr;
        if (!strcmp(a, "-h") || !strcmp(a, "--help")) {
            usage(stdout);
            return 0;
        } else if (!strcmp(a, "--host") && v) host = v;
        else if (!strcmp(a, "--port") && v) ok = parse_number(v, 1, 65535, port);
        else if (!strcmp(a, "--threads") && v) ok = parse_number(v, 1, 1024, threads);
        else if (!strcmp(a, "--mem") && v) ok = parse_number(v, 1, 1LL << 30, mem_mb);
        else if (!strcmp(a, "--query") && v) query_endpoint = v;
        else ok = false;
        if (!ok) {
            fprintf(stderr, "obx-rpc-worker: bad option or value: %s%s%s\n", a, v ? " " : "", v ? v : "");
            usage(stderr);
            return 2;
        }
        i++;
    }

    setvbuf(stdout, nullptr, _IOLBF, 0); // the server's lines reach a log as they happen
    ggml_backend_load_all_from_path(program_dir().c_str());
    ggml_backend_reg_t rpc = ggml_backend_reg_by_name("RPC");
    if (!rpc) {
        fprintf(stderr, "obx-rpc-worker: the RPC backend (libggml-rpc.so) was not found in %s\n", program_dir().c_str());
        return 1;
    }
    if (query_endpoint) return query(rpc, query_endpoint);

    ggml_backend_dev_t cpu = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
    if (!cpu) {
        fprintf(stderr, "obx-rpc-worker: no CPU backend was found in %s\n", program_dir().c_str());
        return 1;
    }
    auto start_server = (decltype(ggml_backend_rpc_start_server) *)ggml_backend_reg_get_proc_address(
        rpc, "ggml_backend_rpc_start_server");
    if (!start_server) return 1;
    ggml_backend_dev_t dev = cpu_device_with_cap(cpu, (size_t)mem_mb * 1024 * 1024);

    printf("WARNING: the RPC protocol has no authentication and no encryption: anyone who can reach this\n"
           "port can use this machine's CPU and memory and read the model data it holds. Expose it only on\n"
           "a trusted network. Listening on %s:%lld.\n",
           host.c_str(), port);
    fflush(stdout);
    const std::string endpoint = host + ":" + std::to_string(port);
    start_server(endpoint.c_str(), nullptr, (size_t)threads, 1, &dev);
    // start_server only returns when it cannot listen.
    fprintf(stderr, "obx-rpc-worker: cannot listen on %s\n", endpoint.c_str());
    return 1;
}
