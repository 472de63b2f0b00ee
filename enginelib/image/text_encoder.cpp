// CLIP text transformer on ggml (see text_encoder.h): where an encoder's
// tensors are, weight loading with shape checks for both layouts, and one
// graph per 77-token window (for SDXL and SD 3.x the hidden states and the
// pooled vector come out of the same graph).
#include "image/text_encoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "image/sd_graph.h"

// The fields are prefix, OpenCLIP layout, quick GELU, projection and linear projection, in that
// order. Of the four layouts only sdxl_g names a projection, so the others load without one.
ClipSource clip_source(ClipLayout layout) {
    switch (layout) {
    case ClipLayout::sd1: return {"cond_stage_model.transformer.text_model.", false, true, "", false};
    case ClipLayout::sd2: return {"cond_stage_model.model.", true, false, "", false};
    case ClipLayout::sdxl_l: return {"conditioner.embedders.0.transformer.text_model.", false, true, "", false};
    case ClipLayout::sdxl_g:
        return {"conditioner.embedders.1.model.", true, false, "conditioner.embedders.1.model.text_projection", false};
    }
    return {};
}

// Tries the places from the most specific to the barest, and the first token embedding found
// decides. `src` is written only on success.
bool find_clip_source(const Checkpoint &ck, bool bigg, ClipSource &src) {
    // Hugging Face layouts: the text model, and the projection beside it (one level up).
    const std::string sd3 = std::string("text_encoders.") + (bigg ? "clip_g" : "clip_l") + ".transformer.";
    // The empty prefix stands for a Hugging Face file of its own. Its names are the same for both
    // encoders, so there `bigg` settles only the activation, not which file is accepted.
    for (const std::string &outer : {sd3, std::string()}) {
        const std::string p = outer + "text_model.";
        if (ck.find(p + "embeddings.token_embedding.weight")) {
            const std::string proj = outer + "text_projection.weight";
            // A missing projection is no failure: the name stays empty, load() then reads none,
            // and only a projected pooled vector is refused later.
            src = {p, false, !bigg, ck.find(proj) ? proj : "", true};
            return true;
        }
    }
    // SDXL's places, and bare OpenCLIP names.
    const ClipSource xl = clip_source(bigg ? ClipLayout::sdxl_g : ClipLayout::sdxl_l);
    if (ck.find(xl.prefix + (xl.openclip ? "token_embedding.weight" : "embeddings.token_embedding.weight"))) {
        src = xl;
        return true;
    }
    // Without a prefix the token embedding's name is too general to identify an encoder, so the
    // first OpenCLIP layer must be there as well.
    if (bigg && ck.find("token_embedding.weight") && ck.find("transformer.resblocks.0.ln_1.weight")) {
        src = {"", true, false, ck.find("text_projection") ? "text_projection" : "", false};
        return true;
    }
    return false;
}

ClipTextModel::~ClipTextModel() = default;

// A version names one layout only where the checkpoint has a single encoder; the call then passes
// through the layout overload to the one that reads tensors.
bool ClipTextModel::load(const Checkpoint &ck, SdVersion version, ggml_backend_t backend, std::string &err,
                         const WeightOptions &opts) {
    if (version != SdVersion::sd1 && version != SdVersion::sd2) {
        err = std::string("no single text encoder to load for ") + sd_version_name(version) +
              " (SDXL's two load by their layouts)";
        return false;
    }
    return load(ck, version == SdVersion::sd2 ? ClipLayout::sd2 : ClipLayout::sd1, backend, err, opts);
}

bool ClipTextModel::load(const Checkpoint &ck, ClipLayout layout, ggml_backend_t backend, std::string &err,
                         const WeightOptions &opts) {
    return load(ck, clip_source(layout), backend, err, opts);
}

