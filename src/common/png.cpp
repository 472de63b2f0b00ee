#include "common/png.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace {

uint32_t crc32_of(const std::string &data) {
    static std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t n = 0; n < 256; n++) {
            uint32_t c = n;
            for (int k = 0; k < 8; k++) c = c & 1 ? 0xedb88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    uint32_t c = 0xffffffffu;
    for (unsigned char b : data) c = table[(c ^ b) & 0xff] ^ (c >> 8);
    return c ^ 0xffffffffu;
}

void put32(std::string &out, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out += (char)((v >> s) & 0xff);
}

void chunk(std::string &png, const char *type, const std::string &data) {
    put32(png, (uint32_t)data.size());
    std::string body = std::string(type) + data;
    png += body;
    put32(png, crc32_of(body));
}

} // namespace

std::string encode_png(int w, int h, const std::string &rgba) {
    std::string raw;
    for (int y = 0; y < h; y++) {
        raw += '\0';
        raw.append(rgba, (size_t)y * w * 4, (size_t)w * 4);
    }
    std::string z = "\x78\x01";
    uint32_t a = 1, b = 0;
    for (unsigned char c : raw) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    for (size_t off = 0; off < raw.size(); off += 65535) {
        size_t n = std::min<size_t>(65535, raw.size() - off);
        z += (char)(off + n == raw.size() ? 1 : 0);
        z += (char)(n & 0xff);
        z += (char)(n >> 8);
        z += (char)(~n & 0xff);
        z += (char)((~n >> 8) & 0xff);
        z.append(raw, off, n);
    }
    put32(z, (b << 16) | a);
    std::string png = "\x89PNG\r\n\x1a\n";
    std::string ihdr;
    put32(ihdr, (uint32_t)w);
    put32(ihdr, (uint32_t)h);
    ihdr += std::string("\x08\x06\x00\x00\x00", 5);
    chunk(png, "IHDR", ihdr);
    chunk(png, "IDAT", z);
    chunk(png, "IEND", "");
    return png;
}
