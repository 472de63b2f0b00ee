// The image engine: loads Stable Diffusion checkpoints and (in time) turns
// prompts into PNG images, all on ggml.
//
// How it is built, in steps, each landed with its tests:
//   1. (done) Checkpoints and text encoders: safetensors.* (the header
//      parser, fuzzed), sd_checkpoint.* (safetensors and GGUF files, tensor
//      reading with f32/f16/bf16 conversion, version detection),
//      sd_gguf_names.h (the shortened GGUF names), clip_tokenizer.* (BPE,
//      emphasis, 77-token windows), clip_text.* (the CLIP text transformer
//      of SD 1.x and 2.x, checked against a numpy reference);
//      obx-tinymodel --sd / --sd2 write the fixture checkpoints and merges.
//   2. (done) Conditioning as the UNet takes it: conditioning.* applies
//      emphasis weights (rescaled to the unweighted mean), joins windows,
//      and knows each version's default clip_skip and padding token.
//   3. The UNet: unet_blocks.* (done, each checked against numpy: the
//      resnet block, the spatial transformer with cross-attention in both
//      projection forms, down and up sampling, the timestep embedding);
//      sd_weights.* reads named weights onto the backend and sd_graph.*
//      runs one graph (with the shared multi-head attention) for every
//      part. unet.* (done: the SD 1.x/2.x graph read from the tensors
//      present, input, middle and output blocks with their skips; 8 heads
//      for SD 1.x, 64-wide heads for SD 2.x), the SD 1.x fixture's checked
//      whole against a numpy UNet made of the same block references. To
//      come: an SD 2.x fixture of 64+ channels to check its heads whole.
//   4. Sampling: schedule.* (the noise schedule, sigmas, seeded noise) and
//      samplers.* (Euler, Euler a, Heun, DPM2, DPM++ 2M, LCM) with
//      classifier-free guidance (cfg_scale, the negative prompt); each
//      sampler's step checked against numpy; same seed, same latents.
//   5. The VAE: vae.* (decoder and encoder, mid attention, tiled decoding
//      unless notile), PNG out through the program's encoder (src/common);
//      sd_generate becomes real, sd_load_model succeeds, and the version
//      endpoint starts claiming txt2img.
//   6. Image-to-image: init image decode (PNG/JPEG), resize, VAE encode,
//      noising to denoising_strength.
//   7. Load options: vae_filename, LoRA merge (lora.*), quant (q8_0),
//      taesd (taesd.* from a side file); SDXL (second text encoder, its UNet).
//   8. Progress lines, the perf endpoint, bench/image_bench.
//   9. The program side: the A1111 and ComfyUI routes on the real engine,
//      the image UI page wired to them, end-to-end and client tests.
// Until step 5 lands, sd_load_model checks the whole checkpoint, loads the
// text side and the UNet, then reports that generation is not supported yet.
#include "image_gen.h"

#include <mutex>
#include <sys/stat.h>

#include "engine_log.h"
#include "model_load.h"

namespace {

std::unique_ptr<ImageModel> image;
std::mutex error_mutex;
std::string last_error;

void set_error(const std::string &e) {
    std::lock_guard<std::mutex> lock(error_mutex);
    last_error = e;
}

bool file_exists(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

ggml_backend_t cpu_backend(int threads) {
    ggml_backend_t b = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    if (!b) return nullptr;
    ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(ggml_backend_get_device(b));
    auto set_threads = (ggml_backend_set_n_threads_t)ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads");
    if (set_threads && threads > 0) set_threads(b, threads);
    return b;
}

// The merges table: the checkpoint's own, else the side file.
bool find_merges(const sd_load_model_inputs &in, const Checkpoint &ck, std::vector<std::string> &merges,
                 std::string &err) {
    if (!ck.merges().empty()) {
        merges = ck.merges();
        return true;
    }
    const std::string dir = text_set(in.executable_path) ? in.executable_path : "./";
    const std::string side = dir + (dir.back() == '/' ? "" : "/") + kClipMergesFile;
    if (!file_exists(side)) {
        err = "no CLIP merges table: " + ck.path() + " carries none and " + side +
              " does not exist. That file is the BPE merges list of OpenAI's CLIP tokenizer "
              "(bpe_simple_vocab_16e6.txt from the CLIP release, unpacked); place it beside the program";
        return false;
    }
    return read_merges_file(side, merges, err);
}

} // namespace

ImageModel::~ImageModel() {
    unet.reset();
    text.reset();
    if (backend) ggml_backend_free(backend);
}

bool load_image_parts(const sd_load_model_inputs &in, ImageModel &m, std::string &err) {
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
    if (m.version == SdVersion::sdxl) {
        err = "SDXL checkpoints are not supported by this engine yet";
        return false;
    }
    if (!(m.backend = cpu_backend(in.threads))) {
        err = "no CPU compute backend could be loaded from " + library_dir();
        return false;
    }
    m.text = std::make_unique<ClipTextModel>();
    if (!m.text->load(*m.checkpoint, m.version, m.backend, err)) {
        err = std::string(in.model_filename) + ": " + err;
        return false;
    }
    std::vector<std::string> merges;
    if (!find_merges(in, *m.checkpoint, merges, err)) return false;
    if (!m.tokenizer.init(merges, m.text->config().vocab, err)) {
        err = "CLIP merges table: " + err;
        return false;
    }
    m.unet = std::make_unique<Unet>();
    if (!m.unet->load(*m.checkpoint, m.version, m.backend, err)) {
        err = std::string(in.model_filename) + ": " + err;
        return false;
    }
    if (m.unet->context_dim() != m.text->config().width) {
        err = std::string(in.model_filename) + ": the UNet attends to " + std::to_string(m.unet->context_dim()) +
              "-wide conditioning but the text encoder is " + std::to_string(m.text->config().width) + " wide";
        return false;
    }
    return true;
}

bool image_load(const sd_load_model_inputs &in) {
    engine_log_settings(in.quiet, in.debugmode);
    init_backends();
    image.reset();
    for (const char *extra : {in.t5xxl_filename, in.clipl_filename, in.clipg_filename})
        if (text_set(extra))
            engine_log(LogLevel::notice, "ImgGen: %s is ignored: T5-XXL, CLIP-L and CLIP-G files are for model "
                                         "families not supported by this engine yet.\n", extra);
    auto m = std::make_unique<ImageModel>();
    std::string err;
    if (!load_image_parts(in, *m, err)) {
        set_error(err);
        engine_log(LogLevel::notice, "ImgGen: cannot load the image model: %s\n", err.c_str());
        return false;
    }
    engine_log(LogLevel::info, "ImgGen: %s checkpoint: text encoder of %d layers and %d tokens, UNet of %d levels loaded.\n",
               sd_version_name(m->version), m->text->config().layers, m->text->config().vocab, m->unet->levels());
    err = "image generation (the samplers and the VAE) is not supported by this engine yet";
    set_error(err);
    engine_log(LogLevel::notice, "ImgGen: cannot load the image model: %s\n", err.c_str());
    return false;
}

sd_generation_outputs image_generate(const sd_generation_inputs &) {
    const std::string err = "image generation is not supported by this engine yet";
    set_error(err);
    engine_log(LogLevel::notice, "ImgGen: %s\n", err.c_str());
    return sd_generation_outputs{0, ""};
}

const char *image_last_error() {
    static thread_local std::string copy;
    std::lock_guard<std::mutex> lock(error_mutex);
    copy = last_error;
    return copy.c_str();
}
