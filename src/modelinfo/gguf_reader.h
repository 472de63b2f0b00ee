// GGUF model files read without the engine: a quick scan of the first few
// kilobytes for the layer-fitting numbers, and a full dump of the metadata
// and tensor table for the analyze mode.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/json.h"

// [layer count, key/value head count, head length]; 0 where not found.
using GgufScan = std::array<int, 3>;

constexpr size_t gguf_scan_window = 8192;             // bytes after the magic that the quick scan looks at
constexpr uint64_t gguf_scan_min_file = 10000;        // smaller files are not scanned
constexpr size_t gguf_dump_block = 12u * 1024 * 1024; // bytes after the magic that the dump parses
constexpr uint64_t gguf_dump_min_file = 512;          // smaller files are not dumped

// The quick scan over a file; none for a short, non-GGUF or unreadable file.
std::optional<GgufScan> read_gguf_metadata(const std::string &file_path);

// The quick scan over the window (the bytes that follow the magic).
GgufScan scan_gguf_window(std::string_view window);

// The dump's text for a file of file_size bytes whose first bytes are head
// (at least min(file_size, 4 + gguf_dump_block) of them, or all there are).
// Never reads outside head; every problem ends the text with its message.
std::string gguf_dump_text(std::string_view head, uint64_t file_size);

// The metadata of a GGUF file in structured form: every key with its value
// (arrays of more than 32 items as null), the weight count, and the tensor
// type that holds most of the weights (lower case, "q4_0", "f16"...).
struct GgufInfo {
    json metadata = json::object();
    uint64_t parameters = 0;
    std::string tensor_type;
    uint64_t file_size = 0;
};
// From the first bytes of a file (as gguf_dump_text takes them); none when they are not GGUF.
std::optional<GgufInfo> gguf_info_from_head(std::string_view head);
// From a file; none when it cannot be read or is not GGUF.
std::optional<GgufInfo> read_gguf_info(const std::string &file_path);

// Prints the dump of a file. Throws std::runtime_error when the file cannot be read.
void dump_gguf_metadata(const std::string &file_path);

// Times one dump and prints the timing line (or the failure).
void analyze_gguf_model(const std::string &filename);

// Entry of the analyze mode: checks the file, prints the start lines and runs
// analyze_gguf_model on a new thread, which is returned (not joinable when
// nothing was started). The program joins it before it ends; the launcher
// detaches it. Without a file name choose_file is asked for one (it throws
// std::exception with the reason when it cannot ask).
std::thread analyze_gguf_model_wrapper(const std::string &filename,
                                       const std::function<std::string()> &choose_file = {});
