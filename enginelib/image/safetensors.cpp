// Reads and checks the JSON header of a .safetensors file (see safetensors.h).
// Everything in it is outside input: every number is range-checked before use.
#include "image/safetensors.h"

#include <nlohmann/json.hpp>

// Checks a header in two calls that the caller makes in order: first the length from the leading
// eight bytes, then the JSON of that length, together with the size of the data behind it. Each
// tensor entry goes through read_entry, which ties its byte range to its dtype and shape, so later
// code can size buffers from either. The first failure stops the work and leaves its reason in
// err.
int safetensors_dtype_size(std::string_view dtype) {
    static const std::map<std::string_view, int> sizes = {
        {"F64", 8}, {"F32", 4}, {"F16", 2}, {"BF16", 2}, {"I64", 8}, {"U64", 8}, {"I32", 4}, {"U32", 4},
        {"I16", 2}, {"U16", 2}, {"I8", 1},  {"U8", 1},  {"BOOL", 1}, {"F8_E4M3", 1}, {"F8_E5M2", 1}};
    auto it = sizes.find(dtype);
    return it == sizes.end() ? 0 : it->second;
}

uint64_t safetensors_header_length(const uint8_t first8[8], uint64_t file_size, std::string &err) {
    uint64_t n = 0;
    for (int i = 7; i >= 0; i--) n = (n << 8) | first8[i];
    // The file_size < 8 test must come before the subtraction, which would wrap around for a
    // shorter file. Two bytes is the smallest JSON object, "{}".
    if (n < 2 || n > kSafetensorsMaxHeader || file_size < 8 || n > file_size - 8) {
        err = "not a safetensors file (header length " + std::to_string(n) + " does not fit the file)";
        return 0;
    }
    return n;
}

namespace {

bool read_entry(const std::string &name, const nlohmann::json &v, uint64_t data_size, SafetensorsEntry &e,
                std::string &err) {
    auto fail = [&](const std::string &why) {
        err = "tensor \"" + name + "\": " + why;
        return false;
    };
    if (!v.is_object()) return fail("entry is not an object");
    auto dt = v.find("dtype");
    auto sh = v.find("shape");
    auto off = v.find("data_offsets");
    if (dt == v.end() || !dt->is_string()) return fail("no dtype");
    if (sh == v.end() || !sh->is_array()) return fail("no shape");
    if (off == v.end() || !off->is_array() || off->size() != 2) return fail("no data_offsets");
    e.name = name;
    e.dtype = dt->get<std::string>();
    const int elem = safetensors_dtype_size(e.dtype);
    if (elem == 0) return fail("unknown dtype " + e.dtype);
    if (sh->size() > 8) return fail("more than 8 dimensions");
    // Element count, with every step kept below 2^62 so nothing overflows.
    uint64_t count = 1;
    for (const auto &d : *sh) {
        if (!d.is_number_unsigned()) return fail("shape is not a list of whole numbers");
        const uint64_t n = d.get<uint64_t>();
        if (n > (1ull << 40)) return fail("dimension too large");
        e.shape.push_back((int64_t)n);
        // Dividing first tests the product without computing it: 2^40 by 2^40 stops here, since
        // 2^40 exceeds 2^62 / 2^40 = 2^22. A zero dimension skips the division and makes count 0,
        // so the byte range must then be empty.
        if (n != 0 && count > (1ull << 62) / n) return fail("too many elements");
        count *= n;
    }
    const auto &b = (*off)[0];
    const auto &en = (*off)[1];
    if (!b.is_number_unsigned() || !en.is_number_unsigned()) return fail("data_offsets are not whole numbers");
    e.begin = b.get<uint64_t>();
    e.end = en.get<uint64_t>();
    if (e.begin > e.end || e.end > data_size) return fail("data_offsets outside the data");
    // An F16 tensor of shape [3, 4] must span exactly 12 * 2 = 24 bytes. The begin > end test
    // above keeps this subtraction from wrapping.
    if (count > (1ull << 62) / (uint64_t)elem || e.end - e.begin != count * (uint64_t)elem)
        return fail("data_offsets do not match the shape");
    return true;
}

} // namespace

bool parse_safetensors_header(std::string_view json, uint64_t data_size, SafetensorsHeader &out, std::string &err) {
    out = SafetensorsHeader{};
    // The final false makes a syntax error return a discarded value instead of throwing.
    const auto doc = nlohmann::json::parse(json.begin(), json.end(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        err = "the safetensors header is not a JSON object";
        return false;
    }
    for (const auto &[name, v] : doc.items()) {
        if (name == "__metadata__") {
            // Metadata is optional, so malformed parts are dropped without failing the load.
            if (!v.is_object()) continue;
            for (const auto &[k, s] : v.items())
                if (s.is_string()) out.metadata[k] = s.get<std::string>();
            continue;
        }
        SafetensorsEntry e;
        if (!read_entry(name, v, data_size, e, err)) return false;
        out.tensors.push_back(std::move(e));
    }
    return true;
}
