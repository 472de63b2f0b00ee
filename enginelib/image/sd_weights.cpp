// Reading named checkpoint tensors onto a backend (see sd_weights.h).
#include "image/sd_weights.h"

#include <cmath>

// The set works in two phases: get and slice only create empty tensors and queue them in plan_,
// then upload allocates them together and fills each from the checkpoint. ck is kept by reference,
// so it must stay alive until upload is done.
WeightSet::WeightSet(const Checkpoint &ck, size_t max_tensors, const WeightOptions &opts)
    : ck_(ck), opts_(opts), max_tensors_(max_tensors) {
    // The final true is ggml's no_alloc: the context has room for max_tensors tensor headers and
    // no data, so slice must refuse further requests before it creates a tensor.
    ggml_init_params ip = {max_tensors * ggml_tensor_overhead(), nullptr, true};
    ctx_ = ggml_init(ip);
}

WeightSet::~WeightSet() {
    if (buf_) ggml_backend_buffer_free(buf_);
    if (ctx_) ggml_free(ctx_);
}

// A whole tensor is the slice that starts at 0 and has the source's own shape.
ggml_tensor *WeightSet::get(const std::string &name, const std::vector<int64_t> &ne, bool quantize) {
    return slice(name, ne, ne, 0, quantize);
}

ggml_tensor *WeightSet::slice(const std::string &name, const std::vector<int64_t> &src_ne,
                              const std::vector<int64_t> &dst_ne, int64_t first, bool quantize) {
    // The first fault sticks: later calls return nullptr without touching err_, so a caller can
    // ask for its whole list unchecked and let upload report.
    if (!err_.empty()) return nullptr;
    const CheckpointTensor *t = ck_.float_tensor(name, err_);
    if (!t) return nullptr;
    // Dimensions left out count as 1, so {320} matches a stored [320, 1, 1, 1].
    int64_t want[4] = {1, 1, 1, 1};
    for (size_t d = 0; d < src_ne.size() && d < 4; d++) want[d] = src_ne[d];
    for (int d = 0; d < 4; d++)
        if (t->ne[d] != want[d]) {
            err_ = "tensor \"" + name + "\" has shape " + t->shape() + ", expected " +
                   shape_text(want, (int)src_ne.size());
            return nullptr;
        }
    if (plan_.size() >= max_tensors_ || dst_ne.empty() || dst_ne.size() > 4) {
        err_ = "internal: too many weights asked for";
        return nullptr;
    }
    std::vector<int64_t> ne = dst_ne;
    // Only f16 with two or more dimensions stays f16; an f16 vector or a bf16 matrix becomes f32.
    ggml_type type = (ne.size() > 1 && t->type == GGML_TYPE_F16) ? GGML_TYPE_F16 : GGML_TYPE_F32;
    // A quantized matrix (or whole rows of one) stays in its blocks for
    // mul_mat; anything else made of blocks is dequantized below.
    if (sd_quantized_type(t->type) && quantize && ne.size() == 2 && ne[0] == t->ne[0] && first % t->ne[0] == 0 &&
        !(opts_.lora && opts_.lora->touches(name))) {
        // Blocks cannot be cut inside a row, so the slice must start on one: [768, 768] taken from
        // a [768, 2304] matrix at first = 589824 starts at row 768.
        ggml_tensor *d = ggml_new_tensor(ctx_, t->type, 2, ne.data());
        if (first < 0 || first + ggml_nelements(d) > t->nelements()) {
            err_ = "internal: slice outside tensor \"" + name + "\"";
            return nullptr;
        }
        plan_.push_back({d, name, first});
        return d;
    }
    // q8_0 blocks 32 values of one row; a kernel's row is all it reads for one output channel.
    const int64_t row = ne.size() == 4 ? ne[0] * ne[1] * ne[2] : ne[0];
    // A kernel [3, 3, 320, 640] has rows of 2880 values, 90 blocks, and becomes [2880, 1, 1, 640];
    // [3, 3, 4, 320] has rows of 36 and keeps its float type.
    if (opts_.quant && quantize && (ne.size() == 2 || ne.size() == 4) && row % ggml_blck_size(GGML_TYPE_Q8_0) == 0) {
        type = GGML_TYPE_Q8_0;
        if (ne.size() == 4) ne = {row, 1, 1, ne[3]};
    }
    ggml_tensor *d = ggml_new_tensor(ctx_, type, (int)ne.size(), ne.data());
    // upload adds first to a plain pointer, so the range is settled here; flattening a kernel
    // leaves its element count unchanged.
    if (first < 0 || first + ggml_nelements(d) > t->nelements()) {
        err_ = "internal: slice outside tensor \"" + name + "\"";
        return nullptr;
    }
    plan_.push_back({d, name, first});
    return d;
}

