// Model weights read from a checkpoint onto a ggml backend: each part of the
// image engine asks for its tensors by name and expected shape, then uploads
// them all at once. f16 matrices and kernels stay f16; everything else
// (f32, bf16, vectors) becomes f32.
#pragma once

#include <string>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "sd_checkpoint.h"

class WeightSet {
  public:
    WeightSet(const Checkpoint &ck, size_t max_tensors);
    WeightSet(const WeightSet &) = delete;
    WeightSet &operator=(const WeightSet &) = delete;
    ~WeightSet();

    // The tensor `name`, whose shape must be ne (ggml order, innermost
    // first). nullptr after a fault, which upload() then reports.
    ggml_tensor *get(const std::string &name, const std::vector<int64_t> &ne);
    // The elements of `name` (of shape src_ne) from `first` on, as a tensor of shape dst_ne.
    ggml_tensor *slice(const std::string &name, const std::vector<int64_t> &src_ne, const std::vector<int64_t> &dst_ne,
                       int64_t first);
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
    ggml_context *ctx_ = nullptr;
    ggml_backend_buffer_t buf_ = nullptr;
    std::vector<Source> plan_;
    std::string err_;
    size_t max_tensors_;
};
