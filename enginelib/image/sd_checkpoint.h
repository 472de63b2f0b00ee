// A diffusion checkpoint on disk: a single .safetensors file or a .gguf file
// holding the same tensor names. Lists the tensors, reads any float or
// quantized tensor as f32 or f16 (or its stored bytes), and tells the model
// family from the names and shapes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ggml.h"

// A shape for messages, "a x b x c", innermost dimension first as ggml
// counts them (a scalar shows as its one element).
std::string shape_text(const int64_t *ne, int n_dims);

// Whether a GGUF tensor of type t is kept as its blocks: a quantized type
// ggml computes with and can turn back into floats (q8_0, q4_K ...).
bool sd_quantized_type(ggml_type t);

struct CheckpointTensor {
    // f32, f16, bf16 or a quantized type (sd_quantized_type); GGML_TYPE_COUNT:
    // a type we do not compute with (integers, f64, f8)
    ggml_type type = GGML_TYPE_COUNT;
    int n_dims = 0;
    int64_t ne[4] = {1, 1, 1, 1}; // ggml order: innermost dimension first
    uint64_t offset = 0;          // file offset of the first byte
    uint64_t nbytes = 0;
    int64_t nelements() const { return ne[0] * ne[1] * ne[2] * ne[3]; }
    std::string shape() const { return shape_text(ne, n_dims); }
};

enum class SdVersion { unknown, sd1, sd2, sdxl, sd3, flux };
const char *sd_version_name(SdVersion v);

class Checkpoint {
  public:
    ~Checkpoint();
    // Opens and indexes the file; nullptr with err saying why.
    static std::unique_ptr<Checkpoint> open(const std::string &path, std::string &err);

    const CheckpointTensor *find(const std::string &name) const;
    // The tensor when present and of a type we read (float or quantized); else nullptr with
    // err naming the tensor and the fault.
    const CheckpointTensor *float_tensor(const std::string &name, std::string &err) const;
    const std::map<std::string, CheckpointTensor> &tensors() const { return tensors_; }
    // Tensor data converted to f32 or f16 (from f32, f16, bf16 or, dequantized,
    // a quantized type); false with err when the tensor is absent, of
    // another type, or cannot be read.
    bool read_f32(const std::string &name, std::vector<float> &out, std::string &err) const;
    bool read_f16(const std::string &name, std::vector<ggml_fp16_t> &out, std::string &err) const;
    // The tensor's bytes as stored (its type's rows, innermost dimension first).
    bool read_stored(const std::string &name, std::vector<uint8_t> &out, std::string &err) const;
    // The CLIP BPE merges the file carries (GGUF "tokenizer.ggml.merges"), else empty.
    const std::vector<std::string> &merges() const { return merges_; }
    const std::string &path() const { return path_; }

  private:
    Checkpoint() = default;
    bool read_raw(const CheckpointTensor &t, std::vector<uint8_t> &out, std::string &err) const;
    bool open_safetensors(std::string &err);
    bool open_gguf(std::string &err);
    std::string path_;
    FILE *file_ = nullptr;
    uint64_t file_size_ = 0;
    std::map<std::string, CheckpointTensor> tensors_;
    std::vector<std::string> merges_;
};

// The path of the side file `name` beside the program, whose folder is
// executable_path (the current one when empty).
std::string beside_program(const std::string &executable_path, const char *name);

// The model family of a checkpoint. Names the first missing tensor in
// `missing` when the file is no checkpoint we know; a file with a text
// encoder but no UNet (or no VAE when need_vae) is also refused that way.
// SD 3.x is told by its MMDiT's joint blocks, Flux by its double blocks
// (bare or under model.diffusion_model.); neither needs a text encoder in
// the file, and a Flux file never holds the VAE need_vae asks for.
SdVersion detect_sd_version(const Checkpoint &ck, bool need_vae, std::string &missing);
