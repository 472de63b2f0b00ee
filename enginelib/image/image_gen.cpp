// The image engine: loads Stable Diffusion checkpoints and turns prompts
// (and init images) into PNG images, all on ggml.
//
// A request runs: the prompt and the negative prompt through the CLIP text
// encoder (text_encoder.*), or SDXL's two (conditioning.*: emphasis weights,
// 77-token windows, clip_skip; SDXL's pooled text and image size go to the UNet
// as its label vector); seeded noise at the first sigma of the schedule
// (schedule.*), or for image-to-image the init image (common/image_io.*:
// decoded, resized) through the VAE encoder (tiled unless notile), noised to
// where denoising_strength starts; one of six samplers (diffusion_samplers.*)
// over the UNet (unet.*) with classifier-free guidance (prompt and negative
// prompt as one batch of two); the VAE decoder (vae.*, tiled unless notile)
// or the approximate TAESD decoder (taesd.*); PNG out. An abort ends a
// request after the prompt encoding or after the sampling step that runs.
// Before it runs, a request's memory is measured (image_memory_estimate).
//
// The checkpoint (sd_checkpoint.*: safetensors or GGUF, f32/f16/bf16 or
// GGUF's quantized types) is read through sd_weights.* (q8_0 with quant, a
// LoRA merged by lora.*). SD 3.x and Flux run the same way over their
// diffusion transformers (flow_parts.*: CLIP-L, CLIP-G and T5 from the
// checkpoint or their own files, then mmdit.* or flux_dit.*), sampled on the
// flow-matching levels (flow_matching.*) and decoded by a 16-channel VAE.
#include "image/image_gen.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <random>

#include "common/backends.h"
#include "common/engine_log.h"
#include "common/engine_state.h"
#include "common/image_io.h"
#include "common/worker_threads.h"
#include "image/conditioning.h"
#include "image/diffusion_samplers.h"
#include "image/flow_matching.h"
#include "image/flow_parts.h"
#include "image/lora.h"
#include "image/sd_graph.h"

namespace {

std::unique_ptr<ImageModel> image;
std::atomic<bool> merges_missing{false};
std::atomic<int32_t> images_made{0};
std::atomic<float> step_seconds{0.0f};
// The running image's progress: steps done (-1: none running) of steps.
std::atomic<int32_t> progress_step{-1}, progress_steps{0};
std::mutex error_mutex;
std::string last_error;

void set_error(const std::string &e) {
    std::lock_guard<std::mutex> lock(error_mutex);
    last_error = e;
}

// The UNet's prediction kind. SD 1.x predicts noise. SD 2.x comes both ways
// (the 512 base models predict noise, the 768 ones velocity) and the file
// does not say, so ask the model: at the noisiest step its input is nearly
// pure noise, which a noise predictor returns nearly unchanged while a
// velocity predictor's answer is mostly the (unknown) clean image.
Prediction detect_prediction(ImageModel &m, std::string &err, bool &ok) {
    ok = true;
    if (m.version != SdVersion::sd2) return Prediction::eps;
    const int side = 2 << (m.unet->levels() - 1);
    std::vector<float> x((size_t)side * side * 4), out;
    gaussian_noise(42, x);
    const std::vector<float> ctx((size_t)m.unet->context_dim() * 77, 0.0f);
    if (!m.unet->eval(x, side, side, 999.0f, ctx, 77, out, err)) {
        ok = false;
        return Prediction::eps;
    }
    double xo = 0, oo = 0, xx = 0;
    for (size_t i = 0; i < x.size(); i++) {
        xo += (double)x[i] * out[i];
        oo += (double)out[i] * out[i];
        xx += (double)x[i] * x[i];
    }
    return oo > 0 && xo / std::sqrt(oo * xx) > 0.5 ? Prediction::eps : Prediction::v;
}

// SD 1.x, 2.x and SDXL's text encoders, tokenizer and UNet, checked to fit together.
bool load_unet_parts(const sd_load_model_inputs &in, ImageModel &m, const std::vector<std::string> &merges,
                     const WeightOptions &opts, std::string &err) {
    // SDXL: CLIP ViT-L, then OpenCLIP bigG beside it.
    const bool xl = m.version == SdVersion::sdxl;
    m.text = std::make_unique<ClipTextModel>();
    if (xl) m.text2 = std::make_unique<ClipTextModel>();
    const bool text_ok = xl ? m.text->load(*m.checkpoint, ClipLayout::sdxl_l, m.backend, err, opts) &&
                                  m.text2->load(*m.checkpoint, ClipLayout::sdxl_g, m.backend, err, opts)
                            : m.text->load(*m.checkpoint, m.version, m.backend, err, opts);
    if (!text_ok) {
        err = std::string(in.model_filename) + ": " + err;
        return false;
    }
    if (!m.tokenizer.init(merges, m.text->config().vocab, err)) {
        err = "CLIP merges table: " + err;
        return false;
    }
    m.unet = std::make_unique<Unet>();
    if (!m.unet->load(*m.checkpoint, m.version, m.backend, err, opts)) {
        err = std::string(in.model_filename) + ": " + err;
        return false;
    }
    // The UNet's graphs are most of the work: its width sets the threads of every graph.
    // (No count given: the CPU backend's own default.)
    sd_set_threads(m.backend, graph_threads(in.threads > 0 ? in.threads : GGML_DEFAULT_N_THREADS, m.unet->channels()));
    const int text_width = m.text->config().width + (xl ? m.text2->config().width : 0);
    if (m.unet->context_dim() != text_width) {
        err = std::string(in.model_filename) + ": the UNet attends to " + std::to_string(m.unet->context_dim()) +
              "-wide conditioning but the text encoder is " + std::to_string(text_width) + " wide";
        return false;
    }
    // SDXL: the UNet's label vector must hold the pooled text and the size embeddings.
    const int pooled_width = xl ? m.text2->config().proj : 0;
    if (xl && sdxl_vector(std::vector<float>(pooled_width), 64, 64, m.unet->adm_dim()).empty()) {
        err = std::string(in.model_filename) + ": the UNet's label embedding takes " +
              std::to_string(m.unet->adm_dim()) + " values, which is not the " + std::to_string(pooled_width) +
              " of the pooled text and six size embeddings";
        return false;
    }
    return true;
}

} // namespace

