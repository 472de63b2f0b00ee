/*
 * Defines the process-wide values of the HTTP layer and builds the addresses by which this server
 * calls itself. ask_own_server takes its base address from own_endpoint or own_endpoint_at, which
 * read sslvalid and the port setting at each call, so the scheme follows the current TLS state.
 */
#include "server/server_state.h"

#include <chrono>

#include "common/http_client.h"
#include "settings/settings.h"

double time_now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string password;
std::atomic<int> requestsinqueue{0};
Locked<std::optional<std::string>> currfinishreason;
std::atomic<bool> showdebug{true};
std::atomic<bool> sslvalid{false};
double start_time = time_now();
std::atomic<double> last_req_time{time_now()};
std::atomic<double> last_non_horde_req_time{time_now()};
int maxhordectx = 4096;
int maxhordelen = 400;
std::optional<std::string> embedded_qailite;
std::optional<std::string> embedded_obx_docs;
std::optional<std::string> embedded_obx_sdui;
std::optional<std::string> preloaded_story;
bool has_multiplayer = false;
SaveStore savedata_obj;

std::optional<json> ask_own_server(const std::string &path, const json &body, double timeout_s,
                                   const std::string &at) {
    const std::string url = (at.empty() ? own_endpoint() : own_endpoint_at(at)) + path;
    return make_url_request(url, body, body.is_null() ? "GET" : "POST", {}, timeout_s, at.empty() && !args.nocertify);
}

std::string own_endpoint(bool use_host) { return own_endpoint_at(!use_host || args.host.empty() ? "localhost" : args.host); }

std::string own_endpoint_at(const std::string &host) {
    std::string scheme = sslvalid ? "https" : "http";
    std::string h = host;
    if (h.find(':') != std::string::npos && h.front() != '[') h = "[" + h + "]";
    return scheme + "://" + h + ":" + std::to_string(args.port);
}
