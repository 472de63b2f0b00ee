// The text encoders of SD 3.x and Flux from their files or the checkpoint
// (see encoder_files.h).
#include "image/encoder_files.h"

namespace {

// Finds each text encoder's weights in its own file or in the checkpoint and loads them, turning
// failures into messages that name the encoder or the file read. Both loaders go through
// open_source, which picks the Checkpoint to read, then probe it for known tensor names and load
// from it. A file that was given takes the place of the checkpoint: if it cannot be opened or
// lacks the encoder, the load fails rather than falling back. The opened file is handed to the
// caller, who owns it.
const char *display_name(TextEncoderKind kind) {
    switch (kind) {
    case TextEncoderKind::clip_l: return "CLIP-L";
    case TextEncoderKind::clip_g: return "CLIP-G";
    case TextEncoderKind::t5xxl: return "T5-XXL";
    }
    return "";
}

// Where the checkpoint keeps each encoder.
const char *checkpoint_names(TextEncoderKind kind) {
    switch (kind) {
    case TextEncoderKind::clip_l: return "text_encoders.clip_l.*";
    case TextEncoderKind::clip_g: return "text_encoders.clip_g.*";
    case TextEncoderKind::t5xxl: return "text_encoders.t5xxl.*";
    }
    return "";
}

// Opens the setting's file when one was given; `where` is that file or the checkpoint.
bool open_source(TextEncoderKind kind, const Checkpoint &ck, const std::string &file, EncoderFile &opened,
                 const Checkpoint *&where, std::string &err) {
    // Drops a file left from an earlier load, so a null file means the checkpoint was used.
    opened.file.reset();
    where = &ck;
    if (file.empty()) return true;
    std::string e;
    if (!(opened.file = Checkpoint::open(file, e))) {
        // The setting is named beside the encoder so that the user can tell which of several files
        // failed.
        err = std::string(display_name(kind)) + " file (" + encoder_setting(kind) + "): " + e;
        return false;
    }
    where = opened.file.get();
    return true;
}

std::string not_found(TextEncoderKind kind, const Checkpoint &ck, const std::string &file, const char *looked_for) {
    const std::string name = display_name(kind), setting = encoder_setting(kind);
    // With a file given, only that file was searched, so the message leaves the checkpoint out.
    if (!file.empty())
        return name + " file (" + setting + "): " + file + " holds no " + name + " text encoder (" + looked_for + ")";
    return "this model needs the " + name + " text encoder: " + ck.path() + " holds none (" +
           checkpoint_names(kind) + ") and no " + name + " file was given (" + setting + ")";
}

} // namespace

const char *encoder_setting(TextEncoderKind kind) {
    switch (kind) {
    case TextEncoderKind::clip_l: return "sdclipl";
    case TextEncoderKind::clip_g: return "sdclipg";
    case TextEncoderKind::t5xxl: return "sdt5xxl";
    }
    return "";
}

bool load_clip_encoder(TextEncoderKind kind, const Checkpoint &ck, const std::string &file, ggml_backend_t backend,
                       ClipTextModel &model, EncoderFile &opened, std::string &err, const WeightOptions &opts) {
    // A borrowed pointer, to ck or to the Checkpoint that `opened` owns; it is valid while that
    // owner lives.
    const Checkpoint *where = nullptr;
    if (!open_source(kind, ck, file, opened, where, err)) return false;
    const bool bigg = kind == TextEncoderKind::clip_g;
    ClipSource src;
    if (!find_clip_source(*where, bigg, src)) {
        err = not_found(kind, ck, file, "no text_model.embeddings.token_embedding.weight or OpenCLIP names");
        return false;
    }
    // src carries what the probe found in this same source, so both calls must be given *where.
    if (!model.load(*where, src, backend, err, opts)) {
        err = where->path() + ": " + err;
        return false;
    }
    return true;
}

bool load_t5_encoder(const Checkpoint &ck, const std::string &file, ggml_backend_t backend, T5Encoder &model,
                     T5Tokenizer &tokenizer, EncoderFile &opened, std::string &err, const WeightOptions &opts) {
    const Checkpoint *where = nullptr;
    if (!open_source(TextEncoderKind::t5xxl, ck, file, opened, where, err)) return false;
    std::string prefix;
    if (!T5Encoder::present(*where, prefix)) {
        // The second probe is for names nested as in a full checkpoint. Whichever probe succeeds,
        // its prefix is the one the weights are loaded under.
        prefix = "text_encoders.t5xxl.transformer.";
        if (!T5Encoder::present(*where, prefix)) {
            err = not_found(TextEncoderKind::t5xxl, ck, file, "no encoder.block.0.layer.0.SelfAttention.q.weight");
            return false;
        }
    }
    // The tokenizer first: without it the weights are of no use.
    if (!tokenizer.load(where->path(), err)) return false;
    if (!model.load(*where, prefix, backend, err, opts)) {
        err = where->path() + ": " + err;
        return false;
    }
    // A piece id at or past the embedding's row count would have no row to look up. Spare rows do
    // no harm: 32100 pieces with 32128 rows pass.
    if (tokenizer.vocab_size() > model.config().vocab) {
        err = where->path() + ": the T5 tokenizer has " + std::to_string(tokenizer.vocab_size()) +
              " pieces but the encoder embeds only " + std::to_string(model.config().vocab);
        return false;
    }
    return true;
}