// Does the work for all overloads: reads the shape from the tensors, requests each weight by name
// and expected shape, then uploads them together. backend_ stays null until the end, so forward()
// refuses to run after a failed load.
bool ClipTextModel::load(const Checkpoint &ck, const ClipSource &names, ggml_backend_t backend, std::string &err,
                         const WeightOptions &opts) {
    backend_ = nullptr;
    const bool openclip = names.openclip;
    const std::string p = names.prefix;
    const std::string tok_name = p + (openclip ? "token_embedding.weight" : "embeddings.token_embedding.weight");
    const std::string pos_name = p + (openclip ? "positional_embedding" : "embeddings.position_embedding.weight");
    auto layer_prefix = [&](int l) {
        return p + (openclip ? "transformer.resblocks." : "encoder.layers.") + std::to_string(l) + ".";
    };
    const char *ln1 = openclip ? "ln_1" : "layer_norm1";
    // Both embeddings are needed before anything else, since the width, vocabulary and window size
    // are read from them.
    const CheckpointTensor *tok = ck.find(tok_name), *pos = ck.find(pos_name);
    if (!tok || !pos) {
        err = "tensor \"" + (tok ? pos_name : tok_name) + "\" is missing";
        return false;
    }
    cfg_ = ClipTextConfig{};
    // ggml's dimensions are the reverse of PyTorch's: a [vocab, width] embedding has ne[0] = width
    // and ne[1] = vocab.
    cfg_.width = (int)tok->ne[0];
    cfg_.vocab = (int)tok->ne[1];
    cfg_.positions = (int)pos->ne[1];
    cfg_.quick_gelu = names.quick_gelu;
    while (ck.find(layer_prefix(cfg_.layers) + ln1 + ".weight")) cfg_.layers++;
    // The width must be a multiple of 64 because the number of heads is derived from it below.
    if (cfg_.width <= 0 || cfg_.width % 64 != 0 || cfg_.width > 8192 || cfg_.vocab < 514 || cfg_.vocab > (1 << 20)) {
        err = "tensor \"" + tok_name + "\" has an unusable shape (" + tok->shape() + ")";
        return false;
    }
    if (pos->ne[0] != cfg_.width || cfg_.positions < 77) {
        err = "tensor \"" + pos_name + "\" has shape " + pos->shape() + ", expected " +
              std::to_string(cfg_.width) + " x 77";
        return false;
    }
    // The loop above counts layers from 0 until a first norm is missing, so a gap ends the count:
    // with layer 5 absent, five layers are taken.
    if (cfg_.layers == 0 || cfg_.layers > 64) {
        err = "no text encoder layers (tensor \"" + layer_prefix(0) + ln1 + ".weight\" is missing)";
        return false;
    }
    // Heads are 64 wide and their number is not stored in the weights: a width of 768 gives 12
    // heads, 1280 gives 20.
    cfg_.heads = cfg_.width / 64;
    const int64_t w = cfg_.width;
    const std::string &proj_name = names.projection;
    cfg_.proj = 0;
    if (!proj_name.empty()) {
        // OpenCLIP stores [width, proj] (PyTorch order): a matrix the row
        // vector is multiplied by; a linear layer [proj, width].
        const CheckpointTensor *pt = ck.find(proj_name);
        // In ggml's reversed order the pooled width is ne[0] of OpenCLIP's matrix and ne[1] of a
        // linear layer. If the tensor is missing, the encoder's width stands in; that value passes
        // the range check, so the message below never dereferences a null `pt`.
        cfg_.proj = pt ? (int)pt->ne[names.linear_projection ? 1 : 0] : cfg_.width;
        if (cfg_.proj < 1 || cfg_.proj > 16 * cfg_.width) {
            err = "tensor \"" + proj_name + "\" has an unusable shape (" + pt->shape() + ")";
            return false;
        }
    }

    // An object can be loaded again, so layers and projection of an earlier load must go before
    // new ones are added.
    layers_.clear();
    proj_ = nullptr;
    linear_proj_ = names.linear_projection;
    // Room for exactly what is requested: 16 tensors a layer, plus two embeddings, the final
    // norm's weight and bias, and the projection. Twelve layers make 197.
    weights_ = std::make_unique<WeightSet>(ck, 5 + 16 * (size_t)cfg_.layers, opts);
    WeightSet &ws = *weights_;
    // A second dimension of 1 marks a vector, such as a bias or a norm's weight, which is
    // requested with one dimension. The pointers are not checked one by one; the upload at the end
    // reports success or failure.
    auto want = [&](const std::string &name, int64_t ne0, int64_t ne1) {
        return ne1 > 1 ? ws.get(name, {ne0, ne1}) : ws.get(name, {ne0});
    };
    tok_ = want(tok_name, w, cfg_.vocab);
    pos_ = ws.get(pos_name, {w, cfg_.positions}, false); // added to the tokens, not multiplied
    for (int l = 0; l < cfg_.layers; l++) {
        const std::string lp = layer_prefix(l);
        Layer L{};
        const std::string n1 = lp + ln1, n2 = lp + (openclip ? "ln_2" : "layer_norm2");
        const std::string fc1 = lp + (openclip ? "mlp.c_fc" : "mlp.fc1"), fc2 = lp + (openclip ? "mlp.c_proj" : "mlp.fc2");
        const std::string out = lp + (openclip ? "attn.out_proj" : "self_attn.out_proj");
        const CheckpointTensor *f1 = ck.find(fc1 + ".weight");
        // The feed-forward width comes from the file. If the tensor is missing, 4 * w stands in,
        // which is within the range tested next, so `f1` is never dereferenced when null.
        const int64_t ff = f1 ? f1->ne[1] : 4 * w;
        if (ff < 1 || ff > 16 * w) {
            err = "tensor \"" + fc1 + ".weight\" has an unusable shape (" + f1->shape() + ")";
            return false;
        }
        L.ln1_w = want(n1 + ".weight", w, 1);
        L.ln1_b = want(n1 + ".bias", w, 1);
        if (openclip) {
            // q, k and v are the three row blocks of one fused projection.
            const std::string in_w = lp + "attn.in_proj_weight", in_b = lp + "attn.in_proj_bias";
            // Offsets count elements, not bytes. A row holds w values and each block has w rows,
            // so k starts at w * w and v at 2 * w * w; for a width of 1024, k starts at element
            // 1048576. The biases are cut the same way, at w and 2 * w.
            L.q_w = ws.slice(in_w, {w, 3 * w}, {w, w}, 0);
            L.k_w = ws.slice(in_w, {w, 3 * w}, {w, w}, w * w);
            L.v_w = ws.slice(in_w, {w, 3 * w}, {w, w}, 2 * w * w);
            L.q_b = ws.slice(in_b, {3 * w}, {w}, 0);
            L.k_b = ws.slice(in_b, {3 * w}, {w}, w);
            L.v_b = ws.slice(in_b, {3 * w}, {w}, 2 * w);
        } else {
            L.q_w = want(lp + "self_attn.q_proj.weight", w, w);
            L.q_b = want(lp + "self_attn.q_proj.bias", w, 1);
            L.k_w = want(lp + "self_attn.k_proj.weight", w, w);
            L.k_b = want(lp + "self_attn.k_proj.bias", w, 1);
            L.v_w = want(lp + "self_attn.v_proj.weight", w, w);
            L.v_b = want(lp + "self_attn.v_proj.bias", w, 1);
        }
        L.o_w = want(out + ".weight", w, w);
        L.o_b = want(out + ".bias", w, 1);
        L.ln2_w = want(n2 + ".weight", w, 1);
        L.ln2_b = want(n2 + ".bias", w, 1);
        // fc1 widens from w to ff and fc2 returns to w, so that the result can be added to the
        // layer's input.
        L.fc1_w = want(fc1 + ".weight", w, ff);
        L.fc1_b = want(fc1 + ".bias", ff, 1);
        L.fc2_w = want(fc2 + ".weight", ff, w);
        L.fc2_b = want(fc2 + ".bias", w, 1);
        layers_.push_back(L);
    }
    const std::string fn = p + (openclip ? "ln_final" : "final_layer_norm");
    lnf_w_ = want(fn + ".weight", w, 1);
    lnf_b_ = want(fn + ".bias", w, 1);
    // The linear form has the width as its first ggml dimension, as ggml_mul_mat needs it;
    // OpenCLIP's has it second.
    if (!proj_name.empty())
        proj_ = linear_proj_ ? ws.get(proj_name, {w, cfg_.proj}, false)
                             : ws.get(proj_name, {cfg_.proj, w}, false); // transposed in the graph
    // The tensors become usable only here, so backend_ is set after this step and not before.
    if (!ws.upload(backend, err)) return false;
    backend_ = backend;
    return true;
}

