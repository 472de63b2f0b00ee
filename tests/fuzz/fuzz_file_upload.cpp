// libFuzzer target: the multipart readers of the upload routes and the
// picture header reader. The first line of the input is the Content-Type
// header, the rest the body. Whatever they find must be well-formed: the
// transcription file a WAV data URL whose base64 decodes to bytes of the
// body, its fields valid UTF-8 without surrounding white space; an uploaded
// image bytes of the body, kept under a clean name; a picture size both
// sides or none.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/base64.h"
#include "common/console.h"
#include "common/utf8.h"
#include "server/comfyui_uploads.h"
#include "server/file_upload.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view in(reinterpret_cast<const char *>(data), size);
    const size_t nl = in.find('\n');
    const std::string content_type(in.substr(0, nl == std::string_view::npos ? in.size() : nl));
    const std::string_view body = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
    const json r = extract_transcribe_from_file_upload(body, content_type);
    if (!r.is_object() || r.size() != 4) __builtin_trap();
    if (!r["file"].is_null()) {
        const std::string f = r["file"].get<std::string>();
        const std::string prefix = "data:audio/wav;base64,";
        if (!f.starts_with(prefix)) __builtin_trap();
        const auto bytes = base64_decode(std::string_view(f).substr(prefix.size()));
        if (!bytes || (!bytes->empty() && body.find(*bytes) == std::string_view::npos)) __builtin_trap();
    }
    for (const char *k : {"prompt", "language", "response_format"}) {
        if (r[k].is_null()) continue;
        const std::string v = r[k].get<std::string>();
        if (utf8_drop_invalid(v) != v || str_strip(v) != v) __builtin_trap();
    }
    (void)r.dump(); // must serialise

    auto check_size = [](std::string_view bytes) {
        const auto [w, h] = picture_size(bytes);
        if (w < 0 || h < 0 || (w == 0) != (h == 0)) __builtin_trap();
    };
    check_size(body);
    if (const auto image = read_image_upload(body, content_type)) {
        if (!image->bytes.empty() && body.find(image->bytes) == std::string_view::npos) __builtin_trap();
        const std::string name = upload_name(image->filename);
        if (name.empty() || utf8_drop_invalid(name) != name || name.find('/') != std::string::npos ||
            name.find('\\') != std::string::npos)
            __builtin_trap();
        for (char c : name)
            if ((unsigned char)c < 0x20) __builtin_trap();
        check_size(image->bytes);
    }
    return 0;
}