// Call it after the last get or slice, since it allocates the tensors the context holds at that
// moment. Each plan entry reads its source in full, so a tensor cut into three slices is read
// three times.
bool WeightSet::upload(ggml_backend_t backend, std::string &err) {
    if (!err_.empty()) {
        err = err_;
        return false;
    }
    buf_ = ggml_backend_alloc_ctx_tensors(ctx_, backend);
    if (!buf_) {
        err = "out of memory for the model weights";
        return false;
    }
    std::vector<uint8_t> staged;
    for (const Source &s : plan_) {
        const int64_t n = ggml_nelements(s.dst);
        if (ggml_is_quantized(s.dst->type) && ck_.find(s.name)->type == s.dst->type) {
            // Whole rows of the stored blocks, unchanged.
            if (!ck_.read_stored(s.name, staged, err)) return false;
            // Row index times bytes per row: first = 589824 with q8_0 rows of 768 values is row
            // 768, at 816 bytes each, so byte 626688.
            const size_t at = (size_t)(s.first / s.dst->ne[0]) * ggml_row_size(s.dst->type, s.dst->ne[0]);
            ggml_backend_tensor_set(s.dst, staged.data() + at, 0, ggml_nbytes(s.dst));
            continue;
        }
        const bool merge = opts_.lora && opts_.lora->touches(s.name);
        if (s.dst->type == GGML_TYPE_F16 && !merge) {
            std::vector<ggml_fp16_t> h;
            if (!ck_.read_f16(s.name, h, err)) return false;
            ggml_backend_tensor_set(s.dst, h.data() + s.first, 0, n * sizeof(ggml_fp16_t));
            continue;
        }
        // The LoRA merges in f32, before any conversion.
        std::vector<float> f;
        if (!ck_.read_f32(s.name, f, err)) return false;
        if (merge && !opts_.lora->merge(s.name, f, err)) return false;
        // The offset comes after the merge, because merge expects all the tensor's values and not
        // just the slice.
        const float *src = f.data() + s.first;
        if (s.dst->type == GGML_TYPE_F32) {
            ggml_backend_tensor_set(s.dst, src, 0, n * sizeof(float));
            continue;
        }
        staged.resize(ggml_nbytes(s.dst));
        if (s.dst->type == GGML_TYPE_F16) {
            ggml_fp32_to_fp16_row(src, (ggml_fp16_t *)staged.data(), n);
        } else {
            const int64_t per_row = s.dst->ne[0];
            // Quantizing goes row by row, so n / per_row is the row count: 640 rows of 2880 for
            // the kernel above.
            ggml_quantize_chunk(s.dst->type, src, staged.data(), 0, n / per_row, per_row, nullptr);
        }
        ggml_backend_tensor_set(s.dst, staged.data(), 0, staged.size());
    }
    return true;
}

ggml_tensor *weight_conv_2d(ggml_context *c, ggml_tensor *kernel, ggml_tensor *x, int stride, int pad) {
    if (!ggml_is_quantized(kernel->type)) return ggml_conv_2d_direct(c, kernel, x, stride, stride, pad, pad, 1, 1);
    const int64_t in = x->ne[2], out = kernel->ne[3];
    // The flattened row hides the kernel size, so it is recovered from the input's channels: 2880
    // / 320 = 9 gives k = 3. The assert stops on a row that is not k*k*in, such as that of a
    // non-square kernel.
    const int k = (int)std::lround(std::sqrt((double)(kernel->ne[0] / in)));
    GGML_ASSERT((int64_t)k * k * in == kernel->ne[0]);
    // im2col reads only the kernel's shape from its first operand.
    ggml_tensor *shape = ggml_new_tensor_4d(c, GGML_TYPE_F16, k, k, in, 1);
    ggml_tensor *cols = ggml_im2col(c, shape, x, stride, stride, pad, pad, 1, 1, true, GGML_TYPE_F32); // [k*k*in, w', h', n]
    const int64_t ow = cols->ne[1], oh = cols->ne[2], n = cols->ne[3];
    // Each im2col column is one k*k*in patch in the order of a kernel row, so the product yields
    // all output channels of every position at once.
    ggml_tensor *y = ggml_mul_mat(c, ggml_reshape_2d(c, kernel, kernel->ne[0], out),
                                  ggml_reshape_2d(c, cols, cols->ne[0], ow * oh * n)); // [out, w' h' n]
    y = ggml_reshape_4d(c, y, out, ow, oh, n);
    // Channels come out innermost; the permute moves them behind width and height, and ggml_cont
    // turns that strided view into contiguous data.
    return ggml_cont(c, ggml_permute(c, y, 2, 0, 1, 3));
}
