// The image engine's records: the load from the settings record, and the
// generate call with its defaults, conversions, clamps and resolution limit.
#include "engine/image.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <fstream>
#include <stdexcept>

#include "common/console.h"
#include "common/utf8.h"
#include "common/values.h"
#include "engine/library.h"
#include "engine/loaded_models.h"
#include "engine/model_files.h"
#include "engine/textgen.h"
#include "settings/settings.h"

namespace {

constexpr long long kSizeStep = 64;      // sides are whole multiples of this
constexpr long long kMaxResolution = 1024;
// Floor for the clamped limit: an sdclamped setting of 256 still allows sides of 512.
constexpr long long kClampedMinResolution = 512;
constexpr int kClampedMaxSteps = 40;

// Null until set_clip_merges_fetch runs, so start_image_engine tests it before calling.
bool (*clip_merges_fetch)() = nullptr;

// The next multiple of 64 at or below n (toward minus infinity).
long long down_to_step(long long n) {
    // The remainder takes the sign of n, hence the correction: for -10 it is -10, becomes 54, and
    // the result is -64. Without it -10 would round up to 0.
    long long r = n % kSizeStep;
    if (r < 0) r += kSizeStep;
    return n - r;
}

// A numeric field: its value when given (as a number or numeric text), else the default.
long long whole_field(const json &genparams, const char *key, long long dflt) {
    const json *v = request_value(genparams, key);
    if (!v) return dflt;
    const json n = tryparseint(*v);
    // Text that does not parse as an integer ends the request here instead of quietly becoming the
    // default; only an absent field gets that.
    if (!n.is_number_integer()) throw std::invalid_argument(std::string("\"") + key + "\" is not a whole number: " + text_or_json(*v));
    return n.get<long long>();
}

double real_field(const json &genparams, const char *key, double dflt) {
    const json *v = request_value(genparams, key);
    if (!v) return dflt;
    const json n = tryparsefloat(*v);
    // NaN is refused here because std::clamp would let it through: every comparison with NaN is
    // false.
    if (!n.is_number() || std::isnan(n.get<double>()))
        throw std::invalid_argument(std::string("\"") + key + "\" is not a number: " + text_or_json(*v));
    return n.get<double>();
}

std::string text_field(const json &genparams, const char *key, const char *dflt) {
    const json *v = request_value(genparams, key);
    return v ? text_or_json(*v) : dflt;
}

// Clamps before narrowing, so 5000000000 becomes 2147483647 instead of wrapping to an unrelated
// number.
int to_int32(long long n) { return (int)std::clamp<long long>(n, INT_MIN, INT_MAX); }

// The first image of "init_images" (a list, as A1111 clients send it, or one
// text); a data URL gives its base64 part.
std::string first_init_image(const json &genparams) {
    const json *v = request_value(genparams, "init_images");
    if (!v) return "";
    // An empty list has no element 0 to point at, so it counts as no image. A value that is not a
    // list stands for its own first entry.
    const json *first = v->is_array() ? (v->empty() ? nullptr : &(*v)[0]) : v;
    if (!first || !first->is_string()) return "";
    std::string image = first->get<std::string>();
    if (image.starts_with("data:")) {
        // "data:image/png;base64,AAAA" gives "AAAA". Without a comma there is no payload, and the
        // empty result means text-to-image.
        const size_t comma = image.find(',');
        image = comma == std::string::npos ? "" : image.substr(comma + 1);
    }
    return image;
}

// Appends an adapter's forced prompt part after ", " (or makes it the prompt).
void add_part(std::string &prompt, const json &adapter, const char *key) {
    const json *v = request_value(adapter, key);
    if (!v) return;
    const std::string part = text_or_json(*v);
    if (part.empty()) return;
    // "a cat" with the part "sharp" becomes "a cat, sharp"; an empty prompt becomes "sharp" with
    // no leading comma.
    prompt = prompt.empty() ? part : prompt + ", " + part;
}

} // namespace

std::string sdvaepath, sdlorapath;

// The record only borrows the text of the parameters through c_str(), so the strings must stay
// alive and unchanged until sd_load_model returns.
bool load_image_model(const std::string &model, const std::string &vae, const std::string &lora,
                      const std::string &t5xxl, const std::string &clipl, const std::string &clipg,
                      const std::string &clip_merges) {
    sd_load_model_inputs in{};
    in.model_filename = model.c_str();
    in.threads = args.sdthreads > 0 ? args.sdthreads : args.threads;
    in.quant = args.sdquant ? 1 : 0;
    in.taesd = args.sdvaeauto;
    in.notile = args.sdnotile;
    in.t5xxl_filename = t5xxl.c_str();
    in.clipl_filename = clipl.c_str();
    in.clipg_filename = clipg.c_str();
    in.vae_filename = vae.c_str();
    in.lora_filename = lora.c_str();
    in.lora_multiplier = (float)args.sdloramult;
    in = set_backend_props(in);
    // The merges path has to reach the library before the load that uses it. An empty path is
    // passed on too, which selects the library's own lookup. A library without this function can
    // still load as long as no file was asked for.
    if (handle->sd_set_clip_merges) {
        handle->sd_set_clip_merges(clip_merges.c_str());
    } else if (!clip_merges.empty()) {
        utfprint("Error: the engine library " + libname + " cannot read a CLIP merges file (--sdclipmerges).");
        return false;
    }
    return handle->sd_load_model(in);
}

