#include "common/http_client.h"

#include <curl/curl.h>

#include <cstdlib>
#include <ctime>
#include <mutex>

#include "common/console.h"
#include "common/utf8.h"

namespace {

constexpr size_t max_answer = 64u << 20;

size_t collect(char *p, size_t size, size_t n, void *ud) {
    auto *body = static_cast<std::string *>(ud);
    if (body->size() + size * n > max_answer) return 0; // ends the transfer with an error
    body->append(p, size * n);
    return size * n;
}

void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

} // namespace

void print_with_time(const std::string &text) {
    time_t now = time(nullptr);
    struct tm lt;
    localtime_r(&now, &lt);
    char stamp[16];
    strftime(stamp, sizeof stamp, "%H:%M:%S", &lt);
    console_write(std::string("[") + stamp + "] " + text + "\n");
}

std::optional<json> make_url_request(const std::string &url, const json &data, const std::string &method,
                                     const std::map<std::string, std::string> &headers, double timeout_s,
                                     bool verify_certificates) {
    if (!getenv("SSL_CERT_DIR") && verify_certificates) setenv("SSL_CERT_DIR", "/etc/ssl/certs", 0);
    init_curl_once();
    CURL *c = curl_easy_init();
    if (!c) return std::nullopt;
    std::string body, payload;
    curl_slist *hl = nullptr;
    for (auto &[k, v] : headers) hl = curl_slist_append(hl, (k + ": " + v).c_str());
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, (long)(timeout_s * 1000));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    if (!verify_certificates) {
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    if (method == "POST") {
        payload = json_dumps(data);
        hl = curl_slist_append(hl, "content-type: application/json");
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, (long)payload.size());
    } else if (method != "GET") {
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (hl) curl_easy_setopt(c, CURLOPT_HTTPHEADER, hl);

    CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (hl) curl_slist_free_all(hl);
    curl_easy_cleanup(c);

    std::string text = utf8_drop_invalid(body);
    if (rc != CURLE_OK) {
        print_with_time(std::string("Error: ") + curl_easy_strerror(rc) + " - " + text);
        return std::nullopt;
    }
    if (status >= 400) {
        print_with_time("Error: HTTP Error " + std::to_string(status) + " - " + text);
        return std::nullopt;
    }
    json answer;
    if (!json_try_parse(text, answer)) {
        print_with_time("Error: the answer is not JSON - " + text);
        return std::nullopt;
    }
    return answer;
}
