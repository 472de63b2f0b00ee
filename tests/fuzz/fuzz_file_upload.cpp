// libFuzzer target: the multipart reader of the transcription routes. The
// first line of the input is the Content-Type header, the rest the body.
// Whatever it finds must be well-formed: the file a WAV data URL whose base64
// decodes to bytes of the body, the fields valid UTF-8 without surrounding
// white space.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/base64.h"
#include "common/console.h"
#include "common/utf8.h"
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
    return 0;
}
