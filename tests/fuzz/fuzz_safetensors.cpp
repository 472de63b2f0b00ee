// libFuzzer target: the safetensors header reader of the image engine. The
// first 8 bytes are both the length prefix of a file and the data size the
// header is checked against; the rest is the JSON header.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "image/safetensors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 8) return 0;
    std::string err;
    safetensors_header_length(data, size, err);
    uint64_t data_size = 0;
    memcpy(&data_size, data, 8);
    SafetensorsHeader h;
    std::string_view json(reinterpret_cast<const char *>(data) + 8, size - 8);
    if (parse_safetensors_header(json, data_size, h, err)) {
        // What the checkpoint reader relies on for every accepted entry.
        for (const auto &e : h.tensors) {
            if (e.begin > e.end || e.end > data_size) __builtin_trap();
            uint64_t n = (uint64_t)safetensors_dtype_size(e.dtype);
            for (int64_t d : e.shape) n *= (uint64_t)d;
            if (n != e.end - e.begin || e.shape.size() > 8) __builtin_trap();
        }
    }
    return 0;
}