ImageModel::~ImageModel() {
    taesd.reset();
    vae.reset();
    unet.reset();
    mmdit.reset();
    flux.reset();
    t5.reset();
    text2.reset();
    text.reset();
    if (backend) ggml_backend_free(backend);
}

bool load_image_parts(const sd_load_model_inputs &in, ImageModel &m, std::string &err, bool &no_merges) {
    no_merges = false;
    if (!text_set(in.model_filename)) {
        err = "no image model file was given";
        return false;
    }
    m.checkpoint = Checkpoint::open(in.model_filename, err);
    if (!m.checkpoint) return false;
    std::string missing;
    m.version = detect_sd_version(*m.checkpoint, !text_set(in.vae_filename), missing);
    if (m.version == SdVersion::unknown) {
        err = std::string(in.model_filename) + " is not a Stable Diffusion checkpoint this engine knows: " + missing +
              " is missing";
        return false;
    }
    const bool flow = m.version == SdVersion::sd3 || m.version == SdVersion::flux;
    if (!flow)
        for (const char *extra : {in.t5xxl_filename, in.clipl_filename, in.clipg_filename})
            if (text_set(extra))
                engine_log(LogLevel::notice, "ImgGen: %s is ignored: T5-XXL, CLIP-L and CLIP-G files are for "
                                             "SD 3.x and Flux.\n", extra);
    // The table before any weights: a missing one fails the load at once.
    std::vector<std::string> merges;
    const MergesLookup lookup =
        find_clip_merges(*m.checkpoint, text_set(in.executable_path) ? in.executable_path : "", merges, err);
    if (lookup != MergesLookup::found) {
        no_merges = lookup == MergesLookup::missing;
        if (!no_merges) err = "CLIP merges table: " + err;
        return false;
    }
    if (!(m.backend = sd_cpu_backend(in.threads))) {
        err = "no CPU compute backend could be loaded from " + library_dir();
        return false;
    }
    // Load options: q8_0 weights, a LoRA merged as they are read.
    WeightOptions opts;
    opts.quant = in.quant != 0;
    Lora lora;
    if (text_set(in.lora_filename)) {
        if (!lora.load(in.lora_filename, *m.checkpoint, in.lora_multiplier, err)) {
            err = std::string("LoRA ") + in.lora_filename + ": " + err;
            return false;
        }
        opts.lora = &lora;
    }
    const bool xl = m.version == SdVersion::sdxl;
    if (flow) {
        if (!load_flow_parts(in, m, merges, opts, err)) return false;
        sd_set_threads(m.backend, graph_threads(in.threads > 0 ? in.threads : GGML_DEFAULT_N_THREADS,
                                                m.mmdit ? m.mmdit->width() : m.flux->width()));
    }
    if (!flow && !load_unet_parts(in, m, merges, opts, err)) return false;
    std::unique_ptr<Checkpoint> vae_file;
    if (text_set(in.vae_filename) && !(vae_file = Checkpoint::open(in.vae_filename, err))) {
        err = "VAE file: " + err;
        return false;
    }
    const Checkpoint &vae_ck = vae_file ? *vae_file : *m.checkpoint;
    m.vae = std::make_unique<Vae>();
    const float scale = m.version == SdVersion::sd3    ? kSd3LatentScale
                        : m.version == SdVersion::flux ? kFluxLatentScale
                        : xl                           ? kSdxlLatentScale
                                                       : kSdLatentScale;
    const float shift = m.version == SdVersion::sd3 ? kSd3LatentShift : flow ? kFluxLatentShift : 0.0f;
    if (!m.vae->load(vae_ck, m.backend, err, scale, shift)) {
        err = vae_ck.path() + ": " + err;
        return false;
    }
    const int latent = m.mmdit ? m.mmdit->in_channels() : m.flux ? m.flux->latent_channels() : 4;
    if (m.vae->channels() != latent) {
        err = vae_ck.path() + ": the VAE has " + std::to_string(m.vae->channels()) + " latent channels, the " +
              sd_version_name(m.version) + " model " + std::to_string(latent);
        return false;
    }
    m.tiled = !in.notile;
    if (in.taesd && flow) {
        engine_log(LogLevel::notice, "ImgGen: the approximate decoder (taesd) is for 4-channel latents; "
                                     "%s images decode with the VAE.\n", sd_version_name(m.version));
    } else if (in.taesd) {
        m.taesd = std::make_unique<Taesd>();
        if (!m.taesd->load(beside_program(text_set(in.executable_path) ? in.executable_path : "", kTaesdFile),
                           m.backend, err))
            return false;
    }
    bool ok = true;
    m.prediction = detect_prediction(m, err, ok);
    return ok;
}