void set_clip_merges_fetch(bool (*fetch)()) { clip_merges_fetch = fetch; }

void start_image_engine() {
    if (!model_file_present(args.sdmodel, args.ignoremissing, "Ignoring missing img model file: " + args.sdmodel,
                            "Cannot find image model file: " + args.sdmodel)) {
        // Emptying the setting leaves later readers of sdmodel with no image model, matching the
        // skipped load.
        args.sdmodel = "";
        return;
    }
    // Resolves one optional file. A file that exists has its setting rewritten to the absolute
    // path, which is also returned; a missing one prints its message and returns empty, so the
    // load goes on without it.
    auto side = [](std::string &v, const char *missing) {
        if (v.empty()) return std::string();
        if (path_exists(v)) return v = absolute_path(v);
        utfprint(missing);
        return std::string();
    };
    std::string lora = side(args.sdlora, "Missing SD LORA model file...");
    std::string vae = side(args.sdvae, "Missing SD VAE model file...");
    std::string t5 = side(args.sdt5xxl, "Missing SD T5-XXL model file...");
    std::string clipl = side(args.sdclipl, "Missing SD Clip-L model file...");
    std::string clipg = side(args.sdclipg, "Missing SD Clip-G model file...");
    std::string merges = side(args.sdclipmerges, "Missing SD CLIP merges file...");
    std::string path = absolute_path(args.sdmodel);
    fullsdmodelpath = path;
    sdvaepath = vae;
    sdlorapath = lora;
    friendlysdmodelname = model_display_name(path);
    bool ok = load_image_model(path, vae, lora, t5, clipl, clipg, merges);
    // The order of the tests matters: the fetch runs only after a failed load, and only when the
    // library itself reports the merges table missing. The retry uses the same arguments, so with
    // no merges file set the library's own lookup has to find the fetched table.
    if (!ok && clip_merges_fetch && handle->sd_clip_merges_missing && handle->sd_clip_merges_missing() &&
        clip_merges_fetch())
        ok = load_image_model(path, vae, lora, t5, clipl, clipg, merges);
    report_model_load("Image Model", ok);
    if (!ok) exit_with_error(3, "Could not load image model: " + path);
}

ImageRequest sd_prepare_request(const json &genparams) {
    ImageRequest r;
    r.prompt = text_field(genparams, "prompt", "high quality");
    r.negative_prompt = text_field(genparams, "negative_prompt", "");
    const json *request_adapter = request_value(genparams, "adapter");
    // The request's adapter replaces the loaded one as a whole, with no merging of keys. Anything
    // but an object in the request falls back to the loaded adapter.
    const json adapter = request_adapter && request_adapter->is_object() ? *request_adapter : chatcompl_adapter.get();
    if (adapter.is_object()) {
        // Runs after the defaults are filled in, so a request without a prompt and an adapter part
        // "sharp" give "high quality, sharp".
        add_part(r.negative_prompt, adapter, "add_sd_negative_prompt");
        add_part(r.prompt, adapter, "add_sd_prompt");
    }
    r.init_image = first_init_image(genparams);
    r.denoising_strength = real_field(genparams, "denoising_strength", 0.6);
    r.cfg_scale = std::clamp(real_field(genparams, "cfg_scale", 5), 1.0, 25.0);
    long long steps = std::clamp(whole_field(genparams, "steps", 20), 1LL, 80LL);
    // Rounding comes before the limit below: 700 becomes 640, and 30 becomes 0, which the minimum
    // of one step then raises to 64.
    long long width = down_to_step(whole_field(genparams, "width", 512));
    long long height = down_to_step(whole_field(genparams, "height", 512));
    // A negative seed is kept as it is; sd_generate_batch replaces it with a random one, while
    // sd_generate hands it to the library.
    r.seed = to_int32(whole_field(genparams, "seed", -1));
    r.sample_method = str_lower(text_field(genparams, "sampler_name", "k_euler_a"));
    r.clip_skip = to_int32(whole_field(genparams, "clip_skip", -1));
    // Each factor may reach 8, so the product may reach 64; sd_generate_batch cuts that to the
    // limit for the whole request.
    r.batch_size = (int)std::clamp<long long>(whole_field(genparams, "batch_size", 1), 1, kMaxImagesPerRequest);
    r.n_iter = (int)std::clamp<long long>(whole_field(genparams, "n_iter", 1), 1, kMaxImagesPerRequest);

    long long limit = kMaxResolution;
    width = std::max(width, kSizeStep);
    height = std::max(height, kSizeStep);
    if (args.sdclamped != 0) {
        steps = std::min<long long>(steps, kClampedMaxSteps);
        // A nonzero sdclamped takes the place of the usual 1024: 768 limits sides to 768, while
        // 256 is raised to 512.
        limit = std::max<long long>(args.sdclamped, kClampedMinResolution);
        utfprint("\nImgGen: Clamped Mode (For Shared Use). Step counts and resolution are clamped to " +
                 std::to_string(limit) + "x" + std::to_string(limit) + ".");
    }
    const long long larger = std::max(width, height);
    // For 1920x1080 the sides are already 1920x1024. With a limit of 1024 the ratio is 1.875,
    // giving 1024x546, and rounding down to the step makes it 1024x512.
    if (larger > limit) {
        // Both sides shrink by the same factor, so the aspect ratio stays about the same.
        const double ratio = (double)larger / (double)limit;
        // Rounding down again keeps the side within a limit that is no multiple of 64: 1600 under
        // a limit of 800 scales to 800 and ends as 768.
        width = down_to_step((long long)((double)width / ratio));
        height = down_to_step((long long)((double)height / ratio));
        // A very narrow image would lose its short side altogether.
        width = std::max(width, kSizeStep);
        height = std::max(height, kSizeStep);
    }
    r.steps = (int)steps;
    r.width = (int)width;
    r.height = (int)height;
    return r;
}