namespace {

// Normalizes each token's row to mean 0 and variance 1, then scales and shifts it; w and b hold
// one value per feature and are repeated over the tokens.
ggml_tensor *layer_norm(ggml_context *c, ggml_tensor *x, ggml_tensor *w, ggml_tensor *b) {
    return ggml_add(c, ggml_mul(c, ggml_norm(c, x, 1e-5f), w), b);
}

// ggml_mul_mat takes the weights first: [in, out] times [in, n] gives [out, n], one row per token.
ggml_tensor *linear(ggml_context *c, ggml_tensor *x, ggml_tensor *w, ggml_tensor *b) {
    return ggml_add(c, ggml_mul_mat(c, w, x), b);
}

} // namespace

bool ClipTextModel::encode(const std::vector<int32_t> &ids, int clip_skip, std::vector<float> &out, std::string &err) {
    return forward(ids, clip_skip, true, out, nullptr, false, err);
}

// The projection is required only when a projected vector is asked for. With `pooled` null or
// raw_pooled set, an encoder without one works too.
bool ClipTextModel::encode_sdxl(const std::vector<int32_t> &ids, int clip_skip, std::vector<float> &hidden,
                                std::vector<float> *pooled, std::string &err, bool raw_pooled) {
    if (pooled && !raw_pooled && !proj_) {
        err = "this text encoder has no text projection, so no pooled output";
        return false;
    }
    return forward(ids, clip_skip, false, hidden, pooled, !raw_pooled, err);
}