bool image_load(const sd_load_model_inputs &in) {
    engine_log_settings(in.quiet, in.debugmode);
    init_backends();
    image.reset();
    auto m = std::make_unique<ImageModel>();
    std::string err;
    bool no_merges = false;
    const bool loaded = load_image_parts(in, *m, err, no_merges);
    merges_missing = no_merges;
    if (!loaded) {
        set_error(err);
        engine_log(LogLevel::notice, "ImgGen: cannot load the image model: %s\n", err.c_str());
        return false;
    }
    const std::string layers = std::to_string(m->text->config().layers) +
                               (m->text2 ? " + " + std::to_string(m->text2->config().layers) : "");
    if (m->flow()) {
        engine_log(LogLevel::info, "ImgGen: %s checkpoint: CLIP of %s layers, T5 of %d layers, transformer %d wide, "
                   "16-channel VAE.\n", sd_version_name(m->version), layers.c_str(), m->t5->config().layers,
                   m->mmdit ? m->mmdit->width() : m->flux->width());
    } else {
        engine_log(LogLevel::info, "ImgGen: %s checkpoint (%s prediction): text encoder of %s layers and %d tokens, "
               "UNet of %d levels, %s decoder.\n", sd_version_name(m->version),
               m->prediction == Prediction::v ? "v" : "noise", layers.c_str(), m->text->config().vocab,
               m->unet->levels(), m->taesd ? "approximate (taesd)" : m->tiled ? "tiled VAE" : "VAE");
    }
    image = std::move(m);
    set_error("");
    return true;
}

