// libFuzzer target: the request reader (head with its limits, then the body by
// content-length or chunked transfer) over arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/values.h"
#include "server/http_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Conn c = conn_from_memory(std::string(reinterpret_cast<const char *>(data), size));
    HttpRequest req;
    std::string err;
    if (read_request_head(c, req, err) != HeadStatus::ok) return 0;
    normalize_path(req.path);
    std::string body;
    BodyStatus bs = read_request_body(c, req, body);
    if (bs == BodyStatus::ok && body.size() > max_body_bytes) __builtin_trap();
    // A body read by its length is exactly that long: a shorter input is refused.
    const std::string *cl = req.header("content-length");
    long long n;
    bool overflow;
    if (bs == BodyStatus::ok && cl && !cl->empty() && parse_int_literal(*cl, 10, n, overflow) && !overflow &&
        body.size() != size_t(n))
        __builtin_trap();
    return 0;
}
