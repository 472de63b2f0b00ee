// SD 3.x's and Flux's encoders and transformer (see flow_parts.h).
#include "image/flow_parts.h"

#include "common/backends.h"

// Fills an ImageModel with its text encoders, tokenizers and diffusion transformer, in an order
// where later steps use earlier ones. CLIP-L comes first because the CLIP tokenizer takes its
// vocabulary size; the transformer follows the encoders, and its input widths are then compared
// with theirs. The version decides between CLIP-G with Mmdit and FluxDit alone. The first failure
// returns false and leaves the parts made so far in m.
bool load_flow_parts(const sd_load_model_inputs &in, ImageModel &m, const std::vector<std::string> &merges,
                     const WeightOptions &opts, std::string &err) {
    const Checkpoint &ck = *m.checkpoint;
    const bool sd3 = m.version == SdVersion::sd3;
    // An unset setting becomes an empty string, which the encoder loaders read as no file given.
    auto setting = [](const char *s) { return text_set(s) ? std::string(s) : std::string(); };
    m.text = std::make_unique<ClipTextModel>();
    if (!load_clip_encoder(TextEncoderKind::clip_l, ck, setting(in.clipl_filename), m.backend, *m.text,
                           m.clip_l_file, err, opts))
        return false;
    if (sd3) {
        m.text2 = std::make_unique<ClipTextModel>();
        if (!load_clip_encoder(TextEncoderKind::clip_g, ck, setting(in.clipg_filename), m.backend, *m.text2,
                               m.clip_g_file, err, opts))
            return false;
    }
    // One CLIP tokenizer is set up, sized by CLIP-L's vocabulary for SD 3.x too.
    if (!m.tokenizer.init(merges, m.text->config().vocab, err)) {
        err = "CLIP merges table: " + err;
        return false;
    }
    m.t5 = std::make_unique<T5Encoder>();
    m.t5_tokenizer = std::make_unique<T5Tokenizer>();
    if (!load_t5_encoder(ck, setting(in.t5xxl_filename), m.backend, *m.t5, *m.t5_tokenizer, m.t5_file, err, opts))
        return false;
    const std::string model = in.model_filename;
    int context = 0, pooled = 0;
    if (sd3) {
        m.mmdit = std::make_unique<Mmdit>();
        if (!m.mmdit->load(ck, m.backend, err, opts)) {
            err = model + ": " + err;
            return false;
        }
        context = m.mmdit->context_dim();
        pooled = m.mmdit->adm_dim();
    } else {
        m.flux = std::make_unique<FluxDit>();
        if (!m.flux->load(ck, m.backend, err, opts)) {
            err = model + ": " + err;
            return false;
        }
        context = m.flux->context_dim();
        pooled = m.flux->vec_dim();
    }
    // SD 3.x's pooled vector is CLIP-L's projected one then CLIP-G's; Flux's CLIP-L's own.
    const int text_pooled = sd3 ? m.text->config().proj + m.text2->config().proj : m.text->config().width;
    // Checked at load, so that encoders of another size fail with a clear message and not later
    // inside a graph. For SD 3.x, projections of 768 and 1280 must meet a pooled width of 2048.
    if (context != m.t5->config().width || pooled != text_pooled) {
        err = model + ": the transformer takes " + std::to_string(context) + "-wide text states and a " +
              std::to_string(pooled) + "-wide pooled vector, but the text encoders give " +
              std::to_string(m.t5->config().width) + " and " + std::to_string(text_pooled);
        return false;
    }
    return true;
}
