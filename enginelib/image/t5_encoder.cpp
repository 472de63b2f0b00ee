// The T5 encoder on ggml (see t5_encoder.h): the two name layouts, loading
// with shape checks, and one graph per prompt. Attention runs through the
// fused kernel of multihead_attention, whose mask carries the position bias
// per head (in f16, as the kernel holds masks) with a scale of 1.
#include "image/t5_encoder.h"

#include <cmath>

#include "image/sd_graph.h"

namespace {

// Added to the mean square inside the RMS norm, which keeps an all-zero vector from dividing by
// zero.
constexpr float kEps = 1e-6f;
// The token limit also bounds the position table in encode, which grows with its square: 4096
// tokens need 16777216 indices, 64 MiB as int32.
constexpr int kBuckets = 32, kMaxTokens = 4096;

// The tensor names of one layout under a prefix.
struct T5Names {
    // Put before every name as it stands, so it must bring its own trailing dot if the names need
    // one.
    std::string p;
    bool gguf; // llama.cpp's names
    std::string tok() const { return p + (gguf ? "token_embd.weight" : "shared.weight"); }
    std::string final_norm() const { return p + (gguf ? "enc.output_norm.weight" : "encoder.final_layer_norm.weight"); }
    // Callers pass the GGUF short name for either layout. layer(3, "ffn_gate") gives
    // "enc.blk.3.ffn_gate.weight" or, through the table,
    // "encoder.block.3.layer.1.DenseReluDense.wi_0.weight". A short name used in load must
    // therefore have a table entry, or the second layout yields the "?" name.
    std::string layer(int l, const char *what) const {
        const std::string n = std::to_string(l);
        if (gguf) return p + "enc.blk." + n + "." + what + ".weight";
        static const struct {
            const char *gguf, *hf;
        } map[] = {
            {"attn_norm", "layer.0.layer_norm"},        {"attn_q", "layer.0.SelfAttention.q"},
            {"attn_k", "layer.0.SelfAttention.k"},      {"attn_v", "layer.0.SelfAttention.v"},
            {"attn_o", "layer.0.SelfAttention.o"},      {"attn_rel_b", "layer.0.SelfAttention.relative_attention_bias"},
            {"ffn_norm", "layer.1.layer_norm"},         {"ffn_gate", "layer.1.DenseReluDense.wi_0"},
            {"ffn_up", "layer.1.DenseReluDense.wi_1"},  {"ffn_down", "layer.1.DenseReluDense.wo"},
        };
        for (const auto &m : map)
            if (std::string(what) == m.gguf) return p + "encoder.block." + n + "." + m.hf + ".weight";
        return p + "?";
    }
};

// One tensor decides the layout. The second layout is the fallback and is not checked here, so
// callers still have to look up what they need.
T5Names names_of(const Checkpoint &ck, const std::string &prefix) {
    const T5Names gguf{prefix, true};
    return ck.find(gguf.layer(0, "attn_q")) ? gguf : T5Names{prefix, false};
}

} // namespace

// rel is the key's position minus the query's. Distances below 8 get a bucket each, longer ones
// share: -3 gives 3, 3 gives 19, and 0 falls in the first half. Results stay within 0 to 31, the
// rows of the bias table.
int t5_position_bucket(int rel) {
    // Half the buckets for keys before the query, half for those after.
    const int half = kBuckets / 2, exact = half / 2;
    int bucket = rel > 0 ? half : 0;
    const int n = rel < 0 ? -rel : rel;
    if (n < exact) return bucket + n;
    // Logarithmic from `exact` to 128 positions away, computed in single
    // precision as the models' own code does.
    const int large = exact + (int)(std::log((float)n / (float)exact) / std::log(128.0f / (float)exact) *
                                    (float)(half - exact));
    // The cap keeps far keys in the last bucket of their half. At rel = 20 the logarithm gives 10,
    // so bucket 26; at rel = -200 it gives 17, cut to 15.
    return bucket + (large < half - 1 ? large : half - 1);
}

T5Encoder::~T5Encoder() = default;

// A quick probe of two tensors; load can still fail on the others or on their shapes.
bool T5Encoder::present(const Checkpoint &ck, const std::string &prefix) {
    const T5Names n = names_of(ck, prefix);
    return ck.find(n.layer(0, "attn_q")) && ck.find(n.tok());
}

