// The in-memory store of uploaded images and the picture header reader.
#include "server/comfyui_uploads.h"

#include <algorithm>
#include <cstdint>

#include "common/utf8.h"

namespace {

// Keeps uploaded pictures in a bounded in-process store and reads a picture's size from its
// leading bytes. Storing and fetching both pass the caller's name through upload_name, so
// "dir/a.png" and "a.png [input]" reach the same entry. The deque and its running byte total
// change together under one mutex. The size readers decode no pixels: they check the length first,
// then read big-endian numbers at fixed offsets.
uint32_t be16(std::string_view s, size_t at) { return uint32_t((uint8_t)s[at]) << 8 | (uint8_t)s[at + 1]; }
uint32_t be32(std::string_view s, size_t at) { return be16(s, at) << 16 | be16(s, at + 2); }

std::pair<int, int> png_size(std::string_view s) {
    // 24 bytes cover the signature, the first chunk's length and type, and the width and height at
    // offsets 16 and 20.
    if (s.size() < 24 || s.substr(0, 8) != "\x89PNG\r\n\x1a\n" || s.substr(12, 4) != "IHDR") return {0, 0};
    const uint32_t w = be32(s, 16), h = be32(s, 20);
    if (w == 0 || h == 0 || w > 0x7fffffff || h > 0x7fffffff) return {0, 0};
    return {int(w), int(h)};
}

// Walks the marker segments up to the first start-of-frame.
std::pair<int, int> jpeg_size(std::string_view s) {
    if (s.size() < 4 || (uint8_t)s[0] != 0xFF || (uint8_t)s[1] != 0xD8) return {0, 0};
    size_t at = 2;
    while (at + 4 <= s.size()) {
        if ((uint8_t)s[at] != 0xFF) return {0, 0};
        const uint8_t marker = (uint8_t)s[at + 1];
        if (marker == 0xFF) { // fill byte
            // Steps by one byte only, because the next 0xFF may be the one that starts the marker.
            at++;
            continue;
        }
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) { // no length
            at += 2;
            continue;
        }
        if (marker == 0xD9 || marker == 0xDA) return {0, 0}; // end of image, or the scan before any frame
        const size_t len = be16(s, at + 2);
        // The length counts its own two bytes, so a smaller value is malformed.
        if (len < 2) return {0, 0};
        // C4, C8 and CC lie in the frame range but hold no picture size.
        const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
            // After the two marker bytes come length (2), precision (1), height (2) and width (2):
            // 9 bytes in all, 7 of them counted by len.
            if (len < 7 || at + 9 > s.size()) return {0, 0};
            const int h = int(be16(s, at + 5)), w = int(be16(s, at + 7));
            return w > 0 && h > 0 ? std::pair{w, h} : std::pair{0, 0};
        }
        at += 2 + len;
    }
    return {0, 0};
}

// "stem (n).ext" for "stem.ext".
std::string numbered(const std::string &name, int n) {
    const size_t dot = name.rfind('.');
    const std::string suffix = " (" + std::to_string(n) + ")";
    // A leading dot starts no extension: ".png" becomes ".png (1)", while "a.b.png" becomes "a.b
    // (1).png".
    if (dot == std::string::npos || dot == 0) return name + suffix;
    return name.substr(0, dot) + suffix + name.substr(dot);
}

} // namespace

std::string upload_name(const std::string &filename) {
    std::string name = filename;
    for (const char *note : {" [input]", " [output]", " [temp]"})
        if (name.ends_with(note)) name.resize(name.size() - std::string_view(note).size());
    const size_t slash = name.find_last_of("/\\");
    if (slash != std::string::npos) name = name.substr(slash + 1);
    std::string clean;
    for (char c : utf8_drop_invalid(name))
        if ((unsigned char)c >= 0x20 && c != 0x7f) clean += c;
    clean = utf8_prefix(clean, 200);
    if (clean.empty() || clean == "." || clean == "..") return "image.png";
    return clean;
}

std::pair<int, int> picture_size(std::string_view bytes) {
    const auto png = png_size(bytes);
    return png.first ? png : jpeg_size(bytes);
}

std::optional<std::string> UploadStore::put(const std::string &filename, std::string bytes, bool overwrite) {
    // Refused before anything is evicted; otherwise the loop below would empty the store for an
    // image that still does not fit.
    if (bytes.size() > max_bytes_) return std::nullopt;
    const std::string base = upload_name(filename);
    std::lock_guard<std::mutex> lock(mu_);
    auto find = [&](const std::string &n) {
        return std::find_if(images_.begin(), images_.end(), [&](const auto &i) { return i.first == n; });
    };
    std::string name = base;
    if (overwrite) {
        if (auto it = find(name); it != images_.end()) {
            // Taking the old image out first keeps its size out of the limit check and puts the
            // replacement at the newest end.
            bytes_ -= it->second.size();
            images_.erase(it);
        }
    } else {
        // Numbers start from base each time, so a second clash gives "a (2).png" and not "a (1)
        // (1).png".
        for (int n = 1; find(name) != images_.end(); n++) name = numbered(base, n);
    }
    while (!images_.empty() && (images_.size() + 1 > max_images_ || bytes_ + bytes.size() > max_bytes_)) {
        bytes_ -= images_.front().second.size();
        images_.pop_front();
    }
    // The size is read before the move below empties `bytes`.
    bytes_ += bytes.size();
    images_.emplace_back(name, std::move(bytes));
    return name;
}

std::optional<std::string> UploadStore::get(const std::string &name) const {
    const std::string key = upload_name(name);
    std::lock_guard<std::mutex> lock(mu_);
    // The match is returned as a copy made under the lock, so a later eviction cannot touch it.
    for (const auto &[n, b] : images_)
        if (n == key) return b;
    return std::nullopt;
}

size_t UploadStore::count() const {
    std::lock_guard<std::mutex> lock(mu_);
    return images_.size();
}

size_t UploadStore::bytes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return bytes_;
}

UploadStore &comfy_uploads() {
    static UploadStore store(comfy_upload_max_images, comfy_upload_max_bytes);
    return store;
}
