// The TAESD decoder on ggml (see taesd.h). The published decoder is one
// sequence whose layer indices name its tensors:
//   0 clamp tanh(x / 3) * 3; 1 conv 4 -> C; 2 ReLU;
//   3-5 blocks; 6 doubling; 7 conv without bias;
//   8-10 blocks; 11 doubling; 12 conv without bias;
//   13-15 blocks; 16 doubling; 17 conv without bias;
//   18 block; 19 conv C -> 3.
// A block is conv, ReLU, conv, ReLU, conv ("N.conv.0", ".2", ".4"), added
// to its input, then ReLU. Every conv is 3x3 with padding 1; the result is
// RGB in [0, 1].
#include "image/taesd.h"

#include <cmath>
#include <sys/stat.h>

#include "image/sd_graph.h"

Taesd::Taesd() = default;
Taesd::~Taesd() = default;

// backend_ is cleared first and set only after the upload has succeeded. decode() and
// compute_bytes() test it, so after a failed load, or a failed reload, the object refuses to run
// instead of using half-built steps.
bool Taesd::load(const std::string &path, ggml_backend_t backend, std::string &err) {
    backend_ = nullptr;
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        err = "no TAESD decoder: " + path + " does not exist. That file is the decoder of TAESD, the tiny "
              "approximate autoencoder of SD 1.x and 2.x latents (taesd_decoder.safetensors from the TAESD "
              "release by madebyollin); place it beside the program as " + std::string(kTaesdFile) +
              ", or start without --sdvaeauto to decode with the model's own VAE";
        return false;
    }
    steps_.clear();
    file_ = Checkpoint::open(path, err);
    if (!file_) {
        err = "TAESD decoder " + err;
        return false;
    }
    // The first convolution identifies the file and gives its channel count. ggml lists dimensions
    // in the reverse of PyTorch's order: kernel width, kernel height, input channels, output
    // channels, so ne[2] is the latent's 4 and ne[3] is C.
    const CheckpointTensor *first = file_->float_tensor("1.weight", err);
    if (!first || first->n_dims != 4 || first->ne[0] != 3 || first->ne[1] != 3 || first->ne[2] != 4 ||
        first->ne[3] < 1 || first->ne[3] > 1024) {
        err = path + " is not a TAESD decoder: " +
              (first ? "tensor \"1.weight\" is no 3x3 convolution from 4 latent channels" : err);
        return false;
    }
    const int ch = (int)first->ne[3];
    // The steps below ask for 2 + 10 * 6 + 3 + 2 = 67 tensors, which fits in the 96 given here.
    weights_ = std::make_unique<WeightSet>(*file_, 96);
    WeightSet &ws = *weights_;
    // A convolution without bias keeps a null b, which conv() takes as the sign to skip the
    // addition.
    auto conv_w = [&](const std::string &p, int in, int out, bool bias) {
        return Conv{ws.get(p + ".weight", {3, 3, in, out}), bias ? ws.get(p + ".bias", {out}) : nullptr};
    };
    // All three convolutions go from C to C channels, as the block's result is added to its input
    // and the shapes must agree.
    auto block = [&](int i) {
        const std::string p = std::to_string(i) + ".conv.";
        return Step{Step::block, conv_w(p + "0", ch, ch, true), conv_w(p + "2", ch, ch, true), conv_w(p + "4", ch, ch, true)};
    };
    steps_.push_back({Step::conv_relu, conv_w("1", 4, ch, true), {}, {}});
    for (int stage = 0; stage < 3; stage++) {
        // Each stage spans five layer indices: three blocks, the doubling, which has no tensors,
        // and its convolution at at + 4, so 7, 12 and 17.
        const int at = 3 + 5 * stage; // 3, 8, 13
        for (int i = 0; i < 3; i++) steps_.push_back(block(at + i));
        steps_.push_back({Step::upsample_conv, conv_w(std::to_string(at + 4), ch, ch, false), {}, {}});
    }
    steps_.push_back(block(18));
    steps_.push_back({Step::conv_out, conv_w("19", ch, 3, true), {}, {}});
    if (!ws.upload(backend, err)) {
        err = path + ": " + err;
        return false;
    }
    backend_ = backend;
    return true;
}

