// Model weights read from a checkpoint onto a ggml backend: each part of the
// image engine asks for its tensors by name and expected shape, then uploads
// them all at once. f16 matrices and kernels stay f16; a GGUF's quantized
// matrices (q8_0, q4_K ...) stay as their blocks, for mul_mat; everything
// else (f32, bf16, vectors, quantized vectors and kernels) becomes f32. Two load options change that: quant
// stores matrices and kernels whose rows ggml can block as q8_0, and a LoRA
// is merged (in f32) into the tensors it names as they are read.
#pragma once

#include <string>
#include <vector>

#include "image/sd_checkpoint.h"
#include "ggml-backend.h"
#include "ggml.h"

// A change to checkpoint tensors made as a WeightSet reads them, in f32
// before any conversion: a LoRA merge (lora.h).
class TensorMerge {
  public:
    virtual ~TensorMerge() = default;
    // Whether merge() changes the checkpoint tensor `name`.
    virtual bool touches(const std::string &name) const = 0;
    // Changes w, all of that tensor's values as the checkpoint holds them.
    virtual bool merge(const std::string &name, std::vector<float> &w, std::string &err) const = 0;
};

struct WeightOptions {
    bool quant = false;                // q8_0 where the row length is a multiple of 32
    const TensorMerge *lora = nullptr; // merged into the weights it names; must outlive upload()
};

class WeightSet {
  public:
    WeightSet(const Checkpoint &ck, size_t max_tensors, const WeightOptions &opts = {});
    WeightSet(const WeightSet &) = delete;
    WeightSet &operator=(const WeightSet &) = delete;
    ~WeightSet();

    // The tensor `name`, whose shape must be ne (ggml order, innermost
    // first). nullptr after a fault, which upload() then reports. With quant,
    // a matrix [in, out] becomes q8_0 when in is a multiple of 32, and a
    // kernel [k, k, in, out] becomes q8_0 rows of its k*k*in values, shaped
    // [k*k*in, 1, 1, out] (see weight_conv_2d); `quantize` false keeps a
    // tensor that is not a mul_mat or convolution operand (a table read by
    // view or addition) in f16 or f32, and dequantizes a quantized one.
    // A quantized matrix of the file is kept as it is when asked for as a
    // matrix (or whole rows of one, by slice).
    ggml_tensor *get(const std::string &name, const std::vector<int64_t> &ne, bool quantize = true);
    // The elements of `name` (of shape src_ne) from `first` on, as a tensor of shape dst_ne.
    ggml_tensor *slice(const std::string &name, const std::vector<int64_t> &src_ne, const std::vector<int64_t> &dst_ne,
                       int64_t first, bool quantize = true);
    bool has(const std::string &name) const { return ck_.find(name) != nullptr; }

    // Allocates every tensor asked for on the backend and reads it; false
    // with err naming the first fault of any get or slice, or of the reading.
    bool upload(ggml_backend_t backend, std::string &err);

  private:
    struct Source {
        ggml_tensor *dst;
        std::string name;
        int64_t first;
    };
    const Checkpoint &ck_;
    WeightOptions opts_;
    ggml_context *ctx_ = nullptr;
    ggml_backend_buffer_t buf_ = nullptr;
    std::vector<Source> plan_;
    std::string err_;
    size_t max_tensors_;
};

// A 2-D convolution (dilation 1) of x [w, h, in, n] with a kernel as a
// WeightSet holds it: [k, k, in, out] in f16 or f32 through ggml's direct
// convolution (its columns made in bounded pieces, never the whole column
// matrix of the image: that was the VAE decoder's largest buffer), or q8_0
// rows [k*k*in, 1, 1, out] through im2col and a quantized mul_mat.
// Result [w', h', out, n].
ggml_tensor *weight_conv_2d(ggml_context *c, ggml_tensor *kernel, ggml_tensor *x, int stride, int pad);
