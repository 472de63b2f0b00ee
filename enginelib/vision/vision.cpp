// The vision projector: its load, and images to context pieces (see vision.h).
#include "vision/vision.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/engine_log.h"
#include "common/engine_state.h"
#include "common/image_io.h"
#include "hash/hash.h"
#include "mtmd-helper.h"
#include "mtmd.h"


namespace {

// Never destroyed, like the text model it sits on (see engine_state.h).
mtmd::context_ptr &mctx = *new mtmd::context_ptr;
int max_side = 1024;
std::string last_error; // the library's last error message, for our own

void log_cb(ggml_log_level level, const char *text, void *) {
    if (level == GGML_LOG_LEVEL_ERROR) {
        // "function: error: what\nhint: ..." becomes "what; hint: ..."
        std::string t = text ? text : "";
        const size_t at = t.find("error: ");
        if (at != std::string::npos) t = t.substr(at + 7);
        while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
        for (size_t nl; (nl = t.find('\n')) != std::string::npos;) t.replace(nl, 1, "; ");
        last_error = t;
    }
    if (text) engine_log(LogLevel::llama, "%s", text);
}

// FNV-1a of the image's identity (the library's hash of its bytes).
llama_token placeholder_for(const char *id) {
    uint32_t h = 2166136261u;
    for (const char *p = id ? id : ""; *p; p++) h = (h ^ (uint8_t)*p) * 16777619u;
    return (llama_token)(-2 - (int32_t)(h & 0x3fffffff));
}

// The image resized so that its longest side is `limit`.
mtmd_bitmap *shrink(const mtmd_bitmap *src, int limit) {
    RgbImage in;
    in.w = (int)mtmd_bitmap_get_nx(src);
    in.h = (int)mtmd_bitmap_get_ny(src);
    in.px.assign(mtmd_bitmap_get_data(src), mtmd_bitmap_get_data(src) + (size_t)in.w * in.h * 3);
    const double scale = (double)limit / std::max(in.w, in.h);
    const RgbImage out = resize_rgb(in, std::max(1, (int)(in.w * scale)), std::max(1, (int)(in.h * scale)));
    mtmd_bitmap *b = mtmd_bitmap_init((uint32_t)out.w, (uint32_t)out.h, out.px.data());
    if (b && mtmd_bitmap_get_id(src)) mtmd_bitmap_set_id(b, mtmd_bitmap_get_id(src));
    return b;
}

// One image's bitmap, or null with the reason in `error`.
mtmd::bitmap_ptr read_image(const std::string &b64, int n, std::string &error) {
    const std::string which = "image " + std::to_string(n + 1);
    std::string bytes;
    if (!image_bytes_from_base64(b64, bytes, error)) {
        error = which + " is not base64 text";
        return nullptr;
    }
    int w = 0, h = 0;
    std::string why;
    if (!check_image(bytes, w, h, why)) {
        error = which + " " + why;
        return nullptr;
    }
    const auto *buf = (const unsigned char *)bytes.data();
    last_error.clear();
    mtmd::bitmap_ptr bmp;
    if (is_webp(bytes)) {
        // The library's reader has no WebP: ours decodes it, and the bitmap
        // is named by the hash of its bytes as the library names the others.
        RgbImage rgb;
        std::string why;
        if (decode_image(bytes, rgb, why)) bmp.reset(mtmd_bitmap_init((uint32_t)rgb.w, (uint32_t)rgb.h, rgb.px.data()));
        else last_error = why.substr(why.rfind(": ") + 2);
        if (bmp) mtmd_bitmap_set_id(bmp.get(), hash_sha256_hex(bytes.data(), bytes.size()).c_str());
    } else {
        bmp.reset(mtmd_helper_bitmap_init_from_buf(mctx.get(), buf, bytes.size(), false, mtmd_helper_init_opt_default())
                      .bitmap);
    }
    if (!bmp || mtmd_bitmap_is_audio(bmp.get())) {
        error = which + " could not be decoded" + (last_error.empty() ? "" : ": " + last_error);
        return nullptr;
    }
    const int longest = (int)std::max(mtmd_bitmap_get_nx(bmp.get()), mtmd_bitmap_get_ny(bmp.get()));
    if (longest > max_side) {
        mtmd::bitmap_ptr small(shrink(bmp.get(), max_side));
        if (!small) {
            error = which + " could not be resized";
            return nullptr;
        }
        return small;
    }
    return bmp;
}

} // namespace