ggml_tensor *Taesd::conv(ggml_context *c, ggml_tensor *x, const Conv &w) const {
    x = weight_conv_2d(c, w.w, x, 1, 1);
    // The bias of C values becomes [1, 1, C, 1], so that ggml_add repeats it over the width and
    // height of each channel.
    return w.b ? ggml_add(c, x, ggml_reshape_4d(c, w.b, 1, 1, w.b->ne[0], 1)) : x;
}

// Only describes the computation; `in` is handed back because its data can be written only once
// the graph has memory.
ggml_tensor *Taesd::graph(ggml_context *c, int lw, int lh, ggml_tensor *&in) const {
    in = ggml_new_tensor_4d(c, GGML_TYPE_F32, lw, lh, 4, 1);
    ggml_set_input(in);
    // Squeezes outliers smoothly into -3 to 3: a latent value of 6 becomes 3 * tanh(2), about
    // 2.89, while small values pass nearly unchanged.
    ggml_tensor *x = ggml_scale(c, ggml_tanh(c, ggml_scale(c, in, 1.0f / 3.0f)), 3.0f);
    for (const Step &s : steps_) {
        switch (s.kind) {
        case Step::conv_relu: x = ggml_relu(c, conv(c, x, s.a)); break;
        case Step::block: {
            // Reads from the inside out: a, ReLU, b, ReLU, c. The last ReLU comes after the
            // addition, not before it.
            ggml_tensor *h = conv(c, ggml_relu(c, conv(c, ggml_relu(c, conv(c, x, s.a)), s.b)), s.c);
            x = ggml_relu(c, ggml_add(c, h, x));
            break;
        }
        // Doubling comes before the convolution, which then smooths the repeated pixels. Three
        // such steps take a 64 x 64 latent to 512 x 512.
        case Step::upsample_conv: x = conv(c, ggml_upscale(c, x, 2, GGML_SCALE_MODE_NEAREST), s.a); break;
        case Step::conv_out: x = conv(c, x, s.a); break;
        }
    }
    return ggml_clamp(c, x, 0.0f, 1.0f);
}

// Measures the same graph that decode() runs, so the two cannot drift apart. `in` is only a
// placeholder here, and 0 means no model is loaded.
size_t Taesd::compute_bytes(int lw, int lh) const {
    ggml_tensor *in = nullptr;
    return backend_ ? measure_graph(backend_, kMaxNodes, [&](ggml_context *c) { return graph(c, lw, lh, in); }) : 0;
}

bool Taesd::decode(const std::vector<float> &latent, int lw, int lh, std::vector<uint8_t> &rgb, std::string &err) {
    if (!backend_ || lw < 1 || lh < 1 || lw > 256 || lh > 256 || latent.size() != (size_t)lw * lh * 4) {
        err = "the TAESD decoder takes a loaded model and a latent of 4 channels, at most 256 wide and high";
        return false;
    }
    ggml_tensor *in = nullptr;
    auto build = [&](ggml_context *c) { return graph(c, lw, lh, in); };
    // `in` is captured by reference: it is null until build has run and must be read after that.
    auto set_inputs = [&] { ggml_backend_tensor_set(in, latent.data(), 0, latent.size() * sizeof(float)); };
    std::vector<float> out;
    if (!run_graph(backend_, kMaxNodes, build, set_inputs, out, err)) {
        err = "the TAESD decoder: " + err;
        return false;
    }
    // [w, h, 3] planes to interleaved rows.
    const size_t w = (size_t)lw * 8, h = (size_t)lh * 8;
    rgb.resize(w * h * 3);
    // The output holds a whole plane per channel, so channel ch of pixel i is at ch * w * h + i.
    // The graph's clamp to [0, 1] keeps the rounded product within a byte.
    for (size_t ch = 0; ch < 3; ch++)
        for (size_t i = 0; i < w * h; i++) rgb[i * 3 + ch] = (uint8_t)std::lrint(out[ch * w * h + i] * 255.0f);
    return true;
}