namespace {

// The returned record points into the strings of r, so r must outlive every use of it. The batch
// fields are not passed, as one call makes one image.
sd_generation_inputs library_inputs(const ImageRequest &r) {
    sd_generation_inputs in{};
    in.prompt = r.prompt.c_str();
    in.negative_prompt = r.negative_prompt.c_str();
    in.init_images = r.init_image.c_str();
    in.denoising_strength = (float)r.denoising_strength;
    in.cfg_scale = (float)r.cfg_scale;
    in.sample_steps = r.steps;
    in.width = r.width;
    in.height = r.height;
    in.seed = r.seed;
    in.sample_method = r.sample_method.c_str();
    in.clip_skip = r.clip_skip;
    return in;
}

// What the system can still hand out (MemAvailable), 0 when it does not say.
long long available_memory() {
    std::ifstream f("/proc/meminfo");
    std::string key;
    long long kb = 0;
    std::string unit;
    // Reads three words at a time, as in "MemAvailable: 8000000 kB". That line stands near the top
    // of the file, ahead of the entries without a unit that would shift the grouping. If the file
    // cannot be opened, the loop never runs and the result is 0.
    while (f >> key >> kb >> unit)
        if (key == "MemAvailable:") return kb * 1024;
    return 0;
}

constexpr long long kMB = 1024 * 1024;

} // namespace

long long image_memory_limit() {
    if (args.sdmaxmem > 0) return args.sdmaxmem * kMB;
    // Dividing first keeps the product small at the cost of a few bytes, and an unknown 0 stays 0.
    return available_memory() / 10 * 9;
}

void sd_check_memory(const ImageRequest &r) {
    if (!handle || !handle->sd_memory_estimate) return;
    // The estimate gets the same record sd_run will pass, so it is for the final size after
    // clamping, not the size asked for.
    const long long need = handle->sd_memory_estimate(library_inputs(r)), limit = image_memory_limit();
    // Zero or less on either side means unknown and lets the request pass; a need exactly equal to
    // the limit passes too.
    if (need <= 0 || limit <= 0 || need <= limit) return;
    const std::string bound = args.sdmaxmem > 0 ? "the --sdmaxmem limit of " + std::to_string(args.sdmaxmem) + " MB"
                                                : "the " + std::to_string(limit / kMB) +
                                                      " MB this machine has free for it (90% of its available "
                                                      "memory; --sdmaxmem sets another limit)";
    // The need is rounded up so the message never shows two equal numbers: one byte over a 1000 MB
    // limit reads as 1001 MB.
    throw std::invalid_argument("A " + std::to_string(r.width) + "x" + std::to_string(r.height) +
                                " image needs about " + std::to_string((need + kMB - 1) / kMB) +
                                " MB of working memory, more than " + bound + ". Ask for a smaller image.");
}

// Does not test handle, so the library must be bound before this is called.
std::optional<std::string> sd_run(const ImageRequest &r) {
    const sd_generation_outputs out = handle->sd_generate(library_inputs(r));
    // A failure and a stop look the same here; sd_generate_batch tells them apart by the abort and
    // skip counts it took before the call.
    if (out.status != 1 || !out.data) return std::nullopt;
    return utf8_drop_invalid(out.data);
}

// Both steps that can throw come before the engine call, so a refused request never starts an
// image.
std::string sd_generate(const json &genparams) {
    const ImageRequest r = sd_prepare_request(genparams);
    sd_check_memory(r);
    return sd_run(r).value_or("");
}

ImageProgress image_progress() {
    // Progress may be asked for before init_library has set handle, which then reads as not
    // running.
    if (!handle || !handle->sd_get_progress) return {0, 0, false};
    int32_t steps = 0;
    const int32_t step = handle->sd_get_progress(&steps);
    // A negative step is the library's sign that no image is being made.
    if (step < 0) return {0, 0, false};
    return {step, std::max(steps, 0), true};
}
