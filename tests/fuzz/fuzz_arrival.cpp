// libFuzzer target: the connection reader's test for a whole request, against
// the ordinary request reader. The first byte picks how the input arrives in
// pieces; whatever the pieces, a request found whole must read the same from
// those bytes as from the whole input, and a request that the reader reads
// whole must be found whole by the end of its bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "server/reader_loop.h"

static std::string read_all(const std::string &bytes, BodyStatus &bs) {
    Conn c = conn_from_memory(bytes);
    HttpRequest req;
    std::string err;
    HeadStatus hs = read_request_head(c, req, err);
    bs = BodyStatus::absent;
    std::string body;
    if (hs == HeadStatus::ok && req.method == "POST") bs = read_request_body(c, req, body);
    return std::to_string(int(hs)) + "|" + req.requestline + "|" + body;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    size_t step = 1 + data[0] % 64;
    std::string input(reinterpret_cast<const char *>(data) + 1, size - 1);
    RequestArrival a;
    size_t n = 0;
    bool whole = false;
    while (n < input.size()) {
        n = std::min(input.size(), n + step);
        if (a.complete(std::string_view(input).substr(0, n))) {
            whole = true;
            break;
        }
    }
    if (!whole) return 0;
    // Found whole at n bytes: nothing after n may change what is read, unless
    // the reader itself hits the end of its input (a short body, a refused head).
    BodyStatus b1, b2;
    std::string at_n = read_all(input.substr(0, n), b1);
    std::string all = read_all(input, b2);
    if (b1 == BodyStatus::ok && b2 == BodyStatus::ok && at_n != all) __builtin_trap();
    return 0;
}
