/*
 * Sends HTTP requests through libcurl and turns the outcome into a FetchResult or parsed JSON.
 * http_fetch runs one transfer per redirect hop, each with a new handle, and all hops share one
 * deadline. Between hops it asks redirect_allowed whether the next address may be taken. For
 * requests limited to public peers, libcurl calls back into open_checked_socket, which classifies
 * the peer address before a socket exists. make_url_request builds on http_fetch and reduces each
 * failure to a printed line and an empty result.
 */
#include "common/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include "common/console.h"
#include "common/utf8.h"

namespace {

// What collect needs during one transfer. The body is borrowed from the caller and must outlive
// the transfer.
struct Sink {
    std::string *body;
    size_t max_bytes;
    bool truncated = false;
};

size_t collect(char *p, size_t size, size_t n, void *ud) {
    auto *s = static_cast<Sink *>(ud);
    size_t len = size * n;
    // With a limit of 10 and 8 bytes held, a chunk of 5 adds 2 bytes and stops the transfer. A
    // body of exactly the limit is not marked as cut, because only a chunk larger than the room
    // left counts.
    size_t room = s->body->size() < s->max_bytes ? s->max_bytes - s->body->size() : 0;
    if (len > room) {
        s->body->append(p, room);
        s->truncated = true;
        return 0; // ends the transfer (CURLE_WRITE_ERROR)
    }
    s->body->append(p, len);
    return len;
}

void init_curl_once() {
    // Threads that make their first requests together wait here until the one global set-up has
    // finished.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UrlParts {
    std::string scheme, host, port;
};

bool url_parts(const std::string &url, UrlParts &out) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
    // Copies one part out and frees the string libcurl allocated for it; false when the URL lacks
    // that part.
    auto part = [&](CURLUPart what, std::string &dest, unsigned flags) {
        char *v = nullptr;
        if (curl_url_get(u.get(), what, &v, flags) != CURLUE_OK) return false;
        dest = v;
        curl_free(v);
        return true;
    };
    return part(CURLUPART_SCHEME, out.scheme, 0) && part(CURLUPART_HOST, out.host, 0) &&
           part(CURLUPART_PORT, out.port, CURLU_DEFAULT_PORT);
}

// A redirect from `from` to `to` that the policy allows.
bool redirect_allowed(const std::string &from, const std::string &to, std::string &why) {
    UrlParts a, b;
    if (!url_parts(from, a) || !url_parts(to, b)) {
        why = "redirect to an address that does not parse";
        return false;
    }
    if (b.scheme != "http" && b.scheme != "https") {
        why = "redirect to a scheme other than http or https";
        return false;
    }
    if (a.scheme == "https" && b.scheme == "http") {
        why = "redirect from https to http";
        return false;
    }
    // Going from http to https normally changes the port too (80 to 443), so ports are compared
    // only when the hop is not such an upgrade. The host must match either way.
    bool upgrade = a.scheme == "http" && b.scheme == "https";
    if (str_lower(a.host) != str_lower(b.host) || (!upgrade && a.port != b.port)) {
        why = "redirect to another host: " + to;
        return false;
    }
    return true;
}

