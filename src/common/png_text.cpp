// PNG text chunks (see png_text.h).
#include "common/png_text.h"

#include <cstdint>

#include <zlib.h>

#include "common/png.h"
#include "common/utf8.h"

namespace {

constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);

// Reads four bytes, most significant first; the caller makes sure that at + 3 is inside s. The
// casts to uint8_t keep bytes of 0x80 and above from being sign-extended into the other bits.
uint32_t be32(std::string_view s, size_t at) {
    return (uint32_t)(uint8_t)s[at] << 24 | (uint32_t)(uint8_t)s[at + 1] << 16 | (uint32_t)(uint8_t)s[at + 2] << 8 |
           (uint32_t)(uint8_t)s[at + 3];
}

// A keyword: 1 to 79 printable Latin-1 characters (ASCII only when written).
bool valid_keyword(std::string_view k, bool ascii) {
    if (k.empty() || k.size() > 79) return false;
    for (char ch : k) {
        const uint8_t c = (uint8_t)ch;
        if (c < 0x20 || c == 0x7f || (c > 0x7f && (ascii || c < 0xa1))) return false;
    }
    return true;
}

// Latin-1 bytes equal their Unicode code points, so each byte is encoded by itself: 0xe9 becomes
// the two bytes 0xc3 0xa9.
std::string latin1_to_utf8(std::string_view s) {
    std::string out;
    for (char c : s) utf8_append(out, (uint8_t)c);
    return out;
}

// The zlib stream z inflated, when it is whole and at most kPngTextMax bytes.
bool inflate_text(std::string_view z, std::string &out) {
    z_stream st{};
    if (inflateInit(&st) != Z_OK) return false;
    st.next_in = (Bytef *)z.data();
    st.avail_in = (uInt)z.size();
    out.clear();
    char buf[16384];
    int rc = Z_OK;
    while (rc == Z_OK) {
        st.next_out = (Bytef *)buf;
        st.avail_out = sizeof buf;
        rc = inflate(&st, Z_NO_FLUSH);
        out.append(buf, sizeof buf - st.avail_out);
        // Checking the size after every buffer keeps out from growing more than 16384 bytes past
        // the limit. Input used up while the buffer still has room means the stream was cut short,
        // and without this test the loop would keep asking for more.
        if (out.size() > kPngTextMax || (rc == Z_OK && st.avail_in == 0 && st.avail_out != 0)) rc = Z_DATA_ERROR;
    }
    inflateEnd(&st);
    // Only a stream that reached its own end counts, so partial output left in out must not be
    // used after a false return.
    return rc == Z_STREAM_END;
}

// One text chunk's (keyword, text); false when it is malformed.
bool read_text_chunk(std::string_view type, std::string_view data, std::pair<std::string, std::string> &kv) {
    const size_t nul = data.find('\0');
    if (nul == std::string_view::npos || !valid_keyword(data.substr(0, nul), false)) return false;
    kv.first = latin1_to_utf8(data.substr(0, nul));
    std::string_view rest = data.substr(nul + 1);
    std::string text;
    if (type == "tEXt") {
        kv.second = latin1_to_utf8(rest);
        return true;
    }
    if (type == "zTXt") { // method byte, then the stream
        if (rest.empty() || rest[0] != 0 || !inflate_text(rest.substr(1), text)) return false;
        kv.second = latin1_to_utf8(text);
        return true;
    }
    // iTXt: compression flag and method, language tag, translated keyword, text
    if (rest.size() < 2) return false;
    // The flag must be 0 or 1 and the method 0; other values make the chunk malformed.
    const bool compressed = rest[0] == 1;
    if ((rest[0] != 0 && !compressed) || rest[1] != 0) return false;
    rest.remove_prefix(2);
    // The language tag and the translated keyword each end in a zero byte and are passed over; a
    // missing terminator makes the chunk malformed.
    for (int skip = 0; skip < 2; skip++) {
        const size_t end = rest.find('\0');
        if (end == std::string_view::npos) return false;
        rest.remove_prefix(end + 1);
    }
    if (compressed) {
        if (!inflate_text(rest, text)) return false;
        kv.second = utf8_drop_invalid(text);
    } else {
        kv.second = utf8_drop_invalid(rest);
    }
    return true;
}

} // namespace

std::string png_add_text(const std::string &png, const std::string &keyword, const std::string &text) {
    // The header chunk comes first: 8 signature bytes, then 25 bytes of IHDR.
    constexpr size_t kAfterHeader = 8 + 4 + 4 + 13 + 4;
    // The size test has to come first, since the comparisons and be32 read fixed positions within
    // the header.
    if (png.size() < kAfterHeader || png.compare(0, 8, kSignature) != 0 || png.compare(12, 4, "IHDR") != 0 ||
        be32(png, 8) != 13 || !valid_keyword(keyword, true))
        return png;
    bool ascii = true;
    for (char c : text) ascii = ascii && (uint8_t)c < 0x80;
    const std::string data = ascii ? keyword + '\0' + text
                                   : keyword + '\0' + std::string("\0\0", 2) + '\0' + '\0' + utf8_drop_invalid(text);
    // Nothing is replaced: an existing chunk with the same keyword stays in the file, behind the
    // new one.
    return png.substr(0, kAfterHeader) + png_chunk(ascii ? "tEXt" : "iTXt", data) + png.substr(kAfterHeader);
}

std::vector<std::pair<std::string, std::string>> png_text_chunks(std::string_view png) {
    std::vector<std::pair<std::string, std::string>> out;
    if (png.size() < 8 || png.substr(0, 8) != kSignature) return out;
    size_t at = 8;
    // Twelve bytes are the smallest chunk: length, type and CRC around no data. at never passes
    // the end of png, so the subtraction cannot wrap.
    while (png.size() - at >= 12) {
        const uint32_t len = be32(png, at);
        // Compared by subtraction so that a huge length cannot overflow a sum. With 100 bytes and
        // at = 80, len may be at most 8.
        if (len > png.size() - at - 12) break;
        const std::string_view type = png.substr(at + 4, 4), data = png.substr(at + 8, len);
        const std::string_view typed = png.substr(at + 4, 4 + len);
        // The CRC is checked before the type is looked at, so a damaged chunk of any kind ends the
        // reading and the texts found so far are returned.
        if (be32(png, at + 8 + len) != (uint32_t)crc32(0L, (const Bytef *)typed.data(), (uInt)typed.size())) break;
        if (type == "IEND") break;
        std::pair<std::string, std::string> kv;
        if ((type == "tEXt" || type == "zTXt" || type == "iTXt") && read_text_chunk(type, data, kv))
            out.push_back(std::move(kv));
        at += 12 + len;
    }
    return out;
}
