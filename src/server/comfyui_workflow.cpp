// Finding the image-making nodes of a ComfyUI graph and reading them into an
// image request.
#include "server/comfyui_workflow.h"

#include <vector>

#include "common/base64.h"
#include "common/console.h"
#include "common/values.h"
#include "server/comfyui_uploads.h"

namespace {

// The node classes whose image is the prompt's output.
bool is_save_class(const std::string &cls) {
    return cls == "SaveImage" || cls == "PreviewImage" || cls == "SaveImageWebsocket";
}

// A read-only view of a graph by node id. Lookups of missing or malformed nodes give null, "" or
// an empty object, so calls can be chained without checks between them. It holds a reference, so
// the graph must outlive it.
class Graph {
  public:
    explicit Graph(const json &g) : g_(g) {}

    const json *node(const std::string &id) const {
        const json *n = g_.is_object() ? request_value(g_, id.c_str()) : nullptr;
        return n && n->is_object() ? n : nullptr;
    }
    std::string class_of(const std::string &id) const {
        const json *n = node(id);
        return n ? text_value(*n, "class_type") : "";
    }
    // Returns a copy, and an object even when the node or its "inputs" is missing, which lets
    // callers look up keys directly.
    json inputs(const std::string &id) const {
        const json *n = node(id);
        const json *in = n ? request_value(*n, "inputs") : nullptr;
        return in && in->is_object() ? *in : json::object();
    }
    // The node an input links to, "" when the input is no link to a node of the graph.
    std::string linked(const std::string &id, const char *input) const {
        const json in = inputs(id);
        const json *v = request_value(in, input);
        if (!v || !v->is_array() || v->empty()) return "";
        // Only the node id is used, not the output index. Ids may be strings or integers: ["4", 0]
        // and [4, 0] both name node "4".
        const json &target = (*v)[0];
        std::string to;
        if (target.is_string()) to = target.get<std::string>();
        else if (target.is_number_integer()) to = std::to_string(target.get<long long>());
        // A link to an id that the graph lacks counts as no link, so the role that asked keeps its
        // fixed id.
        return node(to) ? to : "";
    }
    // Node ids in the graph's order.
    std::vector<std::string> ids() const {
        std::vector<std::string> out;
        if (g_.is_object())
            for (auto it = g_.begin(); it != g_.end(); ++it) out.push_back(it.key());
        return out;
    }

  private:
    const json &g_;
};

// The value keeps whatever JSON type the client sent; nothing is converted or range-checked here.
json pick(const json &inputs, const char *key, json dflt) {
    const json *v = request_value(inputs, key);
    return v ? *v : dflt;
}

} // namespace

// One pass notes the first KSampler, the first save node and the first complete chain; the chain
// wins, and the remaining roles follow from the sampler's links. For example, "9" SaveImage
// linking to "8" VAEDecode linking to "3" KSampler gives save "9" and sampler "3".
ComfyNodes find_comfy_nodes(const json &graph) {
    const Graph g(graph);
    ComfyNodes n;
    std::string sampler, save, first_sampler, first_save;
    for (const std::string &id : g.ids()) {
        const std::string cls = g.class_of(id);
        if (cls == "KSampler" && first_sampler.empty()) first_sampler = id;
        if (!is_save_class(cls)) continue;
        if (first_save.empty()) first_save = id;
        const std::string decoder = g.linked(id, "images");
        const std::string source = g.class_of(decoder) == "VAEDecode" ? g.linked(decoder, "samples") : "";
        // Both ids are set together and only once, so they belong to the same chain even when the
        // graph holds several.
        if (save.empty() && g.class_of(source) == "KSampler") {
            save = id;
            sampler = source;
        }
    }
    // Without a chain the two fallbacks are chosen independently, so this sampler need not feed
    // this save node.
    if (sampler.empty()) sampler = first_sampler;
    if (save.empty()) save = first_save;
    if (!sampler.empty()) n.sampler = sampler;
    if (!save.empty()) n.save = save;

    // Reads the links of n.sampler, so it must run after the sampler is settled; an input without
    // a usable link leaves the slot as it was.
    auto role = [&](const char *input, std::string &slot) {
        const std::string to = g.linked(n.sampler, input);
        if (!to.empty()) slot = to;
    };
    role("positive", n.positive);
    role("negative", n.negative);
    role("latent_image", n.latent);
    // Needs the latent role resolved just above. Any other node between the loader and the encoder
    // leaves image empty, and the prompt is then read as text to image.
    if (g.class_of(n.latent) == "VAEEncode") {
        const std::string pixels = g.linked(n.latent, "pixels");
        if (g.class_of(pixels) == "LoadImage") n.image = pixels;
    }
    return n;
}

