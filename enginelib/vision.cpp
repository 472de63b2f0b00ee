/*
 * Turns base64 images into token ids and embedding chunks for the text model, through one shared
 * projector context. load_projector must succeed before vision_prompt or eval_image runs.
 * vision_prompt passes each image through read_image, which checks, decodes and if needed shrinks
 * it, then has the library split it into text and image chunks; the image chunks are kept in spans
 * that eval_image later feeds to engine.ctx. The library reports its errors through log_cb, so
 * last_error is cleared before a library call and read after it fails.
 */
#include "vision.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

#include "common/base64.h"
#include "engine_log.h"
#include "engine_state.h"
#include "mtmd-helper.h"
#include "mtmd.h"

// The pinned library's image reader (stb_image, compiled into mtmd): only its
// header check, to refuse an image whose pixels would not fit in memory
// before anything is decoded.
extern "C" int stbi_info_from_memory(const unsigned char *buffer, int len, int *x, int *y, int *comp);

namespace {

mtmd_context *mctx = nullptr;
int max_side = 1024;
std::string last_error; // the library's last error message, for our own

// Largest decoded image taken: 48 megapixels (about 150 MB of RGB).
constexpr long long kMaxPixels = 48LL << 20;

// Keeps the latest error in tidied form for our own messages; text of every level still goes to
// the engine log unchanged.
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
    // The mask leaves 30 bits, so the id lies between -2 and -1073741825: negative, which marks it
    // as an image, and never -1, llama.cpp's null token.
    return (llama_token)(-2 - (int32_t)(h & 0x3fffffff));
}

// Bilinear RGB resize so that the longest side is `limit`.
mtmd_bitmap *shrink(const mtmd_bitmap *src, int limit) {
    const int w = (int)mtmd_bitmap_get_nx(src), h = (int)mtmd_bitmap_get_ny(src);
    const double scale = (double)limit / std::max(w, h);
    // 4096x2048 with limit 1024 gives scale 0.25 and 1024x512. A very thin image, 4096x2, would
    // get height 0, hence the minimum of 1.
    const int nw = std::max(1, (int)(w * scale)), nh = std::max(1, (int)(h * scale));
    const unsigned char *in = mtmd_bitmap_get_data(src);
    std::vector<unsigned char> out((size_t)nw * nh * 3);
    for (int y = 0; y < nh; y++) {
        // Maps the centre of an output row to the source: at scale 0.25 row 0 falls on 1.5, an
        // even blend of rows 1 and 2. The clamp matters when the height was raised to 1: with h =
        // 2 the same 1.5 becomes 1, the last row.
        const double fy = std::clamp((y + 0.5) / scale - 0.5, 0.0, (double)h - 1);
        const int y0 = (int)fy, y1 = std::min(y0 + 1, h - 1);
        const double ty = fy - y0;
        for (int x = 0; x < nw; x++) {
            const double fx = std::clamp((x + 0.5) / scale - 0.5, 0.0, (double)w - 1);
            const int x0 = (int)fx, x1 = std::min(x0 + 1, w - 1);
            const double tx = fx - x0;
            for (int c = 0; c < 3; c++) {
                auto px = [&](int xx, int yy) { return (double)in[((size_t)yy * w + xx) * 3 + c]; };
                const double v = (px(x0, y0) * (1 - tx) + px(x1, y0) * tx) * (1 - ty) +
                                 (px(x0, y1) * (1 - tx) + px(x1, y1) * tx) * ty;
                // Adding 0.5 makes the truncating cast round to the nearest value.
                out[((size_t)y * nw + x) * 3 + c] = (unsigned char)std::clamp(v + 0.5, 0.0, 255.0);
            }
        }
    }
    mtmd_bitmap *b = mtmd_bitmap_init((uint32_t)nw, (uint32_t)nh, out.data());
    // The resized bitmap keeps the source's id, so it still stands for the original bytes when
    // placeholder_for hashes it.
    if (b && mtmd_bitmap_get_id(src)) mtmd_bitmap_set_id(b, mtmd_bitmap_get_id(src));
    return b;
}

// These deleters let the early returns below release the library's handles.
struct BitmapFree {
    void operator()(mtmd_bitmap *b) const { mtmd_bitmap_free(b); }
};
struct ChunksFree {
    void operator()(mtmd_input_chunks *c) const { mtmd_input_chunks_free(c); }
};
using BitmapPtr = std::unique_ptr<mtmd_bitmap, BitmapFree>;

