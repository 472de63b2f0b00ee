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

size_t GraphBuffer::bytes() const { return alloc_ ? ggml_gallocr_get_buffer_size(alloc_, 0) : 0; }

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

size_t measure_graph(ggml_backend_t backend, size_t max_nodes, const std::function<ggml_tensor *(ggml_context *)> &build) {
    ggml_init_params ip = {ggml_tensor_overhead() * max_nodes + ggml_graph_overhead_custom(max_nodes, false), nullptr,
                           true};
    ggml_context *c = ggml_init(ip);
    if (!c) return 0;
    ggml_tensor *result = build(c);
    ggml_set_output(result);
    ggml_cgraph *gf = ggml_new_graph_custom(c, max_nodes, false);
    ggml_build_forward_expand(gf, result);
    ggml_gallocr_t alloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend));
    size_t size = 0;
    ggml_gallocr_reserve_n_size(alloc, gf, nullptr, nullptr, &size);
    ggml_gallocr_free(alloc);
    ggml_free(c);
    return size;
}

ggml_tensor *multihead_attention(ggml_context *c, ggml_tensor *q, ggml_tensor *k, ggml_tensor *v, int heads,
                                 bool causal, ggml_tensor *key_mask, ggml_tensor *score_bias, float scale) {
    const int64_t dim = q->ne[0], hd = dim / heads, nq = q->ne[1], nk = k->ne[1], batch = q->ne[2];
    // The fused kernel's layout: [hd, tokens, heads, batch]; K and V stay in
    // f32, so the scores are as exact as a plain soft max of them.
    auto heads_of = [&](ggml_tensor *t) {
        return ggml_permute(c, ggml_reshape_4d(c, t, hd, heads, t->ne[1], t->ne[2]), 0, 2, 1, 3);
    };
    ggml_tensor *mask = nullptr;
    if (causal) {
        // 0 where a query may look (keys up to its own position), -inf after.
        ggml_tensor *m = ggml_fill(c, ggml_new_tensor_2d(c, GGML_TYPE_F32, nk, nq), -INFINITY);
        mask = ggml_cast(c, ggml_tri(c, m, GGML_TRI_TYPE_UPPER), GGML_TYPE_F16);
    } else if (key_mask) {
        // The same row of keys for every query of a batch entry.
        mask = ggml_cast(c, ggml_repeat_4d(c, key_mask, nk, nq, 1, batch), GGML_TYPE_F16);
    }
    if (score_bias) {
        // The kernel adds its mask to the scores, per head when the mask has one plane per head.
        GGML_ASSERT(!mask && score_bias->ne[0] == nk && score_bias->ne[1] == nq && score_bias->ne[2] == heads);
        mask = ggml_cast(c, score_bias, GGML_TYPE_F16);
    }
    ggml_tensor *a = ggml_flash_attn_ext(c, heads_of(q), heads_of(k), heads_of(v), mask,
                                         scale != 0.0f ? scale : 1.0f / std::sqrt((float)hd), 0.0f, 0.0f);
    ggml_flash_attn_ext_set_prec(a, GGML_PREC_F32);
    return ggml_reshape_3d(c, a, dim, nq, batch); // [hd, heads, nq, batch] is [dim, nq, batch]
}