namespace {

// The reason of an image that an abort ended: not a failure worth a notice.
constexpr const char *kStopped = "stopped on request";

uint64_t request_seed(int32_t seed) {
    if (seed >= 0) return (uint64_t)seed;
    std::random_device rd;
    return ((uint64_t)rd() << 32) ^ rd();
}

// The starting latents of image-to-image: the init image at the request
// size through the VAE encoder.
bool init_latent(ImageModel &m, const char *b64, int w, int h, std::vector<float> &latent, std::string &err) {
    std::string bytes;
    RgbImage img;
    if (!image_bytes_from_base64(b64, bytes, err) || !decode_image(bytes, img, err)) return false;
    if (img.w != w || img.h != h) img = resize_rgb(img, w, h);
    if (!m.vae->encode(img.px, w, h, latent, err, m.tiled)) {
        err = "encoding the init image: " + err;
        return false;
    }
    return true;
}

// Whether the engine makes images of the request's size (err says which it makes).
bool size_ok(const ImageModel &m, const sd_generation_inputs &in, std::string &err) {
    const int w = in.width, h = in.height;
    // The transformers take 2x2 latent patches; SD 3.x's position table bounds its sides.
    const int step = m.flow() ? 16 : 8 << (m.unet->levels() - 1);
    const int most = m.mmdit ? std::min(2048, 16 * m.mmdit->pos_side()) : 2048;
    if (w >= 64 && h >= 64 && w <= most && h <= most && w % step == 0 && h % step == 0) return true;
    err = "the image size " + std::to_string(w) + "x" + std::to_string(h) +
          " is not one this engine makes (multiples of " + std::to_string(step) + ", 64 to " + std::to_string(most) +
          " a side)";
    return false;
}

// The sampling loop (run: over `sigmas`, calling progress after each step)
// with the progress, abort and step timing of every request, then x decoded.
bool sample_and_decode(ImageModel &m, const std::vector<float> &sigmas, std::vector<float> &x, int lw, int lh,
                       RgbImage &result, std::string &err,
                       const std::function<bool(const std::function<bool(int, int)> &)> &run) {
    const auto started = std::chrono::steady_clock::now();
    const int n_steps = (int)sigmas.size() - 1;
    progress_steps = n_steps; // image-to-image runs only the steps below its strength
    // An abort ends sampling after the step that is running.
    auto progress = [&](int done, int total) {
        progress_step = done;
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        const bool go_on = !stats.abort_requested;
        engine_log(LogLevel::info, "\rImgGen: step %d/%d, %.2f s/step%s", done, total, s / done,
                   done == total || !go_on ? "\n" : "");
        return go_on;
    };
    const bool sampled = n_steps == 0 || run(progress);
    if (m.unet) m.unet->release_buffer();
    if (m.mmdit) m.mmdit->release_buffer();
    if (m.flux) m.flux->release_buffer();
    if (stats.abort_requested) {
        err = kStopped;
        return false;
    }
    if (!sampled) {
        if (err.empty()) err = "sampling failed";
        return false;
    }
    if (n_steps > 0)
        step_seconds = (float)(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() /
                               n_steps);

    result.w = lw * 8;
    result.h = lh * 8;
    const bool ok = m.taesd ? m.taesd->decode(x, lw, lh, result.px, err)
                            : m.vae->decode(x, lw, lh, m.tiled, result.px, err);
    if (!ok) err = "decoding the image: " + err;
    return ok;
}

bool generate_flow(ImageModel &m, const sd_generation_inputs &in, int steps, uint64_t seed, SampleMethod method,
                   RgbImage &result, std::string &err);

// One request: conditioning, noise, sampling and decoding. False with err.
bool generate(ImageModel &m, const sd_generation_inputs &in, RgbImage &result, std::string &err) {
    const int w = in.width, h = in.height;
    if (!size_ok(m, in, err)) return false;
    const int steps = std::clamp((int)in.sample_steps, 1, 1000);
    const uint64_t seed = request_seed(in.seed);
    const SampleMethod method = sample_method_from_name(text_set(in.sample_method) ? in.sample_method : "");
    if (m.flow()) return generate_flow(m, in, steps, seed, method, result, err);
    const int clip_skip = in.clip_skip > 0 ? in.clip_skip : default_clip_skip(m.version);

    // Each prompt's conditioning, and for SDXL its label vector (the pooled
    // text and the image size). Guidance at 1 never looks at the negative
    // prompt: it is not encoded then.
    std::vector<float> pos, neg, pos_y, neg_y;
    auto encode = [&](const char *prompt, std::vector<float> &ctx, std::vector<float> &y) {
        int windows = 0;
        const std::string text = text_set(prompt) ? prompt : "";
        if (m.version != SdVersion::sdxl)
            return encode_prompt(*m.text, m.tokenizer, m.version, text, clip_skip, ctx, windows, err);
        std::vector<float> pooled;
        if (!encode_prompt_sdxl(*m.text, *m.text2, m.tokenizer, text, clip_skip, ctx, windows, pooled, err))
            return false;
        y = sdxl_vector(pooled, w, h, m.unet->adm_dim());
        return true;
    };
    if (!encode(in.prompt, pos, pos_y) || (in.cfg_scale != 1.0f && !encode(in.negative_prompt, neg, neg_y))) {
        err = "encoding the prompt: " + err;
        return false;
    }
    if (stats.abort_requested) {
        err = kStopped;
        return false;
    }

    const int lw = w / 8, lh = h / 8;
    std::vector<float> sigmas = m.schedule.sampling_sigmas(steps);
    std::vector<float> noise((size_t)lw * lh * 4), x;
    gaussian_noise(seed, noise);
    if (text_set(in.init_images)) {
        if (!init_latent(m, in.init_images, w, h, x, err)) return false;
        const float strength = std::clamp(in.denoising_strength, 0.0f, 1.0f);
        const int t_enc = (int)(strength * steps);
        sigmas.erase(sigmas.begin(), sigmas.end() - (t_enc + 1));
    } else {
        x.assign(noise.size(), 0.0f);
    }
    for (size_t i = 0; i < x.size(); i++) x[i] += noise[i] * sigmas[0];

    // With guidance, the prompt and the negative prompt are one batch of two.
    const Unet::Cond cond{pos, (int)(pos.size() / m.unet->context_dim()), pos_y},
        uncond{neg, (int)(neg.size() / m.unet->context_dim()), neg_y};
    const GuidedFn model = [&](const std::vector<float> &x_in, float t, std::vector<float> &out) {
        return in.cfg_scale == 1.0f ? m.unet->eval(x_in, lw, lh, t, pos, cond.tokens, out, err, pos_y)
                                    : m.unet->eval_guided(x_in, lw, lh, t, cond, uncond, in.cfg_scale, out, err);
    };
    const Denoiser denoiser = model_denoiser(m.schedule, m.prediction, model);
    return sample_and_decode(m, sigmas, x, lw, lh, result, err, [&](const std::function<bool(int, int)> &progress) {
        return sample(method, denoiser, x, sigmas, seed, progress);
    });
}

// SD 3.x and Flux: the prompt through CLIP and T5, noise at sigma 1 (or the
// init image mixed with noise where its strength starts), the flow sampler
// over the transformer's velocity. SD 3.x guides with the negative prompt
// as the UNet does; Flux's distilled guidance takes the request's cfg scale
// (above 1; else the usual 3.5) as its embedding and reads no negative prompt.
bool generate_flow(ImageModel &m, const sd_generation_inputs &in, int steps, uint64_t seed, SampleMethod method,
                   RgbImage &result, std::string &err) {
    const int w = in.width, h = in.height, lw = w / 8, lh = h / 8;
    const bool sd3 = m.mmdit != nullptr, guided = sd3 && in.cfg_scale != 1.0f;
    const float flux_guidance = in.cfg_scale > 1.0f ? in.cfg_scale : 3.5f;
    const FlowTextEncoders enc{m.text.get(), m.text2.get(), &m.tokenizer, m.t5.get(), m.t5_tokenizer.get()};
    std::vector<float> pos, neg, pos_y, neg_y;
    int pos_n = 0, neg_n = 0;
    auto encode = [&](const char *prompt, std::vector<float> &ctx, int &n, std::vector<float> &y) {
        const std::string text = text_set(prompt) ? prompt : "";
        return sd3 ? encode_prompt_sd3(enc, text, in.clip_skip, ctx, n, y, err)
                   : encode_prompt_flux(enc, text, m.flux->has_guidance() ? kFluxDevT5Tokens : kFluxSchnellT5Tokens,
                                        ctx, n, y, err);
    };
    if (!encode(in.prompt, pos, pos_n, pos_y) || (guided && !encode(in.negative_prompt, neg, neg_n, neg_y))) {
        err = "encoding the prompt: " + err;
        return false;
    }
    if (stats.abort_requested) {
        err = kStopped;
        return false;
    }
    // Flux (dev) shifts its levels by the image's size, schnell not at all.
    const float shift = sd3 ? kSd3Shift : m.flux->has_guidance() ? flux_shift((lw / 2) * (lh / 2)) : 1.0f;
    std::vector<float> sigmas = flow_sigmas(steps, shift);
    std::vector<float> noise((size_t)lw * lh * m.vae->channels()), x;
    gaussian_noise(seed, noise);
    if (text_set(in.init_images)) {
        std::vector<float> x0;
        if (!init_latent(m, in.init_images, w, h, x0, err)) return false;
        const int t_enc = (int)(std::clamp(in.denoising_strength, 0.0f, 1.0f) * steps);
        sigmas.erase(sigmas.begin(), sigmas.end() - (t_enc + 1));
        x = flow_noised(x0, noise, sigmas[0]);
    } else {
        x = noise;
    }
    const Mmdit::Cond cond{pos, pos_n, pos_y}, uncond{neg, neg_n, neg_y};
    const VelocityFn velocity = [&](const std::vector<float> &x_in, float sigma, std::vector<float> &v) {
        if (!sd3) return m.flux->eval(x_in, lw, lh, sigma, pos, pos_n, pos_y, flux_guidance, v, err);
        return guided ? m.mmdit->eval_guided(x_in, lw, lh, sigma, cond, uncond, in.cfg_scale, v, err)
                      : m.mmdit->eval(x_in, lw, lh, sigma, cond, v, err);
    };
    const Denoiser denoiser = flow_denoiser(velocity);
    return sample_and_decode(m, sigmas, x, lw, lh, result, err, [&](const std::function<bool(int, int)> &progress) {
        return sample_flow(method, denoiser, x, sigmas, seed, progress);
    });
}

} // namespace

