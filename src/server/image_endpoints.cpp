// The image routes: the engine call behind txt2img, img2img and the ComfyUI
// prompt, the one held ComfyUI image, and the fixed answers that A1111- and
// ComfyUI-shaped clients read before they generate.
#include "server/image_endpoints.h"

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/base64.h"
#include "common/console.h"
#include "common/locked.h"
#include "common/values.h"
#include "engine/image.h"
#include "engine/loaded_models.h"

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

void serve_image(ObxServerRequestHandler &h, const json &request) {
    if (!image_model_loaded()) {
        h.send_json_error(503, "No image model loaded; start the server with --sdmodel to use this route.",
                          "service_unavailable");
        return;
    }
    const bool comfy = h.path == "/prompt";
    try {
        std::string image;
        try {
            if (comfy) {
                lastgeneratedcomfyimg.set("");
                image = sd_generate(sd_comfyui_tranform_params(request));
            } else {
                image = sd_generate(request);
            }
        } catch (const std::invalid_argument &e) {
            // A numeric field holding other text: the request is refused, not dropped.
            utfprint(std::string("Refused the image request: ") + e.what(), 1);
            h.send_json_error(400, e.what(), "invalid_request_error");
            return;
        }
        if (comfy) {
            lastgeneratedcomfyimg.set(base64_decode(image).value_or(""));
            h.send_json(200, {{"prompt_id", kComfyPromptId}, {"number", 0}, {"node_errors", json::object()}});
        } else {
            // A failed generation answers an empty image.
            h.send_json(200, {{"images", json::array({image})}, {"parameters", json::object()}, {"info", ""}});
        }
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
    static const std::pair<const char *, std::vector<const char *>> samplers[] = {
        {"Euler", {"k_euler"}},  {"Euler a", {"k_euler_a", "k_euler_ancestral"}},
        {"Heun", {"k_heun"}},    {"DPM2", {"k_dpm_2"}},
        {"DPM++ 2M", {"k_dpmpp_2m"}}, {"LCM", {"k_lcm"}},
    };
    json list = json::array();
    if (image_model_loaded())
        for (const auto &[name, aliases] : samplers)
            list.push_back({{"name", name}, {"aliases", aliases}, {"options", json::object()}});
    h.send_json(200, list);
}

void serve_sd_empty_list(ObxServerRequestHandler &h) { h.send_json(200, json::array()); }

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
