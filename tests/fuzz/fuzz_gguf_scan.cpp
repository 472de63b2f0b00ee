// libFuzzer target: the GGUF quick scan over arbitrary windows, and the layer
// fitting that works from what it finds. Input: two bytes that pick the context
// size and batch size, then the window.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "modelinfo/fitting.h"
#include "modelinfo/gguf_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    std::string_view window(reinterpret_cast<const char *>(data) + 2, size - 2);
    GgufScan scan = scan_gguf_window(window);
    // Each number is absent (0) or within the range the scan accepts.
    if (scan[0] < 0 || scan[0] > 512 || scan[1] < 0 || scan[1] > 8192 || scan[2] < 0 || scan[2] > 8192) abort();

    ModelFileMeta meta;
    meta.scan = scan;
    meta.text_size = 4000000000ull;
    meta.mmproj_size = 600000000ull;
    const int ctx = 256 << (data[0] % 10), bbs = 16 << (data[1] % 8);
    int layers = fit_gpu_layers(meta, 8.0 * 1024 * 1024 * 1024, 1.0 * 1024 * 1024 * 1024, ctx, data[1] & 0x80, bbs);
    if (layers < 0) abort();
    return 0;
}
