#include "services/tunnel.h"

#include <sys/stat.h>
#include <sys/utsname.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>

#include "common/console.h"
#include "common/subprocess.h"
#include "common/utf8.h"
#include "server/server_state.h"
#include "services/download.h"

namespace fs = std::filesystem;

namespace {

// The one tool release this program trusts: assets come from its download
// folder and must match the digests below.
const char *tool_version = "2026.11.0";
const char *tool_download_base = "https://github.com/cloudflare/cloudflared/releases/download/2026.11.0/";

// SHA-256 of each asset of that release, as published with it. An asset
// missing here is refused, since an unverified download must never run.
// (The macOS row of the platform table takes the amd64 archive; the arm64 one
// is listed with the rest of the release.)
struct PinnedDigest {
    const char *asset, *sha256;
};
const PinnedDigest pinned_digests[] = {
    {"cloudflared-linux-amd64", "51f7c68b57ed7269164075d7e789efce5b59355982f06392deeb037d982a51fd"},
    {"cloudflared-linux-arm64", "abe54a006acf9faf2d19ee9d953cb0d0804e92f59c5382a162e57b84d086f56f"},
    {"cloudflared-darwin-amd64.tgz", "8a59d51120cebbe902f0a8d6e1b7a7fd4f9a5bb4dcb3e0f05872483e75e7db6b"},
    {"cloudflared-darwin-arm64.tgz", "8c2f90277ef06a6080bb40b964d33f09f1188102f8798f2e344174b6cf41accf"},
    {"cloudflared-windows-amd64.exe", "d5c1d82031da6253dcdcff64c944cd0fe063016edeb2e4fd088075fc9bd52d0a"},
};

const char *quick_tunnel_domain = "trycloudflare.com";
const long long tool_min_size = 500000;

// Tests serve the tool from 127.0.0.1 and give its digest; nothing else sets these.
std::string env_or(const char *name, const std::string &fallback) {
    const char *v = getenv(name);
    return v && *v ? std::string(v) : fallback;
}

std::string expected_digest(const std::string &asset) {
    std::string d;
    for (const auto &p : pinned_digests)
        if (asset == p.asset) d = p.sha256;
    return env_or("OBX_TEST_TUNNEL_SHA256", d);
}

struct TunnelState {
    std::mutex mu;
    std::string address;
    std::string raw_log;
    bool tool_ended = false;
};

// The tunnel threads run detached (the program may end at any time); stop_tunnel
// raises the flag and waits for the count to drop.
std::atomic<bool> stop_flag{false};
std::atomic<int> running{0};

template <typename F, typename... A> void start_detached(F f, A... a) {
    running++;
    std::thread([f, a...] {
        f(a...);
        running--;
    }).detach();
}

void sleep_unless_stopped(double seconds) {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!stop_flag && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// The raw log keeps the tool's first lines (enough to explain a failure);
// the tool goes on writing for as long as it runs.
const size_t raw_log_limit = 64 * 1024;

void on_tool_line(TunnelState &st, GlobalMemory *memory, bool has_sd, const std::string &line) {
    std::lock_guard<std::mutex> lock(st.mu);
    if (!st.address.empty()) return;
    if (st.raw_log.size() < raw_log_limit) st.raw_log += line + "\n";
    std::string found = find_tunnel_address(line);
    if (found.empty()) return;
    st.address = found;
    if (memory && memory->load_complete) {
        utfprint("Your remote Quessa API can be found at " + found + "/api");
        utfprint("Your remote OpenAI Compatible API can be found at " + found + "/v1");
        if (has_sd) utfprint("StableUI is available at " + found + "/sdui/");
        utfprint("======\n");
        utfprint("Your remote tunnel is ready, please connect to " + found);
    }
    if (memory) memory->set_tunnel_url(found);
}

void run_tunnel(TunnelTool tool, GlobalMemory *memory, bool has_sd, std::shared_ptr<TunnelState> st) {
    sleep_unless_stopped(0.2);
    if (stop_flag) return;
    utfprint(tool.starting_line);
    std::vector<std::string> argv{tool.command, "tunnel", "--url", own_endpoint(false)};
    if (sslvalid) argv.push_back("--no-tls-verify");

    std::string pending; // the error output's unfinished line
    SubprocessOptions opts;
    opts.die_with_parent = true;
    opts.cancel = &stop_flag;
    opts.max_output = 0; // lines are handled as they come; nothing is kept
    opts.on_output = [&](const char *data, size_t n, bool is_err) {
        if (!is_err) return true; // standard output is discarded
        pending.append(data, n);
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, nl);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            pending.erase(0, nl + 1);
            on_tool_line(*st, memory, has_sd, line);
        }
        if (pending.size() > raw_log_limit) pending.clear(); // a line without end: dropped
        return true;
    };
    SubprocessResult r = run_subprocess(argv, opts);
    if (!pending.empty()) on_tool_line(*st, memory, has_sd, pending);
    std::lock_guard<std::mutex> lock(st->mu);
    if (!r.started) st->raw_log += r.error + "\n";
    st->tool_ended = true;
}

