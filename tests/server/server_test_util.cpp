/*
 * Helpers for testing the server at two levels: inside the test process over a connection in
 * memory, and as a started program over real sockets. Requests are built as raw text, go through
 * serve_memory or raw_exchange, and parse_reply can turn the raw answer into a Reply. EngineServer
 * runs a copy of the program in a directory of its own with a test engine beside it. The two sides
 * talk through files there: set_script writes what the engine reads, and engine_calls reads what
 * it logged. Its constructor returns only once the server answers over HTTP, so tests can send
 * requests at once.
 */
#include "server/server_test_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "server/conn.h"
#include "server/handler.h"

namespace fs = std::filesystem;

namespace srvtest {

static std::string lower(std::string s) {
    // The cast matters: tolower is undefined for negative values, which a plain char above 127 can
    // have.
    for (auto &c : s) c = char(tolower((unsigned char)c));
    return s;
}

// Only the stored names are lowered, so the caller must pass a lower-case name. The first of
// several equal headers wins, and a missing header looks the same as an empty one.
std::string Reply::header(const std::string &lower_name) const {
    for (auto &h : headers)
        if (lower(h.first) == lower_name) return h.second;
    return "";
}

// Keeps the order and any duplicates, so tests can check both.
std::vector<std::string> Reply::header_names() const {
    std::vector<std::string> out;
    for (auto &h : headers) out.push_back(lower(h.first));
    return out;
}

Reply parse_reply(const std::string &raw) {
    Reply r;
    // Without a blank line the position is npos: the whole input is then taken as the head, and
    // the body stays empty.
    size_t end = raw.find("\r\n\r\n");
    std::string head = raw.substr(0, end);
    r.body = end == std::string::npos ? "" : raw.substr(end + 4);
    std::istringstream in(head);
    std::string line;
    bool first = true;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (first) {
            r.status_line = line;
            // In "HTTP/1.0 200 OK" the code stands at positions 9 to 11, so a line shorter than 12
            // leaves the status at its default.
            if (line.size() >= 12) r.status = std::stoi(line.substr(9, 3));
            first = false;
            continue;
        }
        size_t c = line.find(": ");
        if (c != std::string::npos) r.headers.emplace_back(line.substr(0, c), line.substr(c + 2));
    }
    return r;
}

Reply serve_memory(const std::string &raw_request) {
    Conn c = conn_from_memory(raw_request);
    // A new handler for each request, so nothing kept in the handler itself carries over from one
    // call to the next.
    ObxServerRequestHandler h("", 5001);
    h.handle(c);
    return parse_reply(c.mem_out);
}

