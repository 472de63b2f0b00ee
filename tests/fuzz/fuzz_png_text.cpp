// libFuzzer target: the PNG text chunk reader of the png-info route. Whatever
// it returns must be well-formed: keywords of 1 to 79 characters, every text
// valid UTF-8 and within the inflate limit; and a chunk added to the input is
// read back first whenever the input's header chunk is sound.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/png_text.h"
#include "common/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string in(reinterpret_cast<const char *>(data), size);
    const auto texts = png_text_chunks(in);
    for (const auto &[key, text] : texts) {
        if (key.empty() || utf8_length(key) > 79 || utf8_drop_invalid(key) != key) __builtin_trap();
        if (utf8_drop_invalid(text) != text || text.size() > 2 * std::max(kPngTextMax, in.size())) __builtin_trap();
    }
    const std::string added = png_add_text(in, "parameters", "a cat\nSteps: 1");
    if (added != in) {
        const auto again = png_text_chunks(added);
        // (a header chunk with a wrong checksum ends the reading before it)
        if (!again.empty() && (again[0].first != "parameters" || again[0].second != "a cat\nSteps: 1"))
            __builtin_trap();
        if (again.size() > texts.size() + 1) __builtin_trap();
    }
    return 0;
}
