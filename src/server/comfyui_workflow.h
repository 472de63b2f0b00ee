// Reading a ComfyUI prompt: the nodes of its graph that make the image, found
// by their class and by the links between them (a link is ["node id", output
// index]), and the image request they describe. The fixed node ids of the
// default workflow ("3" the sampler, "5" the latent, "6" and "7" the texts,
// "9" the save node) stand in for whatever cannot be found, so that the
// default workflow reads as it always has.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "common/json.h"

struct ComfyNodes {
    std::string sampler = "3";  // KSampler
    std::string latent = "5";   // what feeds the sampler's latent_image
    std::string positive = "6"; // CLIPTextEncode of the sampler's positive input
    std::string negative = "7"; // ... and of its negative input
    std::string save = "9";     // SaveImage (or PreviewImage) whose image the sampler makes
    std::string image;          // the LoadImage behind a VAEEncode latent (image to image); "" for text to image
};

// The nodes of a graph (the "prompt" member of a submission):
// - the save node is the first SaveImage, PreviewImage or SaveImageWebsocket
//   node whose "images" come from a VAEDecode whose "samples" come from a
//   KSampler; that KSampler is the sampler. Without such a chain the sampler
//   is the first KSampler and the save node the first save node;
// - the texts and the latent are the nodes the sampler's "positive",
//   "negative" and "latent_image" inputs link to;
// - a latent that is a VAEEncode whose "pixels" link to a LoadImage makes the
//   prompt image to image from that node's "image".
// Each role that none of this finds keeps its fixed id.
ComfyNodes find_comfy_nodes(const json &graph);

// Bytes of an uploaded image by the name a LoadImage node gives, or nothing.
using UploadLookup = std::function<std::optional<std::string>(const std::string &name)>;

// A prompt submission read as an image request.
struct ComfyRequest {
    json request;      // the submission with the image request's fields written into it
    json graph;        // the submitted graph (null when there was none)
    ComfyNodes nodes;
    // Why the prompt cannot run, as ComfyUI words it ({"type", "message",
    // "details", "extra_info"}), with the failing nodes; null when it can.
    json error;
    json node_errors = json::object();
};

// Reads the sampler's "seed" (default -1), "steps" (20), "cfg" (5, as
// "cfg_scale") and "sampler_name" ("euler"), the latent's "width" and "height"
// (512 each), and the texts' "text" ("high quality" and "" as "prompt" and
// "negative_prompt"); a missing node or "inputs" counts as empty. These keys
// are written into the submission itself, "prompt" replacing the graph. An
// image to image prompt adds "init_images" (the uploaded image, base64) and
// "denoising_strength" (the sampler's "denoise", default 1.0), and takes the
// size of the uploaded picture when its header tells it; an image name that
// `uploads` does not know is an error of that node. Without a graph (a
// "prompt" that is missing or no object) it prints "Warning: ComfyUI Payload
// Missing!" and leaves the submission as it is.
ComfyRequest sd_comfyui_tranform_params(json genparams, const UploadLookup &uploads);
