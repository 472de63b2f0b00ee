// The fixed parts of the ComfyUI interface: the node catalogue, the system
// record, and the default workflow with the history entry of the one prompt
// id that clients written for a single shared image still ask for.
#include "server/comfyui_catalogue.h"

#include <utility>
#include <vector>

#include "engine/loaded_models.h"

namespace {

// Builds the fixed JSON answers of the ComfyUI interface from tables and literals in the code. The
// catalogue starts as rows of NodeClass, and node_json turns each row into the record a client
// reads. The default workflow is a graph of small records made by node, and
// comfy_legacy_history_entry embeds that whole graph in its answer. Nothing is cached or shared
// between calls, so a caller may change the value it gets. Apart from the completed flag, the one
// thing that can vary is friendlysdmodelname, read anew on each call.
constexpr long long kFakeMemory = 12345678900LL;

// One input row of a node class. The tooltip reaches the answer only when the class has its
// tooltips flag set, which is why the rows of the other classes leave it empty.
struct NodeInput {
    const char *name;
    json type;          // a type name, or the array of choices
    json options;       // limits and flags, null when none
    const char *tooltip;
};

struct NodeClass {
    const char *name;
    // The order of this vector matters: it becomes "input_order", so clients get the order of the
    // inputs whatever order the JSON object gives its keys.
    std::vector<NodeInput> inputs;
    // Output types by position. A link in a workflow names an output by its index here, so
    // reordering them would change what existing links mean.
    std::vector<const char *> outputs;
    const char *display_name, *description, *category;
    bool tooltips;
};

// A braced list made only of pairs that start with a string becomes a JSON object, so this gives
// {"default": ..., "min": ..., "max": ...} and not an array of arrays.
json int_opts(long long dflt, long long min, long long max) { return {{"default", dflt}, {"min", min}, {"max", max}}; }
json int_opts(long long dflt, long long min, long long max, long long step) {
    json o = int_opts(dflt, min, max);
    o["step"] = step;
    return o;
}

json node_json(const NodeClass &c) {
    json required = json::object(), order = json::array();
    for (const auto &in : c.inputs) {
        // An entry is [type] or [type, options]. A list of choices stays nested in it: the sampler
        // names give [["euler"], {...}].
        json entry = json::array({in.type});
        // Null options become an empty object, so that a tooltip can be added to an input that has
        // no limits of its own.
        json opts = in.options.is_null() ? json::object() : in.options;
        if (c.tooltips) opts["tooltip"] = in.tooltip;
        // Without limits and tooltip the second element is left out: "pixels" of VAEEncode is just
        // ["IMAGE"], while "width" of EmptyLatentImage is ["INT", {"default": 512, "min": 16,
        // "max": 16384, "step": 8, "tooltip": ...}].
        if (!opts.empty()) entry.push_back(opts);
        required[in.name] = entry;
        order.push_back(in.name);
    }
    // These three arrays run parallel to the outputs and must keep the same length, one element
    // for each output.
    json outputs = json::array(), is_list = json::array(), tips = json::array();
    for (const char *o : c.outputs) {
        outputs.push_back(o);
        is_list.push_back(false);
        tips.push_back("");
    }
    // The output types serve as the output names too. The module and the "output_node" flag are
    // the same for every class in the table.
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

json node(const char *class_type, json inputs) { return {{"class_type", class_type}, {"inputs", std::move(inputs)}}; }

} // namespace

json comfy_object_info() {
    // A default-built json is null, which node_json reads as an input without options.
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
    // The class name is the key, so a second row with the same name would replace the first. It is
    // also what "class_type" in a workflow refers to.
    for (const auto &c : classes) info[c.name] = node_json(c);
    return info;
}

// A pair such as {"4", 1} is a link: the node id, then the index of that node's output. Node "4"
// is the checkpoint loader with outputs MODEL, CLIP and VAE, so index 0 feeds the sampler, 1 the
// two text nodes and 2 the decoder. The image runs from "5" through "3" and "8" to "9".
json comfy_default_workflow() {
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

// No figure here is measured: free memory equals total memory, for the system and for the single
// device alike.
json comfy_system_stats() {
    return {{"system",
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
                                      {"torch_vram_free", kFakeMemory}}})}};
}

// The flag changes only "completed". The status text stays "success" and the output is listed
// either way, so a client has to look at the flag to know whether there is an image.
json comfy_legacy_history_entry(bool completed) {
    const std::string id = kComfyPromptId;
    // The inner json::array calls are needed: a plain braced list of pairs that start with a
    // string would turn into an object keyed by the event names.
    json messages = json::array(
        {json::array({"execution_start", {{"prompt_id", id}, {"timestamp", 1}}}),
         json::array({"execution_cached", {{"nodes", json::array()}, {"prompt_id", id}, {"timestamp", 1}}}),
         json::array({"execution_success", {{"prompt_id", id}, {"timestamp", 1}}})});
    // The "prompt" array has the same five places as the items of the live queue: number, id,
    // graph, extra data and the list of output nodes.
    return {{"prompt", json::array({0, id, comfy_default_workflow(), json::object(), json::array({"9"})})},
            {"outputs",
             {{"9", {{"images", json::array({{{"filename", kComfyLegacyFilename}, {"subfolder", ""}, {"type", "output"}}})}}}}},
            {"status", {{"status_str", "success"}, {"completed", completed}, {"messages", messages}}},
            {"meta", {{"9", {{"node_id", "9"}, {"display_node", "9"}, {"parent_node", nullptr}, {"real_node_id", "9"}}}}}};
}
