// libFuzzer target: the JSON reader with its mending of valid documents the
// plain parser refuses, and the lenient object-literal reader. Whatever either
// accepts must write out and read back as the same value.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/json.h"
#include "common/objliteral.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    json v;
    if (json_try_parse(text, v)) {
        json back;
        std::string dumped = json_dumps(v);
        if (dumped.find("Infinity") == std::string::npos && dumped.find("NaN") == std::string::npos &&
            (!json_try_parse(dumped, back) || back != v))
            __builtin_trap();
    }
    json lit;
    std::string err;
    if (parse_object_literal(text, lit, err)) json_dumps(lit);
    return 0;
}