// Each line in extra_headers must end with its own CRLF. Content-Length counts bytes, not
// characters, so UTF-8 bodies are measured correctly.
std::string post_request(const std::string &path, const std::string &body, const std::string &extra_headers) {
    return "POST " + path + " HTTP/1.1\r\nHost: x\r\n" + extra_headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string get_request(const std::string &path, const std::string &extra_headers) {
    return "GET " + path + " HTTP/1.1\r\nHost: x\r\n" + extra_headers + "\r\n";
}

std::string raw_exchange(const std::string &host, int port, const std::string &bytes, double timeout_s,
                         size_t close_after_bytes, bool end_sending) {
    // A colon can only occur in an IPv6 address here. The host must be numeric, because inet_pton
    // does not look up names such as "localhost".
    bool v6 = host.find(':') != std::string::npos;
    int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    int rc;
    if (v6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(uint16_t(port));
        inet_pton(AF_INET6, host.c_str(), &a.sin6_addr);
        rc = connect(fd, (sockaddr *)&a, sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        inet_pton(AF_INET, host.c_str(), &a.sin_addr);
        rc = connect(fd, (sockaddr *)&a, sizeof a);
    }
    if (rc != 0) {
        close(fd);
        throw std::runtime_error("connect failed");
    }
    size_t off = 0;
    while (off < bytes.size()) {
        // One send may take only part of the bytes, hence the offset. MSG_NOSIGNAL turns a
        // connection closed by the server into an error return; otherwise SIGPIPE would end the
        // test process.
        ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        // A failed send is not an error of the exchange: a server may refuse a request before
        // reading all of it, and its answer is still read below.
        if (n <= 0) break;
        off += size_t(n);
    }
    // Closes the sending side only, so the server sees the end of the input while its answer can
    // still arrive.
    if (end_sending) shutdown(fd, SHUT_WR);
    std::string out;
    // One deadline for the whole answer, not for each read, so a server that trickles bytes cannot
    // stretch the wait. When it passes, whatever has arrived is returned.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    char buf[8192];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, int(left)) <= 0) break;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, size_t(n));
        // Hangs up early to play a client that leaves during an answer. A read takes up to 8192
        // bytes, so the result can be longer than asked; 0 reads until the server closes.
        if (close_after_bytes && out.size() >= close_after_bytes) break;
    }
    close(fd);
    return out;
}

EngineServer::EngineServer(const nlohmann::ordered_json &script, std::vector<std::string> args)
    : EngineServer(Env{}, script, std::move(args)) {}

EngineServer::EngineServer(const Env &env, const nlohmann::ordered_json &script, std::vector<std::string> args) {
    fs::copy_file(obxtest::bin_dir() + "/ombrel", dir.file("ombrel"));
    fs::permissions(dir.file("ombrel"), fs::perms::owner_all);
    // The test engine is put beside the program under the library name ombrel_default.so.
    fs::copy_file(OBX_TEST_ENGINE, dir.file("ombrel_default.so"));
    // The shipped data beside the program: pages and chat adapters.
    for (auto &e : fs::directory_iterator(obxtest::bin_dir()))
        if (e.path().extension() == ".embd") fs::copy_file(e.path(), dir.file(e.path().filename().string()));
    if (fs::exists(obxtest::bin_dir() + "/obx_adapters"))
        fs::copy(obxtest::bin_dir() + "/obx_adapters", dir.file("obx_adapters"), fs::copy_options::recursive);
    // The script has to exist before the process starts, and the scheme and port have to be set
    // before url() is used in the wait below.
    set_script(script);
    if (std::find(args.begin(), args.end(), "--ssl") != args.end()) scheme = "https";
    port = obxtest::free_port();
    std::vector<std::string> argv{dir.file("ombrel"), "--model", obxtest::tiny_model(), "--port", std::to_string(port),
                                  "--skiplauncher"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::map<std::string, std::string> full_env = env.vars;
    // Set after the caller's variables are copied, so these two always point into this server's
    // directory.
    full_env["OBX_TEST_ENGINE_SCRIPT"] = dir.file("script.json");
    full_env["OBX_TEST_ENGINE_LOG"] = dir.file("log.jsonl");
    proc = new obxtest::Process(argv, full_env, env.cwd);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        if (!proc->alive()) throw std::runtime_error("server exited early:\n" + proc->log());
        // Any HTTP status counts as started, also a 401 from a server with a password; 0 means no
        // answer yet.
        if (obxtest::http("GET", url("/api/extra/version"), "", {}, 2).status != 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    throw std::runtime_error("server did not start:\n" + proc->log());
}

EngineServer::~EngineServer() { delete proc; }

// Writes a temporary file and renames it over the old one, so an engine reading at that moment
// finds either the old script or the new one, never half of one.
void EngineServer::set_script(const nlohmann::ordered_json &script) {
    std::string tmp = dir.file("script.json.tmp");
    obxtest::write_file(tmp, script.dump());
    fs::rename(tmp, dir.file("script.json"));
}

std::string EngineServer::url(const std::string &path, const std::string &host) const {
    std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return scheme + "://" + h + ":" + std::to_string(port) + path;
}

std::vector<nlohmann::ordered_json> EngineServer::engine_calls(const std::string &name) const {
    std::vector<nlohmann::ordered_json> out;
    std::ifstream f(dir.file("log.jsonl"));
    std::string line;
    while (std::getline(f, line)) {
        // Parses without exceptions, because the engine may still be writing the last line; a
        // broken line is skipped. A log that does not exist yet gives an empty list.
        auto j = nlohmann::ordered_json::parse(line, nullptr, false);
        if (!j.is_discarded() && j.value("call", "") == name) out.push_back(j);
    }
    return out;
}

nlohmann::ordered_json script_of(const std::vector<std::string> &pieces, int delay_ms, int stopreason) {
    return {{"generate", {{"pieces", pieces}, {"delay_ms", delay_ms}, {"stopreason", stopreason}}}};
}

bool ipv6_loopback_works() {
    int fd = socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    // The port is left at 0, so the system picks a free one, and the bind tests the address ::1
    // rather than whether some port is taken.
    bool ok = bind(fd, (sockaddr *)&a, sizeof a) == 0;
    close(fd);
    return ok;
}

} // namespace srvtest
