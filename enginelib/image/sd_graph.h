// Running one ggml graph of the image engine on its backend: a context for
// the graph's nodes, allocation, inputs, compute and the result copied out;
// measuring a graph's compute buffer without running it; the attention the
// UNet, the VAE and the text encoders share.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"

// The CPU backend with `threads` threads (the backends must be loaded);
// nullptr when there is none.
ggml_backend_t sd_cpu_backend(int threads);
// Sets the threads of a backend made by sd_cpu_backend (none when threads < 1).
void sd_set_threads(ggml_backend_t backend, int threads);

// The compute buffer of a graph run again and again (a UNet over the steps
// of a request): kept between runs, so each run neither allocates it anew
// nor faults its pages in again, until release().
class GraphBuffer {
  public:
    GraphBuffer() = default;
    GraphBuffer(const GraphBuffer &) = delete;
    GraphBuffer &operator=(const GraphBuffer &) = delete;
    ~GraphBuffer() { release(); }
    void release();
    // The size of the buffer held now (0 after release).
    size_t bytes() const;

  private:
    friend bool run_graph(ggml_backend_t, size_t, const std::function<ggml_tensor *(ggml_context *)> &,
                          const std::function<void()> &, std::vector<float> &, std::string &, GraphBuffer *);
    struct ggml_gallocr *alloc_ = nullptr;
};

// `build` adds the graph's nodes to the context (inputs marked with
// ggml_set_input) and returns the output; `set_inputs` fills the inputs
// once they are allocated. max_nodes bounds the graph. Without `keep` the
// compute buffer is allocated for this run alone.
bool run_graph(ggml_backend_t backend, size_t max_nodes, const std::function<ggml_tensor *(ggml_context *)> &build,
               const std::function<void()> &set_inputs, std::vector<float> &out, std::string &err,
               GraphBuffer *keep = nullptr);

// The compute buffer run_graph would allocate for the graph `build` makes,
// measured by the graph allocator without allocating it.
size_t measure_graph(ggml_backend_t backend, size_t max_nodes, const std::function<ggml_tensor *(ggml_context *)> &build);

// Multi-head attention through ggml's fused kernel (no score matrix is
// kept): q [dim, n_q, batch], k and v [dim, n_kv, batch] (already
// projected), dim split into `heads` equal parts; scaled dot products, soft
// max over the keys (each query only sees keys up to its own position when
// causal; with key_mask, [n_kv, 1, 1, batch] f32 of 0 or -inf, only the keys
// its batch entry marks 0). Result [dim, n_q, batch].
// score_bias, [n_kv, n_q, heads, 1] f32, is added to each head's scores
// before the soft max (T5's relative position bias; held in f16 by the
// kernel, like the masks); scale replaces 1/sqrt(head dim) when it is not 0.
ggml_tensor *multihead_attention(ggml_context *c, ggml_tensor *q, ggml_tensor *k, ggml_tensor *v, int heads,
                                 bool causal, ggml_tensor *key_mask = nullptr, ggml_tensor *score_bias = nullptr,
                                 float scale = 0.0f);