// One image's bitmap, or null with the reason in `error`.
BitmapPtr read_image(const std::string &b64, int n, std::string &error) {
    std::string_view text = b64;
    if (text.rfind("data:", 0) == 0) {
        const size_t comma = text.find(',');
        // A "data:" prefix without a comma leaves an empty text, which the check for empty bytes
        // below turns into an error.
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    }
    const std::optional<std::string> bytes = base64_decode(text);
    const std::string which = "image " + std::to_string(n + 1);
    if (!bytes || bytes->empty()) {
        error = which + " is not base64 text";
        return nullptr;
    }
    const auto *buf = (const unsigned char *)bytes->data();
    int w = 0, h = 0, comp = 0;
    // The header reader takes an int length, so the size is tested before the cast.
    if (bytes->size() > (size_t)INT32_MAX || !stbi_info_from_memory(buf, (int)bytes->size(), &w, &h, &comp)) {
        error = which + " is not an image this engine can read (PNG, JPEG, BMP, GIF, TGA, PSD, HDR, PIC or PNM)";
        return nullptr;
    }
    // Multiplied as long long because two int sides can overflow. 8192x6144 is exactly the limit
    // of 50331648 and still passes.
    if ((long long)w * h > kMaxPixels) {
        error = which + " is too large (" + std::to_string(w) + "x" + std::to_string(h) + " pixels)";
        return nullptr;
    }
    // Otherwise the message of an earlier failure could be appended to this image's error.
    last_error.clear();
    BitmapPtr bmp(mtmd_helper_bitmap_init_from_buf(mctx, buf, bytes->size(), false, mtmd_helper_init_opt_default()).bitmap);
    if (!bmp || mtmd_bitmap_is_audio(bmp.get())) {
        error = which + " could not be decoded" + (last_error.empty() ? "" : ": " + last_error);
        return nullptr;
    }
    const int longest = (int)std::max(mtmd_bitmap_get_nx(bmp.get()), mtmd_bitmap_get_ny(bmp.get()));
    // The pixel limit bounds the memory for decoding; this one bounds what the projector sees.
    // Images within max_side pass at their own size.
    if (longest > max_side) {
        BitmapPtr small(shrink(bmp.get(), max_side));
        if (!small) {
            error = which + " could not be resized";
            return nullptr;
        }
        return small;
    }
    return bmp;
}

} // namespace

// Frees the old projector first, so after a failed load none is loaded. The text model must
// already be in engine.model, and the log callback is set before the load so that its errors are
// caught.
bool load_projector(const char *path, int side, int threads) {
    free_projector();
    mtmd_helper_log_set(log_cb, nullptr);
    max_side = std::clamp(side, 64, 8192);
    mtmd_context_params p = mtmd_context_params_default();
    p.n_threads = threads > 0 ? threads : 4;
    p.print_timings = false;
    p.warmup = false;
    last_error.clear();
    mctx = mtmd_init_from_file(path, engine.model, p);
    if (!mctx) {
        engine_log(LogLevel::notice, "Error: the vision projector %s could not be loaded%s%s\n", path,
                   last_error.empty() ? "" : ": ", last_error.c_str());
        return false;
    }
    // A projector can load and still not fit: eval_image drops the next position the library
    // returns, while M-RoPE images may take fewer positions than tokens. A refused projector is
    // unloaded again.
    const char *why = nullptr;
    if (!mtmd_support_vision(mctx)) why = "it has no vision encoder";
    else if (mtmd_decode_use_mrope(mctx)) why = "its image positions (M-RoPE) are not supported by this engine";
    if (why) {
        engine_log(LogLevel::notice, "Error: the vision projector %s cannot be used: %s.\n", path, why);
        free_projector();
        return false;
    }
    engine_log(LogLevel::info, "Loaded vision projector %s (images up to %d px).\n", path, max_side);
    return true;
}

void free_projector() {
    if (mctx) mtmd_free(mctx);
    // Nulled so that a second call does nothing and projector_loaded turns false.
    mctx = nullptr;
}

bool projector_loaded() { return mctx != nullptr; }

// On failure `out` may hold the pieces of earlier images, so it counts only when this returns
// true.
bool vision_prompt(const std::vector<std::string> &images_b64, VisionPrompt &out, std::string &error) {
    out = VisionPrompt{};
    for (size_t n = 0; n < images_b64.size(); n++) {
        BitmapPtr bmp = read_image(images_b64[n], (int)n, error);
        if (!bmp) return false;
        std::unique_ptr<mtmd_input_chunks, ChunksFree> chunks(mtmd_input_chunks_init());
        const char *marker = mtmd_default_marker();
        // The prompt is the marker alone, one for the single bitmap in the list. The flags add no
        // begin-of-text token, as this piece sits inside a larger prompt, but do parse special
        // tokens.
        mtmd_input_text text{marker, strlen(marker), false, true};
        const mtmd_bitmap *list[1] = {bmp.get()};
        last_error.clear();
        if (mtmd_tokenize(mctx, chunks.get(), &text, list, 1) != 0) {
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
            // The chunk list is freed at the end of this pass, so the span needs a copy of its
            // own, freed with its last owner.
            std::shared_ptr<void> copy(mtmd_input_chunk_copy(c), [](void *p) { mtmd_input_chunk_free((mtmd_input_chunk *)p); });
            // The span is recorded before its placeholders are added, so that `start` is their
            // first index: after 1 text token, a 256-token image has start 1 and fills tokens 1 to
            // 256.
            out.images.push_back({out.tokens.size(), len, copy});
            out.tokens.insert(out.tokens.end(), len, placeholder_for(mtmd_input_chunk_get_id(c)));
        }
    }
    return true;
}

// Runs the span through the projector and the text model in sequence 0, in batches of
// engine.n_batch. Returns the library's code, 0 on success.
int eval_image(const VisionPrompt::Span &span, int pos, bool logits_last) {
    llama_pos next = 0;
    last_error.clear();
    const int rc = mtmd_helper_eval_chunk_single(mctx, engine.ctx, (const mtmd_input_chunk *)span.chunk.get(), pos, 0,
                                                 engine.n_batch, logits_last, &next);
    if (rc != 0 && !last_error.empty()) engine_log(LogLevel::notice, "\nError: %s\n", last_error.c_str());
    return rc;
}
