// A small GGUF writer for test fixtures: header, typed key/value entries and
// tensor entries, little-endian, built in memory.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace gguftest {

enum Type : uint32_t { U8 = 0, I8, U16, I16, U32, I32, F32, BOOL, STR, ARR, U64, I64, F64 };

struct Bytes {
    std::string b;
    Bytes &raw(const std::string &s) { b += s; return *this; }
    template <typename T> Bytes &num(T v) {
        char buf[sizeof(T)];
        std::memcpy(buf, &v, sizeof(T)); // the test machines are little-endian
        b.append(buf, sizeof(T));
        return *this;
    }
    Bytes &u32(uint32_t v) { return num(v); }
    Bytes &u64(uint64_t v) { return num(v); }
    Bytes &str(const std::string &s) { u64(s.size()); return raw(s); }
};

// Writes a file head: magic, version, tensor count, key/value count; then the
// caller appends entries with the helpers below.
struct Writer {
    Bytes out;
    Writer(uint64_t tensors, uint64_t kvs, uint32_t version = 3) {
        out.raw("GGUF").u32(version).u64(tensors).u64(kvs);
    }
    Writer &kv_u32(const std::string &key, uint32_t v) { out.str(key).u32(U32).u32(v); return *this; }
    Writer &kv_str(const std::string &key, const std::string &v) { out.str(key).u32(STR).str(v); return *this; }
    Writer &kv_f32(const std::string &key, float v) { out.str(key).u32(F32).num(v); return *this; }
    Writer &kv_f64(const std::string &key, double v) { out.str(key).u32(F64).num(v); return *this; }
    // An array of fixed-width numbers given as raw little-endian bytes.
    Writer &kv_array(const std::string &key, Type elem, uint64_t count, const std::string &payload) {
        out.str(key).u32(ARR).u32(elem).u64(count).raw(payload);
        return *this;
    }
    Writer &kv_str_array(const std::string &key, const std::vector<std::string> &items) {
        out.str(key).u32(ARR).u32(STR).u64(items.size());
        for (const auto &s : items) out.str(s);
        return *this;
    }
    Writer &tensor(const std::string &name, const std::vector<uint64_t> &dims, uint32_t type, uint64_t offset = 0) {
        out.str(name).u32((uint32_t)dims.size());
        for (uint64_t d : dims) out.u64(d);
        out.u32(type).u64(offset);
        return *this;
    }
    // The file bytes, padded with zeros to at least min_size.
    std::string bytes(size_t min_size = 0) const {
        std::string s = out.b;
        if (s.size() < min_size) s.resize(min_size, '\0');
        return s;
    }
};

} // namespace gguftest
