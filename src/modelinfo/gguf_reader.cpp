/*
 * Parses GGUF headers in two independent ways. The quick scan searches a small window for a few
 * key endings and reads the number behind each, without walking the structure. The full parse
 * moves a bounds-checked Cursor over the head of the file, through the key/value pairs and then
 * the tensor table, and produces either dump text or a GgufInfo. Items have no index, so each one
 * must be consumed exactly for the next to be found; malformed data raises ParseError, which both
 * full parsers catch while keeping what they have read. The analyze functions wrap the dump with
 * file checks, timing and a thread.
 */
#include "modelinfo/gguf_reader.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>

#include "common/console.h"
#include "common/json.h"
#include "common/utf8.h"

namespace fs = std::filesystem;

namespace {

// Works byte by byte, so neither alignment nor the byte order of the host matters. The top byte is
// cast before its shift because a value of 0x80 or more would not fit a signed int.
uint32_t le32(const unsigned char *p) { return p[0] | (p[1] << 8) | (p[2] << 16) | ((uint32_t)p[3] << 24); }

uint64_t le64(const unsigned char *p) { return le32(p) | ((uint64_t)le32(p + 4) << 32); }

// Value types, indexed by their code.
struct ValueType {
    const char *name;
    size_t width; // 0 for str and arr
};
constexpr ValueType value_types[] = {{"u8", 1},  {"i8", 1},  {"u16", 2}, {"i16", 2}, {"u32", 4},
                                     {"i32", 4}, {"f32", 4}, {"bool", 1}, {"str", 0}, {"arr", 0},
                                     {"u64", 8}, {"i64", 8}, {"f64", 8}};
// These codes are positions in value_types, so the table and the constants must change together.
constexpr uint32_t type_str = 8, type_arr = 9;
constexpr uint32_t value_type_count = sizeof value_types / sizeof value_types[0];

// The position in the table is the type code read from the file, so the placeholder entries must
// stay to keep later codes in place.
constexpr const char *tensor_types[] = {
    "f32",     "f16",     "q4_0",    "q4_1",       "q4_2",    "q4_3",    "q5_0",    "q5_1",     "q8_0",
    "q8_1",    "q2_k",    "q3_k",    "q4_k",       "q5_k",    "q6_k",    "q8_k",    "iq2_xxs",  "iq2_xs",
    "iq3_xxs", "iq1_s",   "iq4_nl",  "iq3_s",      "iq2_s",   "iq4_xs",  "i8",      "i16",      "i32",
    "i64",     "f64",     "iq1_m",   "bf16",       "q4_0_4_4", "q4_0_4_8", "q4_0_8_8", "tq1_0", "tq2_0",
    "iq4_nl_4_4", "unknown", "unknown", "unknown", "unknown", "unknown"};
constexpr uint32_t tensor_type_count = sizeof tensor_types / sizeof tensor_types[0];

// Deeper nesting than any real file uses; it bounds the recursion.
constexpr int max_array_depth = 64;

struct ParseError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Reads little-endian items from the block; the position counts from the
// first byte after the magic.
struct Cursor {
    // A view only: the bytes belong to the caller and must outlive the cursor.
    std::string_view data;
    // Never exceeds data.size(), which keeps the subtractions in the bounds checks from wrapping.
    size_t pos = 0;

    const unsigned char *take(size_t n) {
        // Compares with the bytes left rather than testing pos + n, which could overflow for a
        // huge n.
        if (n > data.size() - pos)
            throw ParseError("unexpected end of data: " + std::to_string(n) + " bytes wanted at offset " +
                             std::to_string(pos) + " of " + std::to_string(data.size()));
        const unsigned char *p = (const unsigned char *)data.data() + pos;
        pos += n;
        return p;
    }
    void skip(uint64_t count, size_t width) {
        // Divides instead of multiplying, since 2^62 items of width 8 would wrap to 0 bytes and
        // pass. The width must not be 0, so callers use this for fixed-width types only.
        if (count > (data.size() - pos) / width)
            throw ParseError("unexpected end of data: an array of " + std::to_string(count) + " items at offset " +
                             std::to_string(pos) + " runs past " + std::to_string(data.size()));
        pos += count * width;
    }
    uint8_t u8() { return *take(1); }
    uint32_t u32() { return le32(take(4)); }
    uint64_t u64() { return le64(take(8)); }