AddressScope ipv4_scope(uint32_t a) { // host byte order
    auto in = [a](uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
    if (in(0x7f000000, 8)) return AddressScope::loopback;
    if (in(0x00000000, 8) || in(0x0a000000, 8) || in(0x64400000, 10) || in(0xa9fe0000, 16) ||
        in(0xac100000, 12) || in(0xc0a80000, 16) || in(0xe0000000, 4) || in(0xf0000000, 4))
        return AddressScope::local;
    return AddressScope::public_;
}

AddressScope ipv6_scope(const unsigned char *b) {
    static const unsigned char zeros[10] = {};
    // The eight bytes not written here are zero, and the comparison below covers them as well.
    static const unsigned char nat64[12] = {0, 0x64, 0xff, 0x9b};
    const uint32_t last4 = (uint32_t)b[12] << 24 | (uint32_t)b[13] << 16 | (uint32_t)b[14] << 8 | b[15];
    if (memcmp(b, zeros, 10) == 0 && b[10] == 0xff && b[11] == 0xff) return ipv4_scope(last4); // ::ffff:a.b.c.d
    if (memcmp(b, zeros, 10) == 0 && b[10] == 0 && b[11] == 0) {                             // ::, ::1, ::a.b.c.d
        if (last4 == 1) return AddressScope::loopback;
        return ipv4_scope(last4);
    }
    if (memcmp(b, nat64, 12) == 0) return ipv4_scope(last4);
    if ((b[0] & 0xfe) == 0xfc) return AddressScope::local;                 // fc00::/7 unique local
    if (b[0] == 0xfe && (b[1] & 0x80) == 0x80) return AddressScope::local; // fe80::/10 link-local, fec0::/10
    if (b[0] == 0xff) return AddressScope::local;                          // multicast
    return AddressScope::public_;
}

std::string address_text(const sockaddr *addr) {
    char buf[INET6_ADDRSTRLEN] = "?";
    if (addr->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(addr)->sin_addr, buf, sizeof buf);
    else if (addr->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(addr)->sin6_addr, buf, sizeof buf);
    return buf;
}

// The connect step of a request limited to public peers: every socket libcurl
// opens passes here with the address it is about to connect to.
struct PeerCheck {
    bool loopback_ok = false;
    std::string refused; // the last address refused
};

// Returning CURL_SOCKET_BAD makes this connection attempt fail. The refused address is kept so
// that http_fetch can name it in the error.
curl_socket_t open_checked_socket(void *ud, curlsocktype purpose, curl_sockaddr *a) {
    auto *check = static_cast<PeerCheck *>(ud);
    if (purpose == CURLSOCKTYPE_IPCXN) {
        sockaddr_storage peer{};
        // The copy gives the address the alignment its family's type needs, and the length is
        // capped at the size of the buffer.
        memcpy(&peer, &a->addr, std::min<size_t>(a->addrlen, sizeof peer));
        const auto *sa = reinterpret_cast<const sockaddr *>(&peer);
        AddressScope scope = address_scope(sa);
        if (scope == AddressScope::local || (scope == AddressScope::loopback && !check->loopback_ok)) {
            check->refused = address_text(sa);
            return CURL_SOCKET_BAD;
        }
    }
    return socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

} // namespace

AddressScope address_scope(const sockaddr *addr) {
    if (addr->sa_family == AF_INET)
        return ipv4_scope(ntohl(reinterpret_cast<const sockaddr_in *>(addr)->sin_addr.s_addr));
    if (addr->sa_family == AF_INET6)
        return ipv6_scope(reinterpret_cast<const sockaddr_in6 *>(addr)->sin6_addr.s6_addr);
    return AddressScope::local; // no internet address at all
}

// Tries IPv4 first, then IPv6. The family must be set by hand, because inet_pton fills in only the
// address and the overload called here chooses by family.
std::optional<AddressScope> address_scope(const std::string &ip) {
    sockaddr_in v4{};
    sockaddr_in6 v6{};
    if (inet_pton(AF_INET, ip.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        return address_scope(reinterpret_cast<const sockaddr *>(&v4));
    }
    if (inet_pton(AF_INET6, ip.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        return address_scope(reinterpret_cast<const sockaddr *>(&v6));
    }
    return std::nullopt;
}

void use_system_certificates(bool verify_certificates) {
    if (verify_certificates && !getenv("SSL_CERT_DIR")) setenv("SSL_CERT_DIR", "/etc/ssl/certs", 0);
}

void print_with_time(const std::string &text) {
    time_t now = time(nullptr);
    // A local buffer with localtime_r, so that threads printing at once do not share the static
    // one of localtime.
    struct tm lt;
    localtime_r(&now, &lt);
    char stamp[16];
    strftime(stamp, sizeof stamp, "%H:%M:%S", &lt);
    console_write(std::string("[") + stamp + "] " + text + "\n");
}

FetchResult http_fetch(const std::string &url, const FetchOptions &req) {
    use_system_certificates(req.verify_certificates);
    init_curl_once();
    FetchResult r;
    using Clock = std::chrono::steady_clock;
    // A steady clock keeps the limit unaffected by changes to the system time. Zero or a negative
    // timeout means 300 seconds.
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(req.timeout_s > 0 ? req.timeout_s : 300));
    std::string current = url;
    std::string method = req.method;
    for (int hop = 0;; hop++) {
        // Each hop gets only what is left: with a 10 s limit and 4 s used, 6000 ms. Zero must not
        // reach libcurl, which takes it as no time limit.
        long left_ms = (long)std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left_ms <= 0) {
            r.error = "Timeout was reached";
            return r;
        }
        std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> c(curl_easy_init(), curl_easy_cleanup);
        if (!c) {
            r.error = "cannot create a transfer";
            return r;
        }
        std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> hl(nullptr, curl_slist_free_all);
        auto add_header = [&](const std::string &line) { hl.reset(curl_slist_append(hl.release(), line.c_str())); };
        for (auto &[k, v] : req.headers) add_header(k + ": " + v);
        // Drops the body of the redirect answer before, so that the size limit counts for each hop
        // afresh.
        r.body.clear();
        r.truncated = false;
        // libcurl keeps only pointers to these two, so they must stay in scope until the transfer
        // ends.
        Sink sink{&r.body, req.max_bytes};
        PeerCheck peer_check{req.loopback_ok, ""};
        CURL *h = c.get();
        curl_easy_setopt(h, CURLOPT_URL, current.c_str());
        // Keeps libcurl from using signals for its timeouts, which would be unsound with several
        // threads.
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, left_ms);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        // libcurl must not follow redirects itself, or hops would bypass redirect_allowed and the
        // hop count below.
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, ""); // any encoding libcurl can undo
        if (req.public_peers_only) {
            curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_checked_socket);
            curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &peer_check);
            curl_easy_setopt(h, CURLOPT_PROXY, "");
        }
        if (!req.verify_certificates) {
            curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
            curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
        }
        if (method == "POST" || !req.body.empty()) {
            // Setting the fields turns the request into a POST, so another method needs its name
            // put back afterwards. The data is not copied; req.body has to live through the
            // transfer.
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, (long)req.body.size());
            if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
        } else if (method != "GET") {
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
        }
        if (hl) curl_easy_setopt(h, CURLOPT_HTTPHEADER, hl.get());

        CURLcode rc = curl_easy_perform(h);
        r.truncated = sink.truncated;
        r.final_url = current;
        // The write error that collect causes at the size limit is expected and goes on to the
        // truncate_ok test; other errors end the request here.
        if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.truncated)) {
            r.error = peer_check.refused.empty()
                          ? std::string(curl_easy_strerror(rc))
                          : "refused to connect to " + peer_check.refused +
                                ", an address of this machine or of a private network";
            return r;
        }
        // Read before the size test, so that a result refused for its size still carries the
        // status.
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
        if (sink.truncated && !req.truncate_ok) {
            r.error = "answer larger than " + std::to_string(req.max_bytes) + " bytes";
            return r;
        }
        char *location = nullptr;
        // libcurl gives the full target address even when the Location header was relative.
        curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
        bool redirect = r.status >= 300 && r.status < 400 && location && *location;
        // Under the policy none, a 3xx answer counts as a success and the caller sees its status.
        if (!redirect || req.redirects == RedirectPolicy::none) {
            r.ok = true;
            return r;
        }
        // Copied because the string belongs to the handle, which is released at the end of this
        // round.
        std::string next = location;
        // Hops count from 0, so a limit of 5 allows six transfers and fails on the sixth redirect.
        if (hop >= req.max_redirects) {
            r.error = "too many redirects";
            return r;
        }
        // The reason is written straight into r.error, and r.ok is still false.
        if (!redirect_allowed(current, next, r.error)) return r;
        // 301, 302 and 303 turn a POST into a GET, as browsers do.
        if (method == "POST" && r.status != 307 && r.status != 308) method = "GET";
        current = next;
    }
}

std::optional<json> make_url_request(const std::string &url, const json &data, const std::string &method,
                                     const std::map<std::string, std::string> &headers, double timeout_s,
                                     bool verify_certificates) {
    FetchOptions req;
    req.method = method;
    req.headers = headers;
    req.timeout_s = timeout_s;
    req.verify_certificates = verify_certificates;
    if (method == "POST") {
        req.body = json_dumps(data);
        // Replaces a value the caller passed under this same key.
        req.headers["content-type"] = "application/json";
    }
    FetchResult r = http_fetch(url, req);
    std::string text = utf8_drop_invalid(r.body);
    if (!r.ok) {
        print_with_time("Error: " + r.error + " - " + text);
        return std::nullopt;
    }
    // http_fetch reports any status as ok, so error statuses have to be turned into failures here.
    if (r.status >= 400) {
        print_with_time("Error: HTTP Error " + std::to_string(r.status) + " - " + text);
        return std::nullopt;
    }
    json answer;
    if (!json_try_parse(text, answer)) {
        print_with_time("Error: the answer is not JSON - " + text);
        return std::nullopt;
    }
    return answer;
}
