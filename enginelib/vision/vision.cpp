// The vision projector: its load, and images and audio to context pieces (see vision.h).
#include "vision/vision.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/audio_file.h"
#include "common/engine_log.h"
#include "common/engine_state.h"
#include "common/image_io.h"
#include "engine/records.h"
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

// Longest audio clip taken: the library encodes it in windows of the
// projector's length (30 seconds for Whisper-style encoders).
constexpr double kMaxAudioSeconds = 10 * 60;

// What a request's media entry turned out to be.
enum class Media { failed, skipped, read };

// One entry's bitmap: an image (a picture file) or audio (a sound file the
// transcription engine's reader reads, at the projector's sample rate),
// whichever the bytes are. `which` names the entry in messages ("image 2",
// "audio 1"). failed: the reason is in `error`; skipped: the projector does
// not take that kind, and a note says so.
Media read_media(const std::string &b64, const std::string &which, mtmd::bitmap_ptr &bmp, std::string &error) {
    std::string bytes;
    if (!image_bytes_from_base64(b64, bytes, error)) {
        error = which + " is not base64 text";
        return Media::failed;
    }
    int w = 0, h = 0;
    std::string why;
    if (!check_image(bytes, w, h, why)) {
        if (why.rfind("is not an image", 0) != 0) {
            error = which + " " + why; // an image, too large to take
            return Media::failed;
        }
        // Not a picture: audio, when the bytes read as sound.
        const bool takes_audio = mtmd_support_audio(mctx.get());
        const int rate = takes_audio ? mtmd_get_audio_sample_rate(mctx.get()) : 16000;
        DecodedAudio audio = decode_audio_file(bytes, rate, kMaxAudioSeconds);
        if (audio.error.rfind("the audio is not in a format", 0) == 0) {
            error = which + " " + why + " nor audio (WAV, MP3 or FLAC)";
            return Media::failed;
        }
        if (!audio.error.empty()) {
            error = which + " could not be decoded: " + audio.error;
            return Media::failed;
        }
        if (!takes_audio) {
            engine_log(LogLevel::notice, "\nNote: %s is audio, which the projector does not take; it is left out.\n",
                       which.c_str());
            return Media::skipped;
        }
        bmp.reset(mtmd_bitmap_init_from_audio(audio.samples.size(), audio.samples.data()));
        // Named by the hash of the file's bytes, as pictures are.
        if (bmp) mtmd_bitmap_set_id(bmp.get(), hash_sha256_hex(bytes.data(), bytes.size()).c_str());
        if (!bmp) error = which + " could not be decoded";
        return bmp ? Media::read : Media::failed;
    }
    if (!mtmd_support_vision(mctx.get())) {
        engine_log(LogLevel::notice, "\nNote: %s is a picture, which the projector does not take; it is left out.\n",
                   which.c_str());
        return Media::skipped;
    }
    const auto *buf = (const unsigned char *)bytes.data();
    last_error.clear();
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
        bmp.reset();
        error = which + " could not be decoded" + (last_error.empty() ? "" : ": " + last_error);
        return Media::failed;
    }
    const int longest = (int)std::max(mtmd_bitmap_get_nx(bmp.get()), mtmd_bitmap_get_ny(bmp.get()));
    if (longest > max_side) {
        mtmd::bitmap_ptr small(shrink(bmp.get(), max_side));
        if (!small) {
            error = which + " could not be resized";
            return Media::failed;
        }
        bmp = std::move(small);
    }
    return Media::read;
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
    if (!mtmd_support_vision(mctx.get()) && !mtmd_support_audio(mctx.get())) {
        engine_log(LogLevel::notice, "Error: the vision projector %s cannot be used: it has no vision or audio encoder.\n",
                   path);
        free_projector();
        return false;
    }
    if (mtmd_support_vision(mctx.get()))
        engine_log(LogLevel::info, "Loaded vision projector %s (images up to %d px).\n", path, max_side);
    if (mtmd_support_audio(mctx.get()))
        engine_log(LogLevel::info, "The projector %s takes audio (read at %d Hz).\n", path,
                   mtmd_get_audio_sample_rate(mctx.get()));
    return true;
}

void free_projector() {
    mctx.reset();
}

bool projector_loaded() { return mctx != nullptr; }

int projector_media() {
    if (!mctx) return 0;
    return (mtmd_support_vision(mctx.get()) ? OBX_MEDIA_IMAGES : 0) | (mtmd_support_audio(mctx.get()) ? OBX_MEDIA_AUDIO : 0);
}

bool vision_prompt(const std::vector<std::string> &media_b64, VisionPrompt &out, std::string &error) {
    out = VisionPrompt{};
    int images = 0, sounds = 0;
    for (const std::string &entry : media_b64) {
        // Named by what the sender says it is: entries sent as audio are
        // counted apart from the others.
        const bool said_audio = entry.rfind(OBX_AUDIO_MEDIA_PREFIX, 0) == 0;
        const std::string which = said_audio ? "audio " + std::to_string(++sounds) : "image " + std::to_string(++images);
        mtmd::bitmap_ptr bmp;
        const Media got = read_media(entry, which, bmp, error);
        if (got == Media::failed) return false;
        if (got == Media::skipped) continue;
        mtmd::input_chunks_ptr chunks(mtmd_input_chunks_init());
        const char *marker = mtmd_default_marker();
        mtmd_input_text text{marker, strlen(marker), false, true};
        const mtmd_bitmap *list[1] = {bmp.get()};
        last_error.clear();
        if (mtmd_tokenize(mctx.get(), chunks.get(), &text, list, 1) != 0) {
            error = which + " could not be prepared for the projector" +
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

int eval_image(const VisionPrompt::Span &span, llama_seq_id seq, llama_pos pos, bool logits_last, llama_pos &next) {
    next = pos;
    last_error.clear();
    const int rc = mtmd_helper_eval_chunk_single(mctx.get(), engine.ctx.get(), span.chunk.get(), pos, seq,
                                                 engine.n_batch, logits_last, &next);
    if (rc != 0 && !last_error.empty()) engine_log(LogLevel::notice, "\nError: %s\n", last_error.c_str());
    return rc;
}
