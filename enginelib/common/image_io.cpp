// Base64 pictures to RGB and back, and bilinear resizing (see image_io.h).
#include "common/image_io.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include <webp/decode.h>

#include "common/base64.h"
#include "common/png.h"
#include "stb/stb_image.h"

bool image_bytes_from_base64(const std::string &text, std::string &bytes, std::string &err) {
    std::string_view t = text;
    if (t.rfind("data:", 0) == 0) {
        const size_t comma = t.find(',');
        // "data:image/png;base64,AAAA" leaves "AAAA"; a prefix with no comma leaves an empty view,
        // which is refused below.
        t = comma == std::string_view::npos ? std::string_view() : t.substr(comma + 1);
    }
    std::optional<std::string> b = base64_decode(t);
    if (!b || b->empty()) {
        err = "the image is not base64 text";
        return false;
    }
    bytes = std::move(*b);
    return true;
}

bool is_webp(const std::string &bytes) {
    // The size test comes first because compare throws when its start lies past the end. Bytes 4
    // to 7 hold the container's length and are not compared.
    return bytes.size() >= 12 && bytes.compare(0, 4, "RIFF") == 0 && bytes.compare(8, 4, "WEBP") == 0;
}

bool check_image(const std::string &bytes, int &w, int &h, std::string &err) {
    int comp = 0;
    const auto *buf = (const unsigned char *)bytes.data();
    // WebP's size comes from its headers alone (the canvas of an extended file).
    const bool known = bytes.size() <= (size_t)INT32_MAX &&
                       (is_webp(bytes) ? WebPGetInfo(buf, bytes.size(), &w, &h) != 0
                                       : stbi_info_from_memory(buf, (int)bytes.size(), &w, &h, &comp) != 0);
    if (!known) {
        err = "is not an image this engine can read (PNG, JPEG, WebP, BMP, GIF, TGA, PSD, HDR, PIC or PNM)";
        return false;
    }
    // Widened before multiplying, since 65536x65536 would overflow an int. The limit itself
    // passes: 8192x6144 is exactly 50331648 pixels.
    if ((long long)w * h > kMaxImagePixels) {
        err = "is too large (" + std::to_string(w) + "x" + std::to_string(h) + " pixels)";
        return false;
    }
    return true;
}

bool decode_image(const std::string &bytes, RgbImage &out, std::string &err) {
    int w = 0, h = 0, comp = 0;
    if (!check_image(bytes, w, h, err)) {
        // check_image leaves only a predicate in err; the subject is put in front here.
        err = "the image " + err;
        return false;
    }
    const auto *buf = (const unsigned char *)bytes.data();
    if (is_webp(bytes)) {
        out.w = w;
        out.h = h;
        // check_image has already bounded w * h, so a header's claimed size cannot ask for more
        // than 144 MiB here.
        out.px.resize((size_t)w * h * 3);
        if (!WebPDecodeRGBInto(buf, bytes.size(), out.px.data(), out.px.size(), w * 3)) {
            // Drops the size and the buffer set above, so a failed decode leaves an empty picture.
            out = RgbImage{};
            err = "the image could not be decoded: an animated or damaged WebP file";
            return false;
        }
        return true;
    }
    // The last argument asks for three channels whatever the file holds; comp only receives the
    // file's own count, so the copy below is always w * h * 3 bytes.
    unsigned char *px = stbi_load_from_memory(buf, (int)bytes.size(), &w, &h, &comp, 3);
    if (!px) {
        err = std::string("the image could not be decoded: ") + stbi_failure_reason();
        return false;
    }
    out.w = w;
    out.h = h;
    out.px.assign(px, px + (size_t)w * h * 3);
    stbi_image_free(px);
    return true;
}

RgbImage resize_rgb(const RgbImage &in, int nw, int nh) {
    RgbImage out;
    out.w = nw;
    out.h = nh;
    out.px.resize((size_t)nw * nh * 3);
    // Needs a non-empty input and positive target sizes: the steps divide by nw and nh, and the
    // clamps below need an upper bound of at least 0.
    const double sx = (double)in.w / nw, sy = (double)in.h / nh;
    for (int y = 0; y < nh; y++) {
        const double fy = std::clamp((y + 0.5) * sy - 0.5, 0.0, (double)in.h - 1);
        const int y0 = (int)fy, y1 = std::min(y0 + 1, in.h - 1);
        const double ty = fy - y0;
        for (int x = 0; x < nw; x++) {
            // Maps pixel centres, not corners. From 4 wide to 2, sx is 2 and x = 0 gives 0.5, an
            // even mix of columns 0 and 1. From 2 to 4, x = 0 gives -0.25, clamped to 0.
            const double fx = std::clamp((x + 0.5) * sx - 0.5, 0.0, (double)in.w - 1);
            const int x0 = (int)fx, x1 = std::min(x0 + 1, in.w - 1);
            const double tx = fx - x0;
            for (int c = 0; c < 3; c++) {
                auto px = [&](int xx, int yy) { return (double)in.px[((size_t)yy * in.w + xx) * 3 + c]; };
                const double v = (px(x0, y0) * (1 - tx) + px(x1, y0) * tx) * (1 - ty) +
                                 (px(x0, y1) * (1 - tx) + px(x1, y1) * tx) * ty;
                // The cast truncates, so adding 0.5 rounds to nearest: 99.6 becomes 100. The clamp
                // holds 255.5 at 255.
                out.px[((size_t)y * nw + x) * 3 + c] = (uint8_t)std::clamp(v + 0.5, 0.0, 255.0);
            }
        }
    }
    return out;
}

std::string png_base64(const RgbImage &img) {
    // Filled with 0xff so that every alpha byte is already opaque; the loop writes only the three
    // colour bytes of each pixel.
    std::string rgba((size_t)img.w * img.h * 4, '\xff');
    for (size_t i = 0, n = (size_t)img.w * img.h; i < n; i++)
        for (int c = 0; c < 3; c++) rgba[i * 4 + c] = (char)img.px[i * 3 + c];
    return base64_encode(encode_png(img.w, img.h, rgba));
}