int64_t image_memory_estimate(const sd_generation_inputs &in) {
    if (!image) return -1;
    const ImageModel &m = *image;
    std::string err;
    if (!size_ok(m, in, err)) return 0;
    const int lw = in.width / 8, lh = in.height / 8;
    // The conditioning is as long as the longer prompt's 77-token windows.
    const bool guided = in.cfg_scale != 1.0f;
    size_t windows = m.tokenizer.windows(text_set(in.prompt) ? in.prompt : "", 0).size();
    if (guided) windows = std::max(windows, m.tokenizer.windows(text_set(in.negative_prompt) ? in.negative_prompt : "", 0).size());
    const int tokens = (int)std::max<size_t>(windows, 1) * 77;
    // The stages run one after the other, each freeing its buffer: the largest one counts.
    // SD 3.x reads CLIP's windows then as many T5 sequences; Flux one T5 sequence.
    size_t peak = m.mmdit  ? m.mmdit->compute_bytes(lw, lh, 2 * tokens, guided)
                  : m.flux ? m.flux->compute_bytes(lw, lh, m.flux->has_guidance() ? kFluxDevT5Tokens
                                                                                  : kFluxSchnellT5Tokens)
                           : m.unet->compute_bytes(lw, lh, tokens, guided);
    peak = std::max(peak, m.taesd ? m.taesd->compute_bytes(lw, lh) : m.vae->decode_bytes(lw, lh, m.tiled));
    if (text_set(in.init_images)) peak = std::max(peak, m.vae->encode_bytes(in.width, in.height, m.tiled));
    // Beside them, the request's own pictures: the tiled decoder's sums and weights, the init image.
    return (int64_t)(peak + (size_t)in.width * in.height * 8 * sizeof(float));
}

