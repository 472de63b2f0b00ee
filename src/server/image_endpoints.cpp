// The image routes: the engine call behind txt2img, img2img and the ComfyUI
// prompt, the one held ComfyUI image, and the fixed answers that A1111- and
// ComfyUI-shaped clients read before they generate.
#include "server/image_endpoints.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/base64.h"
#include "common/console.h"
#include "common/locked.h"
#include "common/png_text.h"
#include "common/utf8.h"
#include "common/values.h"
#include "engine/image.h"
#include "engine/image_batch.h"
#include "engine/loaded_models.h"
#include "engine/model_files.h"
#include "server/client_watch.h"
#include "server/infotext.h"
#include "server/server_state.h"

namespace {

// The PNG bytes of the last ComfyUI prompt; one slot for every client.
// Written under the busy lock, read by the history and view routes without it.
Locked<std::string> lastgeneratedcomfyimg;

constexpr long long kFakeMemory = 12345678900LL;

// ---- the ComfyUI node catalogue -------------------------------------------

struct NodeInput {
    const char *name;
    json type;          // a type name, or the array of choices
    json options;       // limits and flags, null when none
    const char *tooltip;
};

struct NodeClass {
    const char *name;
    std::vector<NodeInput> inputs;
    std::vector<const char *> outputs;
    const char *display_name, *description, *category;
    bool tooltips;
};

json int_opts(long long dflt, long long min, long long max) { return {{"default", dflt}, {"min", min}, {"max", max}}; }
json int_opts(long long dflt, long long min, long long max, long long step) {
    json o = int_opts(dflt, min, max);
    o["step"] = step;
    return o;
}

json node_json(const NodeClass &c) {
    json required = json::object(), order = json::array();
    for (const auto &in : c.inputs) {
        json entry = json::array({in.type});
        json opts = in.options.is_null() ? json::object() : in.options;
        if (c.tooltips) opts["tooltip"] = in.tooltip;
        if (!opts.empty()) entry.push_back(opts);
        required[in.name] = entry;
        order.push_back(in.name);
    }
    json outputs = json::array(), is_list = json::array(), tips = json::array();
    for (const char *o : c.outputs) {
        outputs.push_back(o);
        is_list.push_back(false);
        tips.push_back("");
    }
    json n = {{"input", {{"required", required}}},
              {"input_order", {{"required", order}}},
              {"output", outputs},
              {"output_is_list", is_list},
              {"output_name", outputs},
              {"name", c.name},
              {"display_name", c.display_name},
              {"description", c.description},
              {"python_module", "nodes"},
              {"category", c.category},
              {"output_node", false}};
    if (c.tooltips) n["output_tooltips"] = tips;
    return n;
}

json object_info() {
    const json none;
    const json size = int_opts(512, 16, 16384, 8);
    const std::vector<NodeClass> classes = {
        {"KSampler",
         {{"model", "MODEL", none, "The model used for denoising the input latent."},
          {"seed", "INT", int_opts(0, 0, 512), "The random seed used for creating the noise."},
          {"steps", "INT", int_opts(20, 1, 512), "The number of steps used in the denoising process."},
          {"cfg", "FLOAT", {{"default", 8.0}, {"min", 0.0}, {"max", 100.0}, {"step", 0.1}, {"round", 0.01}},
           "How strongly the image follows the prompt."},
          {"sampler_name", json::array({"euler"}), none, "The sampling algorithm."},
          {"scheduler", json::array({"normal"}), none, "How the noise is removed over the steps."},
          {"positive", "CONDITIONING", none, "What the image should show."},
          {"negative", "CONDITIONING", none, "What the image should not show."},
          {"latent_image", "LATENT", none, "The latent image to denoise."},
          {"denoise", "FLOAT", {{"default", 1.0}, {"min", 0.0}, {"max", 1.0}, {"step", 0.01}},
           "How much of the latent image is replaced by noise."}},
         {"LATENT"}, "KSampler", "KSampler", "sampling", true},
        {"CheckpointLoaderSimple",
         {{"ckpt_name", json::array({friendlysdmodelname}), none, "The checkpoint to load."}},
         {"MODEL", "CLIP", "VAE"}, "Load", "", "loaders", true},
        {"CLIPTextEncode",
         {{"text", "STRING", {{"multiline", true}, {"dynamicPrompts", true}}, "The text to encode."},
          {"clip", "CLIP", none, "The text encoder."}},
         {"CONDITIONING"}, "CLIP", "", "conditioning", true},
        {"CLIPSetLastLayer",
         {{"clip", "CLIP", none, ""}, {"stop_at_clip_layer", "INT", int_opts(-1, -24, -1, 1), ""}},
         {"CLIP"}, "CLIPSLL", "", "conditioning", false},
        {"VAEDecode",
         {{"samples", "LATENT", none, "The latent to decode."}, {"vae", "VAE", none, "The decoder."}},
         {"IMAGE"}, "VAE", "", "latent", true},
        {"VAEEncode", {{"pixels", "IMAGE", none, ""}, {"vae", "VAE", none, ""}}, {"LATENT"}, "VAE", "", "latent", false},
        {"VAEEncodeForInpaint",
         {{"pixels", "IMAGE", none, ""},
          {"vae", "VAE", none, ""},
          {"mask", "MASK", none, ""},
          {"grow_mask_by", "INT", int_opts(6, 0, 64, 1), ""}},
         {"LATENT"}, "VAE", "", "latent/inpaint", false},
        {"VAELoader", {{"vae_name", json::array({"obx_vae"}), none, ""}}, {"VAE"}, "Load VAE", "", "loaders", false},
        {"EmptyLatentImage",
         {{"width", "INT", size, "The width of the image in pixels."},
          {"height", "INT", size, "The height of the image in pixels."},
          {"batch_size", "INT", int_opts(1, 1, 1), "The number of images in the batch."}},
         {"LATENT"}, "Empty Latent Image", "", "latent", true},
    };
    json info = json::object();
    for (const auto &c : classes) info[c.name] = node_json(c);
    return info;
}

// ---- the ComfyUI history --------------------------------------------------

json node(const char *class_type, json inputs) { return {{"class_type", class_type}, {"inputs", std::move(inputs)}}; }

// The workflow a history entry reports: always the default one.
json default_workflow() {
    return {{"3", node("KSampler", {{"cfg", 5.0},
                                    {"denoise", 1.0},
                                    {"latent_image", {"5", 0}},
                                    {"model", {"4", 0}},
                                    {"negative", {"7", 0}},
                                    {"positive", {"6", 0}},
                                    {"sampler_name", "euler"},
                                    {"scheduler", "normal"},
                                    {"seed", 1},
                                    {"steps", 20}})},
            {"4", node("CheckpointLoaderSimple", {{"ckpt_name", friendlysdmodelname}})},
            {"5", node("EmptyLatentImage", {{"batch_size", 1}, {"height", 512}, {"width", 512}})},
            {"6", node("CLIPTextEncode", {{"clip", {"4", 1}}, {"text", "prompt"}})},
            {"7", node("CLIPTextEncode", {{"clip", {"4", 1}}, {"text", ""}})},
            {"8", node("VAEDecode", {{"samples", {"3", 0}}, {"vae", {"4", 2}}})},
            {"9", node("SaveImage", {{"filename_prefix", "lantheimg"}, {"images", {"8", 0}}})}};
}

json history() {
    const std::string id = kComfyPromptId;
    const bool completed = !lastgeneratedcomfyimg.get().empty();
    json messages = json::array(
        {json::array({"execution_start", {{"prompt_id", id}, {"timestamp", 1}}}),
         json::array({"execution_cached", {{"nodes", json::array()}, {"prompt_id", id}, {"timestamp", 1}}}),
         json::array({"execution_success", {{"prompt_id", id}, {"timestamp", 1}}})});
    json entry = {
        {"prompt", json::array({0, id, default_workflow(), json::object(), json::array({"9"})})},
        {"outputs",
         {{"9", {{"images", json::array({{{"filename", "lantheimg_00001_.png"}, {"subfolder", ""}, {"type", "output"}}})}}}}},
        {"status", {{"status_str", "success"}, {"completed", completed}, {"messages", messages}}},
        {"meta", {{"9", {{"node_id", "9"}, {"display_node", "9"}, {"parent_node", nullptr}, {"real_node_id", "9"}}}}}};
    return {{id, entry}};
}

// ---- A1111: samplers, infotexts and the answer of an image request --------

struct Sampler {
    const char *name;
    std::vector<const char *> aliases;
};

// The engine's samplers by their A1111 names, in A1111's order.
const std::vector<Sampler> &samplers() {
    static const std::vector<Sampler> list = {
        {"Euler", {"k_euler"}},  {"Euler a", {"k_euler_a", "k_euler_ancestral"}},
        {"Heun", {"k_heun"}},    {"DPM2", {"k_dpm_2"}},
        {"DPM++ 2M", {"k_dpmpp_2m"}}, {"LCM", {"k_lcm"}},
    };
    return list;
}

// The A1111 name of the sampler a request's (lower-cased) name chooses: the
// engine takes a name it does not know as Euler a.
std::string sampler_display_name(const std::string &method) {
    for (const Sampler &s : samplers()) {
        if (str_lower(s.name) == method) return s.name;
        for (const char *a : s.aliases)
            if (a == method) return s.name;
    }
    return "Euler a";
}

// The A1111 answer of an image request: each image with its infotext in the
// PNG's "parameters" text, the request itself, and the info of what was made.
json a1111_answer(const json &request, const ImageBatch &b) {
    const ImageRequest &r = b.request;
    json images = json::array(), infotexts = json::array();
    for (size_t i = 0; i < b.images.size(); i++) {
        const std::string text = make_infotext(r, b.seeds[i], sampler_display_name(r.sample_method), friendlysdmodelname);
        infotexts.push_back(text);
        const std::optional<std::string> png = b.images[i].empty() ? std::nullopt : base64_decode(b.images[i]);
        images.push_back(png ? base64_encode(png_add_text(*png, "parameters", text)) : b.images[i]);
    }
    const size_t n = b.images.size();
    json info = {{"prompt", r.prompt},
                 {"all_prompts", std::vector<std::string>(n, r.prompt)},
                 {"negative_prompt", r.negative_prompt},
                 {"all_negative_prompts", std::vector<std::string>(n, r.negative_prompt)},
                 {"seed", r.seed},
                 {"all_seeds", b.seeds},
                 {"width", r.width},
                 {"height", r.height},
                 {"sampler_name", sampler_display_name(r.sample_method)},
                 {"cfg_scale", r.cfg_scale},
                 {"steps", r.steps},
                 {"batch_size", r.batch_size},
                 {"n_iter", r.n_iter},
                 {"clip_skip", r.clip_skip},
                 {"sd_model_name", friendlysdmodelname}};
    if (!r.init_image.empty()) info["denoising_strength"] = r.denoising_strength;
    info["infotexts"] = infotexts;
    return {{"images", images}, {"parameters", request}, {"info", json_dumps(info)}};
}

} // namespace

