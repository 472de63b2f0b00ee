// Reading named checkpoint tensors onto a backend (see sd_weights.h).
#include "sd_weights.h"

namespace {

// Shows at least one dimension, so ne needs one entry even when n is 0. Sizes 3, 4, 5 with n = 2
// give "3 x 4".
std::string shape_text(const int64_t *ne, size_t n) {
    std::string s;
    for (size_t d = 0; d < std::max(n, (size_t)1); d++) {
        if (d) s += " x ";
        s += std::to_string(ne[d]);
    }
    return s;
}

} // namespace

WeightSet::WeightSet(const Checkpoint &ck, size_t max_tensors) : ck_(ck), max_tensors_(max_tensors) {
    // no_alloc: the context holds tensor descriptions alone, with room for max_tensors of them.
    // upload allocates the data.
    ggml_init_params ip = {max_tensors * ggml_tensor_overhead(), nullptr, true};
    ctx_ = ggml_init(ip);
}

WeightSet::~WeightSet() {
    if (buf_) ggml_backend_buffer_free(buf_);
    if (ctx_) ggml_free(ctx_);
}

ggml_tensor *WeightSet::get(const std::string &name, const std::vector<int64_t> &ne) { return slice(name, ne, ne, 0); }

// Plans a tensor filled from a contiguous run of the source's elements, starting at first. The
// first error is kept in err_, makes later requests return null and is reported by upload.
ggml_tensor *WeightSet::slice(const std::string &name, const std::vector<int64_t> &src_ne,
                              const std::vector<int64_t> &dst_ne, int64_t first) {
    if (!err_.empty()) return nullptr;
    const CheckpointTensor *t = ck_.float_tensor(name, err_);
    if (!t) return nullptr;
    // Unnamed dimensions must be 1, as ggml pads shapes.
    int64_t want[4] = {1, 1, 1, 1};
    for (size_t d = 0; d < src_ne.size() && d < 4; d++) want[d] = src_ne[d];
    for (int d = 0; d < 4; d++)
        if (t->ne[d] != want[d]) {
            err_ = "tensor \"" + name + "\" has shape " + shape_text(t->ne, t->n_dims) + ", expected " +
                   shape_text(want, src_ne.size());
            return nullptr;
        }
    // Checked before ggml_new_tensor, because the context has no room for more.
    if (plan_.size() >= max_tensors_ || dst_ne.empty() || dst_ne.size() > 4) {
        err_ = "internal: too many weights asked for";
        return nullptr;
    }
    // Half precision is kept for tensors of two or more dimensions; the rest become F32.
    const ggml_type type = (dst_ne.size() > 1 && t->type == GGML_TYPE_F16) ? GGML_TYPE_F16 : GGML_TYPE_F32;
    ggml_tensor *d = ggml_new_tensor(ctx_, type, (int)dst_ne.size(), dst_ne.data());
    // Counted in elements: from a source of 12, a slice of 4 may start at 0 to 8.
    if (first < 0 || first + ggml_nelements(d) > t->nelements()) {
        err_ = "internal: slice outside tensor \"" + name + "\"";
        return nullptr;
    }
    plan_.push_back({d, name, first});
    return d;
}

// Call after the last get or slice, since the buffer is allocated once for the tensors planned so
// far.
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
    // Reads each source tensor whole into a temporary and copies its part, so two slices of one
    // tensor read it twice.
    for (const Source &s : plan_) {
        const int64_t n = ggml_nelements(s.dst);
        if (s.dst->type == GGML_TYPE_F16) {
            std::vector<ggml_fp16_t> h;
            if (!ck_.read_f16(s.name, h, err)) return false;
            ggml_backend_tensor_set(s.dst, h.data() + s.first, 0, n * sizeof(ggml_fp16_t));
        } else {
            std::vector<float> f;
            if (!ck_.read_f32(s.name, f, err)) return false;
            ggml_backend_tensor_set(s.dst, f.data() + s.first, 0, n * sizeof(float));
        }
    }
    return true;
}