ComfyRequest sd_comfyui_tranform_params(json genparams, const UploadLookup &uploads) {
    ComfyRequest r;
    const json *graph = genparams.is_object() ? request_value(genparams, "prompt") : nullptr;
    if (!graph || !graph->is_object()) {
        utfprint("Warning: ComfyUI Payload Missing!");
        r.request = std::move(genparams);
        return r;
    }
    // The graph is copied out first because writing genparams["prompt"] below overwrites the value
    // `graph` points to. The Graph view then refers to this copy.
    r.graph = *graph;
    const Graph g(r.graph);
    r.nodes = find_comfy_nodes(r.graph);
    const json sampler = g.inputs(r.nodes.sampler), latent = g.inputs(r.nodes.latent),
               positive = g.inputs(r.nodes.positive), negative = g.inputs(r.nodes.negative);
    // From here on, fields of the same name that the client put at the top level of the submission
    // are replaced.
    genparams["seed"] = pick(sampler, "seed", -1);
    genparams["steps"] = pick(sampler, "steps", 20);
    genparams["cfg_scale"] = pick(sampler, "cfg", 5);
    genparams["sampler_name"] = pick(sampler, "sampler_name", "euler");
    // A VAEEncode latent without these inputs gives 512 by 512 for now; the uploaded picture's
    // size may replace that below.
    genparams["width"] = pick(latent, "width", 512);
    genparams["height"] = pick(latent, "height", 512);
    genparams["prompt"] = pick(positive, "text", "high quality");
    genparams["negative_prompt"] = pick(negative, "text", "");

    if (!r.nodes.image.empty()) {
        const json loader = g.inputs(r.nodes.image);
        const std::string name = text_value(loader, "image");
        // An empty lookup function is treated like an unknown name.
        const std::optional<std::string> bytes = uploads ? uploads(name) : std::nullopt;
        if (!bytes) {
            // The request is still filled in and returned in this case, so a caller has to look at
            // r.error to learn that the prompt cannot run.
            r.error = {{"type", "prompt_outputs_failed_validation"},
                       {"message", "Prompt outputs failed validation"},
                       {"details", ""},
                       {"extra_info", json::object()}};
            r.node_errors[r.nodes.image] = {
                {"errors", json::array({{{"type", "custom_validation_failed"},
                                         {"message", "Invalid image file"},
                                         {"details", "image - Invalid image file: " + name},
                                         {"extra_info", {{"input_name", "image"}}}}})},
                {"dependent_outputs", json::array({r.nodes.save})},
                {"class_type", "LoadImage"}};
        } else {
            genparams["init_images"] = json::array({base64_encode(*bytes)});
            genparams["denoising_strength"] = pick(sampler, "denoise", 1.0);
            const auto [w, h] = picture_size(*bytes);
            // {0, 0} means the header was not understood, and the size read from the latent then
            // stands. A 768 by 512 PNG sets width 768 and height 512.
            if (w > 0) {
                genparams["width"] = w;
                genparams["height"] = h;
            }
        }
    }
    r.request = std::move(genparams);
    return r;
}