// ---- generation ------------------------------------------------------------

json sd_comfyui_tranform_params(json genparams) {
    const json *graph = genparams.is_object() ? request_value(genparams, "prompt") : nullptr;
    if (!graph || !graph->is_object()) {
        utfprint("Warning: ComfyUI Payload Missing!");
        return genparams;
    }
    auto inputs_of = [&](const char *id) {
        const json *n = request_value(*graph, id);
        const json *in = n && n->is_object() ? request_value(*n, "inputs") : nullptr;
        return in && in->is_object() ? *in : json::object();
    };
    auto pick = [](const json &inputs, const char *key, json dflt) {
        const json *v = request_value(inputs, key);
        return v ? *v : dflt;
    };
    const json sampler = inputs_of("3"), latent = inputs_of("5"), positive = inputs_of("6"), negative = inputs_of("7");
    genparams["seed"] = pick(sampler, "seed", -1);
    genparams["steps"] = pick(sampler, "steps", 20);
    genparams["cfg_scale"] = pick(sampler, "cfg", 5);
    genparams["sampler_name"] = pick(sampler, "sampler_name", "euler");
    genparams["width"] = pick(latent, "width", 512);
    genparams["height"] = pick(latent, "height", 512);
    genparams["prompt"] = pick(positive, "text", "high quality");
    genparams["negative_prompt"] = pick(negative, "text", "");
    return genparams;
}

