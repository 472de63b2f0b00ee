// The T5 v1.1 text encoder (T5-XXL, the third text encoder of SD 3.x and
// Flux's only one) on ggml: token embeddings, pre-norm layers of
// self-attention and a gated-GELU feed-forward, a final norm. Its norms are
// RMS norms without mean or bias; attention has no 1/sqrt(d) scaling and
// takes a learned relative position bias, held by the first layer and
// shared by all (32 buckets, bidirectional, exact up to 8 positions apart,
// logarithmic up to 128). The shape (width, heads, feed-forward width,
// layers, vocabulary) is read from the weights.
//
// Names: the Hugging Face layout (shared.weight, encoder.block.N.layer.0
// .SelfAttention.{q,k,v,o,relative_attention_bias}, .layer.0.layer_norm,
// .layer.1.DenseReluDense.{wi_0,wi_1,wo}, .layer.1.layer_norm,
// encoder.final_layer_norm) under a prefix ("" for a T5 file,
// "text_encoders.t5xxl.transformer." inside an SD3 checkpoint), or
// llama.cpp's GGUF layout (token_embd, enc.blk.N.{attn_q, attn_k, attn_v,
// attn_o, attn_rel_b, attn_norm, ffn_gate, ffn_up, ffn_down, ffn_norm},
// enc.output_norm).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "image/sd_checkpoint.h"
#include "image/sd_weights.h"
#include "ggml-backend.h"
#include "ggml.h"

struct T5Config {
    int vocab = 0, width = 0, heads = 0, head_dim = 0, ff = 0, layers = 0;
};

class T5Encoder {
  public:
    T5Encoder() = default;
    T5Encoder(const T5Encoder &) = delete;
    T5Encoder &operator=(const T5Encoder &) = delete;
    ~T5Encoder();

    // Whether `ck` holds a T5 encoder under `prefix` (in either layout).
    static bool present(const Checkpoint &ck, const std::string &prefix);
    // Reads the encoder under `prefix` onto `backend`, which must outlive
    // the model. f16 matrices stay f16 (opts may quantize them to q8_0).
    // False with err naming the missing or misshapen tensor.
    bool load(const Checkpoint &ck, const std::string &prefix, ggml_backend_t backend, std::string &err,
              const WeightOptions &opts = {});
    // The final hidden states of the ids (1 to 4096 of them), row by row:
    // ids.size() x config().width floats.
    bool encode(const std::vector<int32_t> &ids, std::vector<float> &out, std::string &err);

    const T5Config &config() const { return cfg_; }

  private:
    struct Layer {
        ggml_tensor *ln1, *q, *k, *v, *o, *ln2, *wi0, *wi1, *wo;
    };
    T5Config cfg_;
    ggml_backend_t backend_ = nullptr;
    std::unique_ptr<WeightSet> weights_;
    ggml_tensor *tok_ = nullptr, *rel_bias_ = nullptr, *final_ = nullptr;
    std::vector<Layer> layers_;
};

// T5's relative position bucket of a key `rel` = key - query positions
// away (bidirectional, 32 buckets, max distance 128).
int t5_position_bucket(int rel);
