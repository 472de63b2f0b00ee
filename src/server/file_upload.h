// The multipart form readers of the upload routes: the parts of a
// multipart/form-data body, the transcription routes' audio file with its
// "prompt", "language" and "response_format" fields, and the ComfyUI image
// upload.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

// Calls `part` with the header text and the value of each part of a body, in
// order: the body is cut at every occurrence of the boundary, the header runs
// to the first blank line (CR LF CR LF) and the value from there to the part's
// last CR LF; a piece without a blank line is no part. `content_type` is the
// request's Content-Type header: its boundary is the text after the first "="
// up to the next "=" (or the end), quotes included. Throws std::runtime_error
// when it names none.
void for_each_form_part(std::string_view body, const std::string &content_type,
                        const std::function<void(std::string_view head, std::string_view value)> &part);

// {"file": "data:audio/wav;base64,..." or null, "prompt": text or null,
// "language": text or null, "response_format": text or null}.
// `content_type` is the request's Content-Type header ("" when absent); it
// names the boundary. Never throws: a body it cannot read gives what was
// found before the fault, and a console line.
json extract_transcribe_from_file_upload(std::string_view body, const std::string &content_type);

// A ComfyUI image upload: the part named "image" (its file name and bytes)
// and the "overwrite" field ("true" replaces an image of the same name).
struct ImageUpload {
    std::string filename;
    std::string bytes;
    bool overwrite = false;
};
// The upload in a form body; nothing when it holds no image part or cannot be
// read. Only the first image part counts.
std::optional<ImageUpload> read_image_upload(std::string_view body, const std::string &content_type);
