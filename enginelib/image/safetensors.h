// The header of a .safetensors file: an 8-byte little-endian length, then
// that many bytes of JSON naming each tensor's element type, shape and byte
// range in the data that follows. This file only reads and checks that
// header; the tensor bytes are read by the checkpoint reader.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

struct SafetensorsEntry {
    std::string name;
    std::string dtype;          // as written: "F32", "F16", "BF16", "I64", ...
    std::vector<int64_t> shape; // outermost dimension first
    uint64_t begin = 0;         // byte range within the data section
    uint64_t end = 0;
};

struct SafetensorsHeader {
    std::vector<SafetensorsEntry> tensors;   // sorted by name
    std::map<std::string, std::string> metadata;
    uint64_t data_start = 0; // file offset of the data section
};

// Longest header we read: real checkpoints have well under a megabyte.
constexpr uint64_t kSafetensorsMaxHeader = 64ull << 20;

// Bytes per element of a safetensors dtype, 0 for a name we do not know.
int safetensors_dtype_size(std::string_view dtype);

// The header length from the first 8 bytes of a file of file_size bytes;
// 0 after filling err when it cannot be a safetensors header.
uint64_t safetensors_header_length(const uint8_t first8[8], uint64_t file_size, std::string &err);

// Parses the JSON header; data_size is the length of the data section. Checks
// every entry (known dtype, shape matching the byte range, range inside the
// data); false with err naming the first fault.
bool parse_safetensors_header(std::string_view json, uint64_t data_size, SafetensorsHeader &out, std::string &err);