// A1111's txt2img and img2img: the images of the request, made while the
// client is watched (a hang-up stops them).
static void serve_sd_images(ObxServerRequestHandler &h, const json &request) {
    try {
        ImageBatch batch;
        try {
            run_watching_client(h, [&] { batch = sd_generate_batch(request); });
        } catch (const std::invalid_argument &e) {
            // A numeric field holding other text: the request is refused, not dropped.
            utfprint(std::string("Refused the image request: ") + e.what(), 1);
            h.send_json_error(400, e.what(), "invalid_request_error");
            return;
        }
        if (batch.interrupted) utfprint("ImgGen: stopped after " + std::to_string(batch.images.size()) + " of " +
                                        std::to_string(batch.count) + " images.", 1);
        // A failed image is an empty text; a stopped one is left out.
        h.send_json(200, a1111_answer(request, batch));
    } catch (const std::exception &e) {
        utfprint(e.what(), 1);
        utfprint("Generate Image: The response could not be sent, maybe connection was terminated?", 2);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

void serve_image(ObxServerRequestHandler &h, const json &request) {
    if (!image_model_loaded()) {
        h.send_json_error(503, "No image model loaded; start the server with --sdmodel to use this route.",
                          "service_unavailable");
        return;
    }
    if (h.path != "/prompt") return serve_sd_images(h, request);
    try {
        std::string image;
        try {
            lastgeneratedcomfyimg.set("");
            image = sd_generate(sd_comfyui_tranform_params(request));
        } catch (const std::invalid_argument &e) {
            // A numeric field holding other text: the request is refused, not dropped.
            utfprint(std::string("Refused the image request: ") + e.what(), 1);
            h.send_json_error(400, e.what(), "invalid_request_error");
            return;
        }
        lastgeneratedcomfyimg.set(base64_decode(image).value_or(""));
        h.send_json(200, {{"prompt_id", kComfyPromptId}, {"number", 0}, {"node_errors", json::object()}});
    } catch (const std::exception &e) {
        utfprint(e.what(), 1);
        utfprint("Generate Image: The response could not be sent, maybe connection was terminated?", 2);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

// ---- information -------------------------------------------------------------

void serve_sd_models(ObxServerRequestHandler &h) {
    json models = json::array();
    if (image_model_loaded())
        models.push_back({{"title", friendlysdmodelname},
                          {"model_name", friendlysdmodelname},
                          {"hash", "8888888888"},
                          {"sha256", std::string(64, '8')},
                          {"filename", fullsdmodelpath},
                          {"config", nullptr}});
    h.send_json(200, models);
}

void serve_sd_options(ObxServerRequestHandler &h) {
    h.send_json(200, {{"samples_format", "png"}, {"sd_model_checkpoint", friendlysdmodelname}});
}

void serve_sd_samplers(ObxServerRequestHandler &h) {
    json list = json::array();
    if (image_model_loaded())
        for (const Sampler &s : samplers())
            list.push_back({{"name", s.name}, {"aliases", s.aliases}, {"options", json::object()}});
    h.send_json(200, list);
}

void serve_sd_empty_list(ObxServerRequestHandler &h) { h.send_json(200, json::array()); }

void serve_sd_vae(ObxServerRequestHandler &h) {
    json list = json::array();
    if (image_model_loaded() && !sdvaepath.empty())
        list.push_back({{"model_name", std::filesystem::path(sdvaepath).filename().string()}, {"filename", sdvaepath}});
    h.send_json(200, list);
}

void serve_sd_loras(ObxServerRequestHandler &h) {
    json list = json::array();
    if (image_model_loaded() && !sdlorapath.empty()) {
        const std::string name = model_display_name(sdlorapath);
        list.push_back({{"name", name}, {"alias", name}, {"path", sdlorapath}, {"metadata", json::object()}});
    }
    h.send_json(200, list);
}

void serve_sd_schedulers(ObxServerRequestHandler &h) {
    json list = json::array();
    if (image_model_loaded())
        list.push_back({{"name", "uniform"},
                        {"label", "Uniform"},
                        {"aliases", {"normal"}},
                        {"default_rho", -1},
                        {"need_inner_model", false}});
    h.send_json(200, list);
}

void serve_sd_progress(ObxServerRequestHandler &h) {
    const ImageJob job = image_job();
    const ImageProgress image = image_progress();
    // A request of several images, or a single image of another route.
    const bool running = job.running || image.running;
    const int count = job.running ? job.job_count : running ? 1 : 0;
    const int job_no = job.running ? job.job_no : 0;
    double progress = 0, eta = 0;
    if (running && count > 0) {
        const double part = image.running && image.steps > 0 ? (double)image.step / image.steps : 0;
        progress = std::clamp((job_no + part) / count, 0.0, 1.0);
        if (job.running && progress > 0) {
            const double elapsed = std::max(0.0, time_now() - job.started);
            eta = elapsed / progress - elapsed;
        }
    }
    std::string stamp = "0";
    if (job.started > 0) {
        const std::time_t t = (std::time_t)job.started;
        std::tm tm{};
        localtime_r(&t, &tm);
        char buf[32];
        std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
        stamp = buf;
    }
    json state = {{"skipped", job.skipped},
                  {"interrupted", job.interrupted},
                  {"job", running ? "Batch " + std::to_string(job_no + 1) + " out of " + std::to_string(count) : ""},
                  {"job_count", count},
                  {"job_timestamp", stamp},
                  {"job_no", job_no},
                  {"sampling_step", image.running ? image.step : 0},
                  {"sampling_steps", image.running ? image.steps : 0}};
    h.send_json(200, {{"progress", progress},
                      {"eta_relative", eta},
                      {"state", state},
                      {"current_image", nullptr},
                      {"textinfo", nullptr}});
}

void serve_sd_interrupt(ObxServerRequestHandler &h) {
    if (stop_image(false)) utfprint("\nImage generation interrupted", 2);
    h.send_json(200, json::object());
}

void serve_sd_skip(ObxServerRequestHandler &h) {
    if (stop_image(true)) utfprint("\nImage skipped", 2);
    h.send_json(200, json::object());
}

void serve_sd_set_options(ObxServerRequestHandler &h) {
    json body;
    if (!h.has_body || !json_try_parse(h.body, body) || !body.is_object()) {
        h.send_json_error(400, "Error parsing input.", "bad_input");
        return;
    }
    // One model is loaded: naming it (by its name, its name with the hash
    // A1111 titles carry, or its file) is all this setting can do.
    if (const json *v = request_value(body, "sd_model_checkpoint")) {
        const std::string name = text_or_json(*v);
        const bool ours = image_model_loaded() &&
                          (name == friendlysdmodelname || name == friendlysdmodelname + " [8888888888]" ||
                           name == fullsdmodelpath);
        if (!ours) {
            h.send_json_error(400,
                              "No image model named \"" + name + "\" can be loaded; this server has " +
                                  (image_model_loaded() ? "\"" + friendlysdmodelname + "\"." : "none."),
                              "bad_input");
            return;
        }
    }
    h.send_json(200, nullptr);
}

void serve_sd_png_info(ObxServerRequestHandler &h) {
    json body;
    std::string image;
    if (h.has_body && json_try_parse(h.body, body) && body.is_object()) image = text_value(body, "image");
    if (image.starts_with("data:")) image = image.substr(std::min(image.size(), image.find(',') + 1));
    const std::optional<std::string> bytes = image.empty() ? std::nullopt : base64_decode(image);
    if (!bytes) {
        h.send_json_error(400, "The request has no base64 image in \"image\".", "bad_input");
        return;
    }
    // A picture that is no PNG, or one without text, has no information.
    std::string info;
    json items = json::object();
    for (auto &[key, text] : png_text_chunks(*bytes)) {
        if (key == "parameters" && info.empty()) info = text;
        else items[key] = text;
    }
    h.send_json(200, {{"info", info}, {"items", items}, {"parameters", info.empty() ? json::object() : parse_infotext(info)}});
}

void serve_comfy_system_stats(ObxServerRequestHandler &h) {
    h.send_json(200, {{"system",
                       {{"os", "posix"},
                        {"ram_total", kFakeMemory},
                        {"ram_free", kFakeMemory},
                        {"comfyui_version", "v0.3.4-3-g7126ecf"},
                        {"python_version", "3.10.12"},
                        {"pytorch_version", "2.5.1"},
                        {"embedded_python", false},
                        {"argv", json::array()}}},
                      {"devices", json::array({{{"name", "ombrel"},
                                                {"type", "cuda"},
                                                {"index", 0},
                                                {"vram_total", kFakeMemory},
                                                {"vram_free", kFakeMemory},
                                                {"torch_vram_total", kFakeMemory},
                                                {"torch_vram_free", kFakeMemory}}})}});
}

void serve_comfy_object_info(ObxServerRequestHandler &h) { h.send_json(200, object_info()); }

void serve_comfy_checkpoints(ObxServerRequestHandler &h) {
    json list = json::array();
    if (image_model_loaded()) list.push_back(friendlysdmodelname);
    h.send_json(200, list);
}

void serve_comfy_history(ObxServerRequestHandler &h) { h.send_json(200, history()); }

void serve_comfy_view(ObxServerRequestHandler &h) { h.send_bytes(200, lastgeneratedcomfyimg.get(), "image/png"); }