// Checks the ids, builds one graph and runs it. Ids must lie within the vocabulary because they
// are used as row numbers of the token embedding.
bool ClipTextModel::forward(const std::vector<int32_t> &ids, int clip_skip, bool final_norm,
                            std::vector<float> &hidden, std::vector<float> *pooled, bool project, std::string &err) {
    const int n = (int)ids.size();
    if (!backend_ || n < 1 || n > cfg_.positions) {
        err = "the text encoder takes 1 to " + std::to_string(cfg_.positions) + " tokens";
        return false;
    }
    for (int32_t id : ids)
        if (id < 0 || id >= cfg_.vocab) {
            err = "token id " + std::to_string(id) + " is outside the vocabulary";
            return false;
        }
    const int skip = clip_skip < 1 ? 1 : clip_skip > cfg_.layers ? cfg_.layers : clip_skip;
    // `run` is the layer count after which the hidden states are taken, `all` how many are
    // computed. With 12 layers and clip_skip 2, run is 11; all is 11 as well without a pooled
    // vector, but 12 with one, because that needs the last layer.
    const int run = cfg_.layers - (skip - 1), all = pooled ? cfg_.layers : run;
    const int64_t w = cfg_.width, heads = cfg_.heads;
    // The end token is the largest id; its first occurrence is the one that saw the whole prompt.
    const int eos = (int)(std::max_element(ids.begin(), ids.end()) - ids.begin());

    ggml_tensor *inp = nullptr;
    auto build = [&](ggml_context *c) {
        inp = ggml_new_tensor_1d(c, GGML_TYPE_I32, n);
        ggml_set_input(inp);
        ggml_tensor *x = ggml_get_rows(c, tok_, inp), *out = nullptr;
        // The view takes the first n position rows, so a window shorter than the model's maximum
        // works and starts at position 0.
        x = ggml_add(c, x, ggml_view_2d(c, pos_, w, n, pos_->nb[1], 0));
        for (int l = 0; l < all; l++) {
            const Layer &L = layers_[l];
            ggml_tensor *h = layer_norm(c, x, L.ln1_w, L.ln1_b);
            // Each token sees itself and those before it.
            ggml_tensor *a = multihead_attention(c, linear(c, h, L.q_w, L.q_b), linear(c, h, L.k_w, L.k_b),
                                                 linear(c, h, L.v_w, L.v_b), (int)heads, true);
            // Attention and feed-forward each add their result to x; the norms act only on the
            // branch, so x itself passes from layer to layer unnormalized.
            x = ggml_add(c, x, linear(c, a, L.o_w, L.o_b));
            h = linear(c, layer_norm(c, x, L.ln2_w, L.ln2_b), L.fc1_w, L.fc1_b);
            // The activation must be the one the weights were trained with. The two GELU forms
            // differ only slightly, so a mix-up would shift the results without raising an error.
            h = cfg_.quick_gelu ? ggml_gelu_quick(c, h) : ggml_gelu_erf(c, h);
            x = ggml_add(c, x, linear(c, h, L.fc2_w, L.fc2_b));
            // Keeps the hidden states while x goes on through the remaining layers for the pooled
            // vector. clip_skip therefore changes the hidden states but not the pooled vector.
            if (l + 1 == run) out = final_norm ? layer_norm(c, x, lnf_w_, lnf_b_) : x;
        }
        if (!pooled) return out;
        // Both results leave the graph as one vector: the hidden states, then the pooled vector.
        ggml_tensor *p = layer_norm(c, ggml_view_2d(c, x, w, 1, x->nb[1], (size_t)eos * x->nb[1]), lnf_w_, lnf_b_);
        // ggml_mul_mat needs the width first in both operands, so OpenCLIP's matrix is transposed.
        // ggml_cont then makes a real copy, because a transposed view is not accepted as the first
        // operand.
        if (project) p = ggml_mul_mat(c, linear_proj_ ? proj_ : ggml_cont(c, ggml_transpose(c, proj_)), p);
        // Both are flattened since they differ in shape: 77 tokens of width 1280 with a pooled
        // vector of 1280 make 98560 + 1280 = 99840 floats.
        return ggml_concat(c, ggml_reshape_1d(c, out, w * n), ggml_reshape_1d(c, p, ggml_nelements(p)), 0);
    };
    auto set_inputs = [&] { ggml_backend_tensor_set(inp, ids.data(), 0, n * sizeof(int32_t)); };
    // The node limit grows with `all`, not `run`, since the layers computed only for the pooled
    // vector are in the graph too.
    if (!run_graph(backend_, 64 + 48 * (size_t)all, build, set_inputs, hidden, err)) {
        err = "the text encoder: " + err;
        return false;
    }
    if (pooled) {
        // The tail must be copied out before the resize cuts it off; what remains is w * n floats,
        // as without a pooled vector.
        pooled->assign(hidden.begin() + w * n, hidden.end());
        hidden.resize(w * n);
    }
    return true;
}
