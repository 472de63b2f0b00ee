// The images ComfyUI clients upload for their LoadImage nodes: kept in memory
// only (nothing is written to or read from disk), by name, the oldest dropped
// when a count or a byte limit would be passed. Also the size of a picture,
// read from its header.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

constexpr size_t comfy_upload_max_images = 32;
constexpr size_t comfy_upload_max_bytes = 64u << 20;

class UploadStore {
  public:
    UploadStore(size_t max_images, size_t max_bytes) : max_images_(max_images), max_bytes_(max_bytes) {}

    // Keeps an image under the name `upload_name` makes of `filename`. An image
    // of that name is replaced when `overwrite` is set; otherwise the new one is
    // named "stem (1).ext", "stem (2).ext", ... The name it was kept under, or
    // nothing when the image alone is over the byte limit.
    std::optional<std::string> put(const std::string &filename, std::string bytes, bool overwrite);
    // The bytes of an image by the name a LoadImage node gives ("name.png",
    // "folder/name.png" or "name.png [input]"); nothing when none is kept.
    std::optional<std::string> get(const std::string &name) const;

    size_t count() const;
    size_t bytes() const;

  private:
    const size_t max_images_, max_bytes_;
    mutable std::mutex mu_;
    std::deque<std::pair<std::string, std::string>> images_; // oldest first
    size_t bytes_ = 0;
};

// The uploads of this process.
UploadStore &comfy_uploads();

// The name an upload is kept under: the last path component, without a
// trailing " [input]" style annotation, control characters dropped, at most
// 200 characters; "image.png" when nothing is left.
std::string upload_name(const std::string &filename);

// Width and height of a PNG or JPEG from its header; {0, 0} for anything else.
std::pair<int, int> picture_size(std::string_view bytes);
