// Running one ggml graph of the image engine on its backend: a context for
// the graph's nodes, allocation, inputs, compute and the result copied out.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"

// The CPU backend with `threads` threads (the backends must be loaded);
// nullptr when there is none.
ggml_backend_t sd_cpu_backend(int threads);

// `build` adds the graph's nodes to the context (inputs marked with
// ggml_set_input) and returns the output; `set_inputs` fills the inputs
// once they are allocated. max_nodes bounds the graph.
bool run_graph(ggml_backend_t backend, size_t max_nodes, const std::function<ggml_tensor *(ggml_context *)> &build,
               const std::function<void()> &set_inputs, std::vector<float> &out, std::string &err);

// Multi-head attention: q [dim, n_q], k and v [dim, n_kv] (already
// projected), dim split into `heads` equal parts; scaled dot products, soft
// max over the keys (each query only sees keys up to its own position when
// causal). Result [dim, n_q].
ggml_tensor *multihead_attention(ggml_context *c, ggml_tensor *q, ggml_tensor *k, ggml_tensor *v, int heads,
                                 bool causal);
