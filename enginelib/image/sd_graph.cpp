// One graph run on a backend (see sd_graph.h).
#include "image/sd_graph.h"

#include <cmath>

#include "ggml-alloc.h"

ggml_backend_t sd_cpu_backend(int threads) {
    ggml_backend_t b = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    if (b) sd_set_threads(b, threads);
    return b;
}

void sd_set_threads(ggml_backend_t backend, int threads) {
    ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(ggml_backend_get_device(backend));
    auto set_threads = (ggml_backend_set_n_threads_t)ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads");
    if (set_threads && threads > 0) set_threads(backend, threads);
}

void GraphBuffer::release() {
    if (alloc_) ggml_gallocr_free(alloc_);
    alloc_ = nullptr;
}

bool run_graph(ggml_backend_t backend, size_t max_nodes, const std::function<ggml_tensor *(ggml_context *)> &build,
               const std::function<void()> &set_inputs, std::vector<float> &out, std::string &err, GraphBuffer *keep) {
    ggml_init_params ip = {ggml_tensor_overhead() * max_nodes + ggml_graph_overhead_custom(max_nodes, false), nullptr,
                           true};
    ggml_context *c = ggml_init(ip);
    if (!c) {
        err = "out of memory for a graph";
        return false;
    }
    ggml_tensor *result = build(c);
    ggml_set_output(result);
    ggml_cgraph *gf = ggml_new_graph_custom(c, max_nodes, false);
    ggml_build_forward_expand(gf, result);
    GraphBuffer once;
    GraphBuffer &buf = keep ? *keep : once;
    if (!buf.alloc_) buf.alloc_ = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend));
    bool ok = ggml_gallocr_alloc_graph(buf.alloc_, gf);
    if (ok) {
        set_inputs();
        ok = ggml_backend_graph_compute(backend, gf) == GGML_STATUS_SUCCESS;
    }
    if (ok) {
        out.resize(ggml_nelements(result));
        ggml_backend_tensor_get(result, out.data(), 0, out.size() * sizeof(float));
    } else {
        err = "a graph could not run (out of memory?)";
    }
    ggml_free(c);
    return ok;
}

ggml_tensor *multihead_attention(ggml_context *c, ggml_tensor *q, ggml_tensor *k, ggml_tensor *v, int heads,
                                 bool causal) {
    const int64_t dim = q->ne[0], hd = dim / heads, nq = q->ne[1], nk = k->ne[1];
    q = ggml_permute(c, ggml_reshape_3d(c, q, hd, heads, nq), 0, 2, 1, 3);          // hd, nq, heads
    k = ggml_permute(c, ggml_reshape_3d(c, k, hd, heads, nk), 0, 2, 1, 3);          // hd, nk, heads
    v = ggml_cont(c, ggml_permute(c, ggml_reshape_3d(c, v, hd, heads, nk), 1, 2, 0, 3)); // nk, hd, heads
    ggml_tensor *kq = ggml_scale(c, ggml_mul_mat(c, k, q), 1.0f / std::sqrt((float)hd)); // nk, nq, heads
    if (causal) kq = ggml_diag_mask_inf(c, kq, 0);
    kq = ggml_soft_max(c, kq);
    ggml_tensor *a = ggml_mul_mat(c, v, kq);                  // hd, nq, heads
    a = ggml_cont(c, ggml_permute(c, a, 0, 2, 1, 3));         // hd, heads, nq
    return ggml_reshape_2d(c, a, dim, nq);
}