    // A string, cut at its first NUL byte; the full length is skipped.
    std::string str() {
        uint64_t len = u64();
        size_t at = pos;
        if (len > data.size() - pos)
            throw ParseError("unexpected end of data: a string of " + std::to_string(len) + " bytes at offset " +
                             std::to_string(at) + " runs past " + std::to_string(data.size()));
        std::string_view bytes = data.substr(pos, len);
        pos += len;
        size_t nul = bytes.find('\0');
        if (nul != std::string_view::npos) bytes = bytes.substr(0, nul);
        // Only the part before the NUL is validated; bytes after it are skipped unseen.
        for (size_t i = 0; i < bytes.size();) {
            uint32_t cp;
            size_t n = utf8_decode_one(bytes, i, cp);
            // A length of 0 marks an undecodable byte; without the throw the loop would also never
            // advance.
            if (n == 0)
                throw ParseError("invalid UTF-8 byte 0x" + hex2((unsigned char)bytes[i]) + " in the string at offset " +
                                 std::to_string(at));
            i += n;
        }
        return std::string(bytes);
    }

    static std::string hex2(unsigned char c) {
        char b[3];
        snprintf(b, sizeof b, "%02x", c);
        return b;
    }
};

// Python-style repr of a double: shortest round trip, "nan" and "inf" spelled out.
std::string format_gguf_real(double d) {
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    return format_real(d);
}

void check_value_type(uint32_t type) {
    if (type >= value_type_count) throw ParseError("unknown value type " + std::to_string(type));
}

// Arrays of more items than this come back without their items.
constexpr uint64_t max_array_items = 32;

// Reads one value of the type. An array comes back as its items when it has at
// most max_array_items, else as null; `count` receives its item count.
json read_value(Cursor &c, uint32_t type, int depth, uint64_t &count) {
    check_value_type(type);
    // Reset here so that scalars and strings report 0 items.
    count = 0;
    switch (type) {
    case 0: return c.u8();
    case 1: return (int8_t)c.u8();
    case 2: { const unsigned char *p = c.take(2); return (uint16_t)(p[0] | (p[1] << 8)); }
    case 3: { const unsigned char *p = c.take(2); return (int16_t)(p[0] | (p[1] << 8)); }
    case 4: return c.u32();
    case 5: return (int32_t)c.u32();
    case 6: {
        uint32_t bits = c.u32();
        float f;
        // Copies the bit pattern; a plain conversion would turn the integer's value into a float
        // instead.
        memcpy(&f, &bits, sizeof f);
        return (double)f;
    }
    case 7: return c.u8();
    case type_str: return c.str();
    case type_arr: {
        // Top-level values have depth 0, so 64 nested arrays are accepted and the 65th throws
        // before the recursion can exhaust the stack.
        if (depth >= max_array_depth) throw ParseError("arrays nested too deeply at offset " + std::to_string(c.pos));
        uint32_t elem = c.u32();
        count = c.u64();
        json items = json::array();
        // An empty array may carry an unknown item type, because no item is read and value_types
        // is not indexed for it.
        if (count > 0) check_value_type(elem);
        // Long fixed-width arrays are jumped over in one step: 1000 f32 items move the position by
        // 4000 bytes. Strings and nested arrays have width 0 and must be walked, as their size is
        // known only by reading them.
        if (count > max_array_items && value_types[elem].width) {
            c.skip(count, value_types[elem].width);
            return nullptr;
        }
        // Receives the item counts of nested arrays, which are not passed on.
        uint64_t inner;
        for (uint64_t i = 0; i < count; i++) {
            json item = read_value(c, elem, depth + 1, inner);
            // Items of a long array are still read to move the cursor but then dropped, which
            // keeps big string lists out of memory.
            if (count <= max_array_items) items.push_back(std::move(item));
        }
        return count <= max_array_items ? items : json(nullptr);
    }
    case 10: return c.u64();
    case 11: return (int64_t)c.u64();
    // Only code 12, f64, gets here, since check_value_type has rejected larger codes.
    default: {
        uint64_t bits = c.u64();
        double d;
        memcpy(&d, &bits, sizeof d);
        return d;
    }
    }
}

// A value as the dump shows it: strings cut at 100 characters, arrays as their
// item count, reals in shortest form.
std::string shown_value(const json &v, uint32_t type, uint64_t count) {
    if (type == type_str) return utf8_prefix(v.get<std::string>(), 100);
    // Uses the count from the file, because the value itself is null for arrays of more than 32
    // items.
    if (type == type_arr) return "[" + std::to_string(count) + "]";
    if (type == 6 || type == 12) return format_gguf_real(v.get<double>());
    return json_dumps(v);
}

// Left-aligns text in a field of width characters; longer text is kept whole.
std::string pad(const std::string &text, size_t width) {
    size_t len = utf8_length(text);
    return len >= width ? text : text + std::string(width - len, ' ');
}

std::string escape_magic(std::string_view magic) {
    std::string out;
    for (unsigned char c : magic) {
        if (c >= 0x20 && c < 0x7f) out += (char)c;
        else out += "\\x" + Cursor::hex2(c);
    }
    return out;
}

// Looks for the first place where the ending occurs and reads the eight bytes after it as a type
// and a value. Only type 4 (u32) within 1 to largest is accepted: ".block_count" followed by 04 00
// 00 00 20 00 00 00 gives 32. Another type, such as an array, an out-of-range value or too few
// bytes leaves 0.
void read_window_key(std::string_view window, std::string_view ending, int largest, int &out) {
    out = 0;
    size_t p = window.find(ending);
    if (p == std::string_view::npos || p + ending.size() + 8 > window.size()) return;
    const unsigned char *v = (const unsigned char *)window.data() + p + ending.size();
    uint32_t type = le32(v), value = le32(v + 4);
    // The value is compared while unsigned, so a number above the int range cannot turn negative
    // and slip through.
    if (type == 4 && value >= 1 && value <= (uint32_t)largest) out = (int)value;
}

} // namespace