// After 15 seconds without an address, the log so far explains why; an
// address that comes later is still used.
void check_tunnel(std::shared_ptr<TunnelState> st) {
    sleep_unless_stopped(15.0);
    if (stop_flag) return;
    std::lock_guard<std::mutex> lock(st->mu);
    if (st->address.empty()) utfprint("Error: Could not create cloudflare tunnel!\nMore Info:\n" + st->raw_log);
}

bool make_executable(const std::string &file, std::string &why) {
    std::error_code ec;
    fs::permissions(file, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::add, ec);
    if (ec) why = "Cannot make " + file + " executable: " + ec.message();
    return !ec;
}

bool prepare_tool(const TunnelTool &tool, std::string &why) {
    const std::string expected = expected_digest(tool.asset);
    if (expected.empty()) {
        why = "No SHA-256 digest is pinned in this build for " + tool.asset + " of cloudflared " + tool_version +
              ", so the tool cannot be verified and will not be downloaded or run.\n"
              "To use --remotetunnel, put the digest published with that release into src/services/tunnel.cpp "
              "(pinned_digests) and rebuild; or run a cloudflared you trust yourself: cloudflared tunnel --url " +
              own_endpoint(false);
        return false;
    }
    std::string url = env_or("OBX_TEST_TUNNEL_DOWNLOAD", tool_download_base) + tool.asset;
    if (!downloader_internal(url, tool.archive ? tool.asset : tool.file, true, tool_min_size, &stop_flag)) {
        why = "Could not download " + tool.asset + " from " + url;
        return false;
    }
    const std::string fetched = tool.archive ? tool.asset : tool.file;
    std::string actual = file_sha256(fetched);
    if (actual != expected) {
        std::error_code ec;
        fs::remove(fetched, ec);
        why = fetched + " does not match the SHA-256 digest pinned for cloudflared " + tool_version + " (got " +
              (actual.empty() ? std::string("an unreadable file") : actual) + ") and was deleted.";
        return false;
    }
    if (tool.archive) {
        SubprocessOptions o;
        o.die_with_parent = true;
        o.timeout_s = 120;
        SubprocessResult r = run_subprocess({"tar", "-xzf", fetched}, o);
        if (!r.ok()) {
            why = "Cannot unpack " + fetched + ": " + (r.error.empty() ? r.err : r.error);
            return false;
        }
    }
    return make_executable(tool.file, why);
}

// The tunnel thread from the start: fetches and verifies the tool (a slow or
// failing download never holds the caller, the server's start), then runs it
// with the 15-second check beside it.
void fetch_and_run_tunnel(TunnelTool tool, GlobalMemory *memory, bool has_sd) {
    std::string why;
    bool ready = false;
    try {
        ready = prepare_tool(tool, why);
    } catch (const std::exception &e) {
        why = e.what();
    }
    if (stop_flag) return;
    if (!ready) {
        utfprint("Remote Tunnel Failed!");
        utfprint(why);
        return;
    }
    utfprint("Attempting to start tunnel thread...");
    auto st = std::make_shared<TunnelState>();
    start_detached(check_tunnel, st);
    run_tunnel(tool, memory, has_sd, st);
}

} // namespace

std::string find_tunnel_address(const std::string &line) {
    static const std::regex pattern = [] {
        std::string domain = quick_tunnel_domain;
        std::string escaped;
        for (char c : domain) escaped += c == '.' ? std::string("\\.") : std::string(1, c);
        return std::regex("https://[A-Za-z0-9_.-]+\\." + escaped);
    }();
    std::smatch m;
    return std::regex_search(line, m, pattern) ? m.str(0) : "";
}

TunnelTool tunnel_tool_for_platform() {
#if defined(_WIN32)
    return {"cloudflared-windows-amd64.exe", "cloudflared.exe", "cloudflared.exe",
            "Starting Cloudflare Tunnel for Windows, please wait...", false};
#elif defined(__APPLE__)
    return {"cloudflared-darwin-amd64.tgz", "cloudflared", "./cloudflared",
            "Starting Cloudflare Tunnel for MacOS, please wait...", true};
#else
    struct utsname u;
    std::string machine = uname(&u) == 0 ? str_lower(u.machine) : "";
    if (machine == "aarch64")
        return {"cloudflared-linux-arm64", "cloudflared-linux-arm64", "./cloudflared-linux-arm64",
                "Starting Cloudflare Tunnel for ARM64 Linux, please wait...", false};
    return {"cloudflared-linux-amd64", "cloudflared-linux-amd64", "./cloudflared-linux-amd64",
            "Starting Cloudflare Tunnel for Linux, please wait...", false};
#endif
}

void setuptunnel(GlobalMemory *global_memory, bool has_sd) {
    start_detached(fetch_and_run_tunnel, tunnel_tool_for_platform(), global_memory, has_sd);
}

void stop_tunnel() {
    stop_flag = true;
    while (running > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop_flag = false;
}