sd_generation_outputs image_generate(const sd_generation_inputs &in) {
    static thread_local std::string png;
    if (!image) {
        set_error("no image model is loaded");
        return sd_generation_outputs{0, ""};
    }
    // Running from here to the return, whichever way it ends.
    progress_steps = std::clamp((int)in.sample_steps, 1, 1000);
    progress_step = 0;
    struct EndProgress {
        ~EndProgress() {
            progress_step = -1;
            progress_steps = 0;
        }
    } end_progress;
    RgbImage img;
    std::string err;
    if (!generate(*image, in, img, err)) {
        set_error(err);
        engine_log(err == kStopped ? LogLevel::info : LogLevel::notice, "ImgGen: %s\n", err.c_str());
        return sd_generation_outputs{0, ""};
    }
    png = png_base64(img);
    images_made++;
    set_error("");
    return sd_generation_outputs{1, png.c_str()};
}

bool image_merges_missing() { return merges_missing; }

int32_t image_count() { return images_made; }

int32_t image_progress(int32_t *steps) {
    const int32_t step = progress_step;
    if (steps) *steps = step < 0 ? 0 : progress_steps.load();
    return step;
}

float image_step_seconds() { return step_seconds; }

const char *image_last_error() {
    static thread_local std::string copy;
    std::lock_guard<std::mutex> lock(error_mutex);
    copy = last_error;
    return copy.c_str();
}