// All sizes are derived from tensor shapes and checked before any weight is requested. backend_ is
// cleared first and set only after the upload, so after a failed load encode refuses to run
// instead of using half-loaded weights.
bool T5Encoder::load(const Checkpoint &ck, const std::string &prefix, ggml_backend_t backend, std::string &err,
                     const WeightOptions &opts) {
    backend_ = nullptr;
    const T5Names n = names_of(ck, prefix);
    const CheckpointTensor *tok = ck.find(n.tok()), *q = ck.find(n.layer(0, "attn_q")),
                           *rel = ck.find(n.layer(0, "attn_rel_b")), *wi = ck.find(n.layer(0, "ffn_gate"));
    for (const auto &[t, name] : {std::pair{tok, n.tok()}, std::pair{q, n.layer(0, "attn_q")},
                                  std::pair{rel, n.layer(0, "attn_rel_b")}, std::pair{wi, n.layer(0, "ffn_gate")}})
        if (!t) {
            err = "tensor \"" + name + "\" is missing";
            return false;
        }
    cfg_ = T5Config{};
    cfg_.width = (int)tok->ne[0];
    cfg_.vocab = (int)tok->ne[1];
    // The bias table is [buckets, heads] (PyTorch order): a row of heads per bucket.
    cfg_.heads = (int)rel->ne[0];
    // The projected width, heads times head_dim, need not equal the model width: inner = 384 with
    // 6 heads gives a head_dim of 64 even when the width is 512.
    const int64_t inner = q->ne[1];
    cfg_.ff = (int)wi->ne[1];
    while (ck.find(n.layer(cfg_.layers, "attn_q"))) cfg_.layers++;
    if (cfg_.width < 1 || cfg_.width > 16384 || cfg_.vocab < 2 || cfg_.vocab > (1 << 20)) {
        err = "tensor \"" + n.tok() + "\" has an unusable shape (" + tok->shape() + ")";
        return false;
    }
    // The order matters: heads < 1 is tested before the remainder, which would otherwise divide by
    // zero. The bucket count must match because t5_position_bucket is fixed to kBuckets.
    if (rel->ne[1] != kBuckets || cfg_.heads < 1 || inner % cfg_.heads != 0 || inner > 65536) {
        err = "tensor \"" + n.layer(0, "attn_rel_b") + "\" has shape " + rel->shape() + ", expected heads x " +
              std::to_string(kBuckets) + " with the heads dividing " + std::to_string(inner);
        return false;
    }
    if (cfg_.ff < 1 || cfg_.ff > 16 * 65536 || cfg_.layers > 128) {
        err = "tensor \"" + n.layer(0, "ffn_gate") + "\" has an unusable shape (" + wi->shape() + ")";
        return false;
    }
    cfg_.head_dim = (int)(inner / cfg_.heads);

    const int64_t w = cfg_.width, ff = cfg_.ff;
    // The layers point at tensors owned by the old weights_, which the next line frees.
    layers_.clear();
    // Three shared tensors (token table, bias table, final norm) and nine per layer, so 24 layers
    // make 219. A weight added below must be counted here, or WeightSet refuses it.
    weights_ = std::make_unique<WeightSet>(ck, 3 + 9 * (size_t)cfg_.layers, opts);
    WeightSet &ws = *weights_;
    tok_ = ws.get(n.tok(), {w, cfg_.vocab}, false); // read by rows, not multiplied
    // Only layer 0's table is loaded; encode uses it for all layers. It is read by rows like the
    // token table, hence no quantizing.
    rel_bias_ = ws.get(n.layer(0, "attn_rel_b"), {cfg_.heads, kBuckets}, false);
    for (int l = 0; l < cfg_.layers; l++) {
        Layer L{};
        // These results go unchecked on purpose: after a fault they are nullptr, and the upload
        // below fails before anything uses them.
        L.ln1 = ws.get(n.layer(l, "attn_norm"), {w});
        L.q = ws.get(n.layer(l, "attn_q"), {w, inner});
        L.k = ws.get(n.layer(l, "attn_k"), {w, inner});
        L.v = ws.get(n.layer(l, "attn_v"), {w, inner});
        L.o = ws.get(n.layer(l, "attn_o"), {inner, w});
        L.ln2 = ws.get(n.layer(l, "ffn_norm"), {w});
        L.wi0 = ws.get(n.layer(l, "ffn_gate"), {w, ff});
        L.wi1 = ws.get(n.layer(l, "ffn_up"), {w, ff});
        L.wo = ws.get(n.layer(l, "ffn_down"), {ff, w});
        layers_.push_back(L);
    }
    final_ = ws.get(n.final_norm(), {w});
    if (!ws.upload(backend, err)) return false;
    backend_ = backend;
    return true;
}