GgufScan scan_gguf_window(std::string_view window) {
    if (window.size() > gguf_scan_window) window = window.substr(0, gguf_scan_window);
    int layers, heads, keylen, valuelen;
    read_window_key(window, ".block_count", 512, layers);
    read_window_key(window, ".attention.head_count_kv", 8192, heads);
    read_window_key(window, ".attention.key_length", 8192, keylen);
    read_window_key(window, ".attention.value_length", 8192, valuelen);
    // The larger of the two lengths is used, so either key alone is enough and the result is 0
    // only when both are absent.
    return {layers, heads, std::max(keylen, valuelen)};
}

std::optional<GgufScan> read_gguf_metadata(const std::string &file_path) {
    try {
        std::ifstream f(file_path, std::ios::binary);
        if (!f) return std::nullopt;
        f.seekg(0, std::ios::end);
        std::streamoff size = f.tellg();
        // The minimum of 10000 bytes is above the 4 + 8192 read below, so a file that passes can
        // fill the whole window. A failed tellg gives -1 and is caught by the first test.
        if (size < 0 || (uint64_t)size < gguf_scan_min_file) return std::nullopt;
        f.seekg(0);
        char magic[4];
        if (!f.read(magic, 4) || memcmp(magic, "GGUF", 4) != 0) return std::nullopt;
        std::string window(gguf_scan_window, '\0');
        if (!f.read(window.data(), (std::streamsize)window.size())) return std::nullopt;
        return scan_gguf_window(window);
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

std::string gguf_dump_text(std::string_view head, uint64_t file_size) {
    if (file_size < gguf_dump_min_file) return "This GGUF file is too small to analyze. Please ensure it is valid.\n";
    std::string_view magic = head.substr(0, 4);
    // Also covers a head shorter than four bytes, for which the substr(4) below would throw
    // std::out_of_range.
    if (magic != "GGUF") return "File does not seem to be a GGUF: " + escape_magic(magic) + "\n";

    std::string out;
    Cursor c{head.substr(4, gguf_dump_block)};
    try {
        // A head that ends within these first fields still produces a result: only the error line,
        // as nothing has been added to the text yet.
        uint32_t version = c.u32();
        if (version < 2) return "This GGUF file is too old. Version detected: " + std::to_string(version) + "\n";
        uint64_t tensor_count = c.u64();
        uint64_t kv_count = c.u64();
        out += "*** GGUF FILE METADATA ***\nGGUF.version = " + std::to_string(version) +
               "\nGGUF.tensor_count = " + std::to_string(tensor_count) + "\nGGUF.kv_count = " +
               std::to_string(kv_count) + "\n";
        // The counts come from the file and may be absurd, but each round consumes bytes, so the
        // end of the block stops the loop with a ParseError.
        for (uint64_t i = 0; i < kv_count; i++) {
            std::string key = c.str();
            uint32_t type = c.u32();
            // Checked before the name lookup below, which indexes value_types with this code.
            check_value_type(type);
            uint64_t count;
            json value = read_value(c, type, 0, count);
            out += std::string(value_types[type].name) + ": " + key + " = " + shown_value(value, type, count) + "\n";
        }
        out += "\n*** GGUF TENSOR INFO ***\n";
        for (uint64_t n = 0; n < tensor_count; n++) {
            std::string name = c.str();
            uint32_t dims = c.u32();
            std::string shape = "[";
            for (uint32_t d = 0; d < dims; d++) {
                if (d) shape += ", ";
                shape += std::to_string(c.u64());
            }
            shape += "]";
            uint32_t type = c.u32();
            if (type >= tensor_type_count) throw ParseError("unknown tensor type " + std::to_string(type));
            c.u64(); // data offset
            out += pad(std::to_string(n), 3) + ": " + pad(tensor_types[type], 8) + " | " + pad(name, 30) + " | " +
                   shape + "\n";
        }
        out += "Metadata and TensorInfo Bytes: " + std::to_string(c.pos) + "\n";
    } catch (const ParseError &e) {
        out += std::string("Error Analyzing File: ") + e.what() + "\n";
    }
    return out;
}

// The first bytes of a file that the dump parses, and the file's size.
static std::string read_dump_head(const std::string &file_path, uint64_t &size) {
    std::error_code ec;
    size = fs::file_size(file_path, ec);
    if (ec) throw std::runtime_error(file_path + ": " + ec.message());
    std::ifstream f(file_path, std::ios::binary);
    if (!f) throw std::runtime_error(file_path + ": " + strerror(errno));
    // The size is capped at the magic plus the dump block, so a model of many gigabytes costs
    // about 12 MiB of memory.
    std::string head((size_t)std::min<uint64_t>(size, 4 + gguf_dump_block), '\0');
    f.read(head.data(), (std::streamsize)head.size());
    // Reaching the end early sets eof and fail but not bad; such a short read is accepted and
    // trimmed below.
    if (f.bad()) throw std::runtime_error(file_path + ": read failed");
    head.resize((size_t)f.gcount());
    return head;
}

// Walks the same layout as gguf_dump_text but collects values instead of text. A fault in the
// tensor table still returns the metadata and the weights summed so far; a fault before the first
// complete pair returns none. file_size stays 0 here and is filled in by read_gguf_info.
std::optional<GgufInfo> gguf_info_from_head(std::string_view head) {
    if (head.substr(0, 4) != "GGUF") return std::nullopt;
    Cursor c{head.substr(4, gguf_dump_block)};
    GgufInfo info;
    std::map<std::string, uint64_t> weight_by_type;
    try {
        if (c.u32() < 2) return std::nullopt;
        uint64_t tensor_count = c.u64();
        uint64_t kv_count = c.u64();
        for (uint64_t i = 0; i < kv_count; i++) {
            std::string key = c.str();
            uint32_t type = c.u32();
            uint64_t count;
            // The right side is evaluated first, so a value that throws leaves no null entry under
            // its key, which the empty test in the handler relies on. A repeated key keeps its
            // last value.
            info.metadata[key] = read_value(c, type, 0, count);
        }
        for (uint64_t n = 0; n < tensor_count; n++) {
            c.str();
            uint32_t dims = c.u32();
            // Starts at 1 so that the product works, which also makes a tensor without dimensions
            // count as one weight; dimensions 4096 and 32000 give 131072000.
            uint64_t elements = 1;
            for (uint32_t d = 0; d < dims; d++) elements *= c.u64();
            uint32_t type = c.u32();
            if (type >= tensor_type_count) throw ParseError("unknown tensor type " + std::to_string(type));
            c.u64(); // data offset
            info.parameters += elements;
            // Summed by name, so the codes that share the name "unknown" are pooled.
            weight_by_type[tensor_types[type]] += elements;
        }
    } catch (const ParseError &) {
        if (info.metadata.empty()) return std::nullopt; // what was read before the fault is kept
    }
    uint64_t most = 0;
    // The map runs in name order and the comparison is strict, so a tie goes to the earlier name:
    // equal f16 and q4_0 weights give f16. With no weights the type stays empty.
    for (auto &[type, weight] : weight_by_type)
        if (weight > most) {
            most = weight;
            info.tensor_type = type;
        }
    return info;
}

std::optional<GgufInfo> read_gguf_info(const std::string &file_path) {
    try {
        uint64_t size;
        std::string head = read_dump_head(file_path, size);
        auto info = gguf_info_from_head(head);
        if (info) info->file_size = size;
        return info;
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

void dump_gguf_metadata(const std::string &file_path) {
    uint64_t size;
    std::string head = read_dump_head(file_path, size);
    // The whole text is built before anything is written, so a file that cannot be read throws
    // without partial output.
    std::string text = gguf_dump_text(head, size);
    console_write(text);
}

// Runs as a thread body, where an escaping exception would end the process, so failures become a
// printed line here.
void analyze_gguf_model(const std::string &filename) {
    auto start = std::chrono::steady_clock::now();
    try {
        dump_gguf_metadata(filename);
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        char buf[64];
        snprintf(buf, sizeof buf, "%.2f", secs);
        utfprint(std::string("---\nAnalyzing completed in ") + buf + "s.\n---");
    } catch (const std::exception &e) {
        utfprint(std::string("Cannot Analyze File: ") + e.what());
    }
}

std::thread analyze_gguf_model_wrapper(const std::string &filename, const std::function<std::string()> &choose_file) {
    std::string name = filename;
    if (name.empty()) {
        try {
            // The default argument is an empty function, and calling one would throw with a less
            // helpful reason.
            if (!choose_file) throw std::runtime_error("no file dialog is available");
            name = choose_file();
        } catch (const std::exception &e) {
            utfprint(std::string("Cannot select file to analyze: ") + e.what());
        }
    }
    std::error_code ec;
    // A failed choice leaves the name empty and arrives here too, so the user sees both the reason
    // and this message.
    if (name.empty() || !fs::exists(name, ec)) {
        utfprint("Selected GGUF file not found. Please select a valid GGUF file to analyze.");
        return {};
    }
    utfprint("---");
    utfprint("Analyzing " + name + ", please wait...\n---");
    // std::thread keeps its own copy of the name, so the local string may go away while the
    // analysis runs.
    return std::thread(analyze_gguf_model, name);
}
