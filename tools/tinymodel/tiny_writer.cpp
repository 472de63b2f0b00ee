// Writing tiny image checkpoints as safetensors or GGUF (see tiny_writer.h).
#include "tiny_writer.h"

#include <cstdio>
#include <list>

#include "gguf.h"
#include "image/sd_gguf_names.h"

// The file is an 8-byte header length, the JSON header, then each tensor's bytes in list order.
// Names go into the JSON unescaped, so they must hold no quotes or backslashes.
bool write_safetensors(const char *path, const std::vector<Tensor> &ts) {
    std::string json = "{\"__metadata__\":{\"format\":\"pt\"}";
    uint64_t at = 0;
    for (const auto &t : ts) {
        json += ",\"" + t.name + "\":{\"dtype\":\"" + t.dtype + "\",\"shape\":[";
        for (size_t i = 0; i < t.shape.size(); i++) {
            if (i) json += ',';
            json += std::to_string(t.shape[i]);
        }
        // Offsets count from the end of the header, with the end exclusive: tensors of 16 and 8
        // bytes get [0,16] and [16,24].
        json += "],\"data_offsets\":[" + std::to_string(at) + "," + std::to_string(at + t.bytes.size()) + "]}";
        at += t.bytes.size();
    }
    json += "}";
    while (json.size() % 8) json += ' ';
    FILE *f = fopen(path, "wb");
    if (!f) return false;
    uint8_t len[8];
    // Least significant byte first whatever the host's byte order; the length includes the padding
    // spaces.
    for (int i = 0; i < 8; i++) len[i] = (uint8_t)((uint64_t)json.size() >> (8 * i));
    bool ok = fwrite(len, 1, 8, f) == 8 && fwrite(json.data(), 1, json.size(), f) == json.size();
    for (const auto &t : ts) ok = ok && fwrite(t.bytes.data(), 1, t.bytes.size(), f) == t.bytes.size();
    // Closing comes first so that the file is closed even after a failed write, and an error while
    // flushing still counts.
    return fclose(f) == 0 && ok;
}

bool write_gguf(const char *path, const std::vector<Tensor> &ts, const std::vector<std::string> &merges,
                ggml_type matrices) {
    gguf_context *g = gguf_init_empty();
    gguf_set_val_str(g, "general.architecture", "stable-diffusion");
    gguf_set_val_str(g, "general.name", "obx tiny sd");
    std::vector<const char *> m;
    for (const auto &s : merges) m.push_back(s.c_str());
    gguf_set_arr_str(g, "tokenizer.ggml.merges", m.data(), m.size());
    // Room for two tensor headers per entry, as a quantized matrix creates a second one. The
    // context allocates no data; the pointers are set by hand below.
    ggml_init_params ip = {(2 * ts.size() + 1) * ggml_tensor_overhead(), nullptr, true};
    ggml_context *ctx = ggml_init(ip);
    std::list<std::vector<uint8_t>> quantized; // alive until the file is written
    for (const auto &t : ts) {
        if (t.dtype == "I64") continue; // converters drop the id list
        ggml_type type = t.dtype == "F32" ? GGML_TYPE_F32 : t.dtype == "F16" ? GGML_TYPE_F16 : GGML_TYPE_BF16;
        int64_t ne[4] = {1, 1, 1, 1};
        const int n = (int)t.shape.size();
        // ggml lists the innermost dimension first, so shape {64, 32} becomes ne {32, 64}.
        for (int i = 0; i < n; i++) ne[i] = t.shape[n - 1 - i];
        const std::string name = sd_gguf_name(t.name);
        if (name.size() >= GGML_MAX_NAME) {
            fprintf(stderr, "tensor name too long for GGUF: %s\n", name.c_str());
            return false;
        }
        ggml_tensor *gt = ggml_new_tensor(ctx, type, n, ne);
        ggml_set_name(gt, name.c_str());
        // Borrowed, not copied: ts must stay unchanged until the file is written.
        gt->data = (void *)t.bytes.data();
        // With q8_0's blocks of 32, rows of 64 are quantized (68 bytes each) while rows of 48 stay
        // f16.
        if (matrices != GGML_TYPE_COUNT && type == GGML_TYPE_F16 && n == 2 && ne[0] % ggml_blck_size(matrices) == 0) {
            std::vector<float> f(ne[0] * ne[1]);
            ggml_fp16_to_fp32_row((const ggml_fp16_t *)t.bytes.data(), f.data(), (int64_t)f.size());
            quantized.emplace_back(ggml_row_size(matrices, ne[0]) * ne[1]);
            ggml_quantize_chunk(matrices, f.data(), quantized.back().data(), 0, ne[1], ne[0], nullptr);
            // Replaces the f16 tensor, which stays in the context but is never added to the file.
            gt = ggml_new_tensor(ctx, matrices, n, ne);
            ggml_set_name(gt, name.c_str());
            gt->data = quantized.back().data();
        }
        gguf_add_tensor(g, gt);
    }
    const bool ok = gguf_write_to_file(g, path, false);
    gguf_free(g);
    ggml_free(ctx);
    return ok;
}

// write_safetensors as an exit status, saying what failed.
int write_safetensors_file(const char *path, const std::vector<Tensor> &ts) {
    if (write_safetensors(path, ts)) return 0;
    fprintf(stderr, "cannot write %s\n", path);
    return 1;
}
