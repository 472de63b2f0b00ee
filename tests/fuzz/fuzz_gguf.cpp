// libFuzzer target: the GGUF dump parser and the structured metadata reader
// over arbitrary file heads (the quick scan has a target of its own).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "modelinfo/gguf_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view head(reinterpret_cast<const char *>(data), size);
    // Both as a whole file and as the head of a longer one, so the size checks
    // pass and the parser reaches the end of the buffer.
    gguf_dump_text(head, size);
    gguf_dump_text(head, (uint64_t)size + 1000);
    gguf_info_from_head(head);
    return 0;
}