bool load_projector(const char *path, int side, int threads) {
    free_projector();
    mtmd_helper_log_set(log_cb, nullptr);
    max_side = std::clamp(side, 64, 8192);
    mtmd_context_params p = mtmd_context_params_default();
    p.n_threads = threads > 0 ? threads : 4;
    p.print_timings = false;
    p.warmup = false;
    last_error.clear();
    mctx.reset(mtmd_init_from_file(path, engine.model.get(), p));
    if (!mctx) {
        engine_log(LogLevel::notice, "Error: the vision projector %s could not be loaded%s%s\n", path,
                   last_error.empty() ? "" : ": ", last_error.c_str());
        return false;
    }
    const char *why = nullptr;
    if (!mtmd_support_vision(mctx.get())) why = "it has no vision encoder";
    if (why) {
        engine_log(LogLevel::notice, "Error: the vision projector %s cannot be used: %s.\n", path, why);
        free_projector();
        return false;
    }
    engine_log(LogLevel::info, "Loaded vision projector %s (images up to %d px).\n", path, max_side);
    return true;
}

void free_projector() {
    mctx.reset();
}

bool projector_loaded() { return mctx != nullptr; }

bool vision_prompt(const std::vector<std::string> &images_b64, VisionPrompt &out, std::string &error) {
    out = VisionPrompt{};
    for (size_t n = 0; n < images_b64.size(); n++) {
        mtmd::bitmap_ptr bmp = read_image(images_b64[n], (int)n, error);
        if (!bmp) return false;
        mtmd::input_chunks_ptr chunks(mtmd_input_chunks_init());
        const char *marker = mtmd_default_marker();
        mtmd_input_text text{marker, strlen(marker), false, true};
        const mtmd_bitmap *list[1] = {bmp.get()};
        last_error.clear();
        if (mtmd_tokenize(mctx.get(), chunks.get(), &text, list, 1) != 0) {
            error = "image " + std::to_string(n + 1) + " could not be prepared for the projector" +
                    (last_error.empty() ? "" : ": " + last_error);
            return false;
        }
        for (size_t i = 0; i < mtmd_input_chunks_size(chunks.get()); i++) {
            const mtmd_input_chunk *c = mtmd_input_chunks_get(chunks.get(), i);
            if (mtmd_input_chunk_get_type(c) == MTMD_INPUT_CHUNK_TYPE_TEXT) {
                size_t nt = 0;
                const llama_token *t = mtmd_input_chunk_get_tokens_text(c, &nt);
                out.tokens.insert(out.tokens.end(), t, t + nt);
                continue;
            }
            const size_t len = mtmd_input_chunk_get_n_tokens(c);
            std::shared_ptr<mtmd_input_chunk> copy(mtmd_input_chunk_copy(c), mtmd::mtmd_input_chunk_deleter{});
            out.images.push_back({out.tokens.size(), len, copy});
            out.tokens.insert(out.tokens.end(), len, placeholder_for(mtmd_input_chunk_get_id(c)));
        }
    }
    return true;
}

int eval_image(const VisionPrompt::Span &span, llama_pos pos, bool logits_last, llama_pos &next) {
    next = pos;
    last_error.clear();
    const int rc = mtmd_helper_eval_chunk_single(mctx.get(), engine.ctx.get(), span.chunk.get(), pos, 0,
                                                 engine.n_batch, logits_last, &next);
    if (rc != 0 && !last_error.empty()) engine_log(LogLevel::notice, "\nError: %s\n", last_error.c_str());
    return rc;
}
