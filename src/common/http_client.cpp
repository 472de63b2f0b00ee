#include "common/http_client.h"

#include <curl/curl.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>

#include "common/console.h"
#include "common/utf8.h"

namespace {

struct Sink {
    std::string *body;
    size_t max_bytes;
    bool truncated = false;
};

size_t collect(char *p, size_t size, size_t n, void *ud) {
    auto *s = static_cast<Sink *>(ud);
    size_t len = size * n;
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
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UrlParts {
    std::string scheme, host, port;
};

bool url_parts(const std::string &url, UrlParts &out) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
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
    bool upgrade = a.scheme == "http" && b.scheme == "https";
    if (str_lower(a.host) != str_lower(b.host) || (!upgrade && a.port != b.port)) {
        why = "redirect to another host: " + to;
        return false;
    }
    return true;
}

} // namespace

void use_system_certificates(bool verify_certificates) {
    if (verify_certificates && !getenv("SSL_CERT_DIR")) setenv("SSL_CERT_DIR", "/etc/ssl/certs", 0);
}

void print_with_time(const std::string &text) {
    time_t now = time(nullptr);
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
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(req.timeout_s > 0 ? req.timeout_s : 300));
    std::string current = url;
    std::string method = req.method;
    for (int hop = 0;; hop++) {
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
        r.body.clear();
        r.truncated = false;
        Sink sink{&r.body, req.max_bytes};
        CURL *h = c.get();
        curl_easy_setopt(h, CURLOPT_URL, current.c_str());
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, left_ms);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, ""); // any encoding libcurl can undo
        if (!req.verify_certificates) {
            curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
            curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
        }
        if (method == "POST" || !req.body.empty()) {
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
        if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.truncated)) {
            r.error = curl_easy_strerror(rc);
            return r;
        }
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
        if (sink.truncated && !req.truncate_ok) {
            r.error = "answer larger than " + std::to_string(req.max_bytes) + " bytes";
            return r;
        }
        char *location = nullptr;
        curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
        bool redirect = r.status >= 300 && r.status < 400 && location && *location;
        if (!redirect || req.redirects == RedirectPolicy::none) {
            r.ok = true;
            return r;
        }
        std::string next = location;
        if (hop >= req.max_redirects) {
            r.error = "too many redirects";
            return r;
        }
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
        req.headers["content-type"] = "application/json";
    }
    FetchResult r = http_fetch(url, req);
    std::string text = utf8_drop_invalid(r.body);
    if (!r.ok) {
        print_with_time("Error: " + r.error + " - " + text);
        return std::nullopt;
    }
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
