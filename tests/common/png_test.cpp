// The PNG encoder, checked by an independent reader (python's zlib checks the
// deflate stream and its checksum; the chunk checksums are checked here too).
#include <gtest/gtest.h>

#include "common/png.h"
#include "support/test_support.h"

namespace {

// Prints "w h" and the decoded rows (filter bytes included) as hex.
const char *reader = R"(import struct, sys, zlib
b = open(sys.argv[1], 'rb').read()
assert b[:8] == b'\x89PNG\r\n\x1a\n'
i, idat, size = 8, b'', None
while i < len(b):
    n, = struct.unpack('>I', b[i:i+4]); kind = b[i+4:i+8]; data = b[i+8:i+8+n]
    assert struct.unpack('>I', b[i+8+n:i+12+n])[0] == zlib.crc32(kind + data), kind
    if kind == b'IHDR': size = struct.unpack('>II', data[:8]); assert data[8:] == b'\x08\x06\x00\x00\x00'
    if kind == b'IDAT': idat += data
    i += 12 + n
assert kind == b'IEND'
print(size[0], size[1]); print(zlib.decompress(idat).hex())
)";

TEST(Png, AnIndependentReaderGetsThePixelsBack) {
    // 1x1, and a picture of over 64 KiB.
    for (auto [w, h] : {std::pair{1, 1}, std::pair{300, 97}}) {
        std::string rgba;
        for (int i = 0; i < w * h * 4; i++) rgba += char(i * 7 % 251);
        std::string rows;
        for (int y = 0; y < h; y++) rows += '\0' + rgba.substr(size_t(y) * w * 4, size_t(w) * 4);
        std::string hex;
        for (unsigned char c : rows) hex += "0123456789abcdef"[c >> 4], hex += "0123456789abcdef"[c & 15];

        obxtest::TempDir d;
        obxtest::write_file(d.file("p.png"), encode_png(w, h, rgba));
        auto r = obxtest::run({"/usr/bin/python3", "-c", reader, d.file("p.png")});
        EXPECT_EQ(r.out, std::to_string(w) + " " + std::to_string(h) + "\n" + hex + "\n") << w << "x" << h << r.err;
    }
}

} // namespace
