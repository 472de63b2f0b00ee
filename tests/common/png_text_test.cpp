// PNG text chunks: what the program writes, read by an independent reader
// (python's struct and zlib), and what other programs write (a fixture made by
// python), read by the program, including chunks it must skip or stop at.
#include <gtest/gtest.h>

#include "common/png.h"
#include "common/png_text.h"
#include "support/test_support.h"

namespace {

using Texts = std::vector<std::pair<std::string, std::string>>;

// Prints each chunk's type, with tEXt and uncompressed iTXt as keyword and
// text, one JSON array per line; fails on a wrong CRC.
const char *chunk_lister = R"(import json, struct, sys, zlib
b = open(sys.argv[1], 'rb').read()
assert b[:8] == b'\x89PNG\r\n\x1a\n'
i = 8
while i < len(b):
    n, = struct.unpack('>I', b[i:i+4]); kind = b[i+4:i+8]; data = b[i+8:i+8+n]
    assert struct.unpack('>I', b[i+8+n:i+12+n])[0] == zlib.crc32(kind + data), kind
    row = [kind.decode()]
    if kind == b'tEXt':
        k, t = data.split(b'\0', 1); row += [k.decode('latin-1'), t.decode('latin-1')]
    if kind == b'iTXt':
        k, rest = data.split(b'\0', 1); assert rest[:2] == b'\0\0'
        lang, tk, t = rest[2:].split(b'\0', 2); row += [k.decode('latin-1'), t.decode('utf-8')]
    print(json.dumps(row))
    i += 12 + n
)";

// Writes a PNG of other programs' text chunks to argv[1], and one cut short to argv[2].
const char *others_writer = R"(import struct, sys, zlib
def chunk(kind, data, crc=None):
    c = zlib.crc32(kind + data) if crc is None else crc
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', c)
head = b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>II', 1, 1) + b'\x08\x06\0\0\0')
tail = chunk(b'IDAT', zlib.compress(b'\0\0\0\0\0')) + chunk(b'IEND', b'')
body = [
    chunk(b'tEXt', b'Title\0Gr\xf6\xdfe'),                                   # Latin-1 text
    chunk(b'tEXt', b'Gr\xf6\xdfe\0x'),                                       # Latin-1 keyword
    chunk(b'zTXt', b'Comment\0\0' + zlib.compress(b'caf\xe9 au lait')),
    chunk(b'iTXt', b'parameters\0\x01\0en\0Parameter\0' + zlib.compress('a cat \U0001F431'.encode())),
    chunk(b'iTXt', b'Plain\0\0\0\0\0' + 'na\u00efve'.encode()),
    chunk(b'tEXt', b'no keyword end'),                                       # skipped: no NUL
    chunk(b'tEXt', b'\0empty keyword'),                                      # skipped
    chunk(b'tEXt', b'k' * 80 + b'\0too long a keyword'),                     # skipped
    chunk(b'zTXt', b'Method\0\x01' + zlib.compress(b'x')),                   # skipped: unknown method
    chunk(b'zTXt', b'Bomb\0\0' + zlib.compress(b'\0' * (2 << 20))),          # skipped: over the limit
    chunk(b'zTXt', b'Cut\0\0' + zlib.compress(b'some text here')[:-6]),      # skipped: stream cut short
    chunk(b'iTXt', b'Flag\0\x02\0\0\0x'),                                    # skipped: unknown flag
    chunk(b'tEXt', b'Last\0seen'),
    chunk(b'tEXt', b'After\0a bad checksum', crc=12345),                     # reading stops here
    chunk(b'tEXt', b'Never\0read'),
]
open(sys.argv[1], 'wb').write(head + b''.join(body) + tail)
open(sys.argv[2], 'wb').write(head + chunk(b'tEXt', b'A\x001') + struct.pack('>I', 1000) + b'tEXt' + b'short')
)";

} // namespace

TEST(PngText, WrittenChunksReadByAnIndependentReader) {
    const std::string plain = encode_png(2, 2, std::string(16, '\x40'));
    const std::string once = png_add_text(plain, "parameters", "a cat\nSteps: 1, Seed: 5");
    const std::string twice = png_add_text(once, "Note", "\xc3\xbcn\xc3\xaf" "code"); // "ünïcode": iTXt
    obxtest::TempDir d;
    obxtest::write_file(d.file("t.png"), twice);
    auto r = obxtest::run({"/usr/bin/python3", "-c", chunk_lister, d.file("t.png")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Right after the header, the last one added first; the image itself unchanged.
    EXPECT_EQ(r.out, "[\"IHDR\"]\n"
                     "[\"iTXt\", \"Note\", \"\\u00fcn\\u00efcode\"]\n"
                     "[\"tEXt\", \"parameters\", \"a cat\\nSteps: 1, Seed: 5\"]\n"
                     "[\"IDAT\"]\n[\"IEND\"]\n");
    EXPECT_EQ(twice.substr(twice.size() - (plain.size() - 33)), plain.substr(33));
    EXPECT_EQ(png_text_chunks(twice), (Texts{{"Note", "\xc3\xbcn\xc3\xaf" "code"}, {"parameters", "a cat\nSteps: 1, Seed: 5"}}));
    EXPECT_TRUE(png_text_chunks(plain).empty());

    // Nothing is added to what is no PNG, or under a keyword PNG does not allow.
    for (const std::string &keyword : {std::string(), std::string(80, 'k'), std::string("caf\xc3\xa9"), std::string("a\nb")})
        EXPECT_EQ(png_add_text(plain, keyword, "x"), plain) << keyword;
    for (const std::string &bytes : {std::string(), std::string("GIF89a and more bytes than a PNG header needs"),
                                     plain.substr(0, 20)})
        EXPECT_EQ(png_add_text(bytes, "k", "x"), bytes);
}

TEST(PngText, OtherProgramsChunksAreReadSkippedOrStoppedAt) {
    obxtest::TempDir d;
    auto r = obxtest::run({"/usr/bin/python3", "-c", others_writer, d.file("o.png"), d.file("cut.png")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(png_text_chunks(obxtest::read_file(d.file("o.png"))),
              (Texts{{"Title", "Gr\xc3\xb6\xc3\x9f" "e"},
                     {"Gr\xc3\xb6\xc3\x9f" "e", "x"},
                     {"Comment", "caf\xc3\xa9 au lait"},
                     {"parameters", "a cat \xf0\x9f\x90\xb1"},
                     {"Plain", "na\xc3\xafve"},
                     {"Last", "seen"}}));
    EXPECT_EQ(png_text_chunks(obxtest::read_file(d.file("cut.png"))), (Texts{{"A", "1"}}));
    for (const std::string &bytes : {std::string(), std::string("\x89PNG"), std::string("not a png at all, just text")})
        EXPECT_TRUE(png_text_chunks(bytes).empty());
}