// Leaves cfg_.width floats per token in out, token after token. There is no padding mask, so any
// padding ids passed in are attended to like other tokens.
bool T5Encoder::encode(const std::vector<int32_t> &ids, std::vector<float> &out, std::string &err) {
    const int n = (int)ids.size();
    if (!backend_ || n < 1 || n > kMaxTokens) {
        err = "the T5 encoder takes 1 to " + std::to_string(kMaxTokens) + " tokens";
        return false;
    }
    // The ids index rows of the token table directly, so one out of range must be stopped before
    // the graph runs.
    for (int32_t id : ids)
        if (id < 0 || id >= cfg_.vocab) {
            err = "token id " + std::to_string(id) + " is outside the T5 vocabulary";
            return false;
        }
    // The bucket of every (query, key) pair, keys innermost.
    std::vector<int32_t> buckets((size_t)n * n);
    // For three tokens the rows are 0 17 18, then 1 0 17, then 2 1 0: a key after the query lands
    // in the upper half.
    for (int qi = 0; qi < n; qi++)
        for (int ki = 0; ki < n; ki++) buckets[(size_t)qi * n + ki] = t5_position_bucket(ki - qi);

    const int64_t heads = cfg_.heads;
    // build sets these and set_inputs fills them; run_graph calls the two in that order, with the
    // allocation in between.
    ggml_tensor *inp = nullptr, *pos = nullptr;
    auto build = [&](ggml_context *c) {
        inp = ggml_new_tensor_1d(c, GGML_TYPE_I32, n);
        ggml_set_input(inp);
        pos = ggml_new_tensor_1d(c, GGML_TYPE_I32, (int64_t)n * n);
        ggml_set_input(pos);
        // [heads, keys * queries] -> [keys, queries, heads]: one plane of scores' bias per head.
        ggml_tensor *bias = ggml_get_rows(c, rel_bias_, pos);
        // Built once ahead of the loop, as contiguous data rather than a permuted view, and shared
        // by every layer.
        bias = ggml_cont(c, ggml_permute(c, ggml_reshape_3d(c, bias, heads, n, n), 2, 0, 1, 3));
        ggml_tensor *x = ggml_get_rows(c, tok_, inp);
        // RMS norm subtracts no mean and has no bias term, just a learned scale per channel.
        auto rms = [&](ggml_tensor *t, ggml_tensor *wt) { return ggml_mul(c, ggml_rms_norm(c, t, kEps), wt); };
        for (const Layer &L : layers_) {
            ggml_tensor *h = rms(x, L.ln1);
            // The scale is an explicit 1 because T5 uses raw dot products, while 0 would select
            // 1/sqrt(head_dim). Causal and key masks stay off, as multihead_attention asserts that
            // score_bias comes without a mask.
            ggml_tensor *a = multihead_attention(c, ggml_mul_mat(c, L.q, h), ggml_mul_mat(c, L.k, h),
                                                 ggml_mul_mat(c, L.v, h), (int)heads, false, nullptr, bias, 1.0f);
            // The residual adds to the unnormalized x; only the input of each sublayer is
            // normalized, which is why a last norm follows the loop.
            x = ggml_add(c, x, ggml_mul_mat(c, L.o, a));
            h = rms(x, L.ln2);
            // Gated GELU (the tanh form): gelu(wi_0 h) * (wi_1 h), then wo.
            h = ggml_mul(c, ggml_gelu(c, ggml_mul_mat(c, L.wi0, h)), ggml_mul_mat(c, L.wi1, h));
            x = ggml_add(c, x, ggml_mul_mat(c, L.wo, h));
        }
        return rms(x, final_);
    };
    auto set_inputs = [&] {
        ggml_backend_tensor_set(inp, ids.data(), 0, n * sizeof(int32_t));
        ggml_backend_tensor_set(pos, buckets.data(), 0, buckets.size() * sizeof(int32_t));
    };
    // The node bound also sizes the graph's context. A layer creates about 24 tensors, so 32
    // leaves some slack; raise it when adding operations. No GraphBuffer is passed, so the compute
    // buffer is freed after each prompt.
    if (!run_graph(backend_, 64 + 32 * (size_t)cfg_.layers, build, set_inputs, out, err)) {
        err = "the T5 encoder: " + err;
        return false;
    }
    return true;
}
