// The ComfyUI pieces that need no server: finding the nodes of a workflow
// (default ids, renumbered graphs, missing nodes), the image request they
// make, the bounded upload and history stores, picture headers, and the
// WebSocket handshake value.
#include <gtest/gtest.h>

#include <map>

#include "common/base64.h"
#include "common/png.h"
#include "server/comfyui_history.h"
#include "server/comfyui_uploads.h"
#include "server/comfyui_workflow.h"
#include "server/websockets.h"

namespace {

using ojson = nlohmann::ordered_json;

ojson node(const char *cls, ojson inputs) { return {{"inputs", std::move(inputs)}, {"class_type", cls}}; }
ojson link(const char *id, int out = 0) { return ojson::array({id, out}); }

// The default workflow as ComfyUI's own page posts it (nodes "3" to "9").
ojson default_graph() {
    return {{"3", node("KSampler", {{"seed", 123}, {"steps", 12}, {"cfg", 7.5}, {"sampler_name", "euler"},
                                    {"scheduler", "normal"}, {"denoise", 1}, {"model", link("4")},
                                    {"positive", link("6")}, {"negative", link("7")}, {"latent_image", link("5")}})},
            {"4", node("CheckpointLoaderSimple", {{"ckpt_name", "tiny-sd"}})},
            {"5", node("EmptyLatentImage", {{"width", 640}, {"height", 384}, {"batch_size", 1}})},
            {"6", node("CLIPTextEncode", {{"text", "a lighthouse"}, {"clip", link("4", 1)}})},
            {"7", node("CLIPTextEncode", {{"text", "blurry"}, {"clip", link("4", 1)}})},
            {"8", node("VAEDecode", {{"samples", link("3")}, {"vae", link("4", 2)}})},
            {"9", node("SaveImage", {{"filename_prefix", "ComfyUI"}, {"images", link("8")}})}};
}

// The graph a workflow builder numbers from 1 (as the comfyui-client's pipeline
// does): loader 1, texts 2 and 3, latent 4, sampler 5, decoder 6, save 7.
ojson renumbered_graph(ojson latent = node("EmptyLatentImage", {{"width", 128}, {"height", 192}, {"batch_size", 1}})) {
    return {{"1", node("CheckpointLoaderSimple", {{"ckpt_name", "tiny-sd"}})},
            {"2", node("CLIPTextEncode", {{"text", "a blue ball"}, {"clip", link("1", 1)}})},
            {"3", node("CLIPTextEncode", {{"text", "red"}, {"clip", link("1", 1)}})},
            {"4", std::move(latent)},
            {"5", node("KSampler", {{"seed", 7}, {"steps", 1}, {"cfg", 3}, {"sampler_name", "dpmpp_2m"},
                                    {"scheduler", "karras"}, {"denoise", 0.45}, {"model", link("1")},
                                    {"positive", link("2")}, {"negative", link("3")}, {"latent_image", link("4")}})},
            {"6", node("VAEDecode", {{"samples", link("5")}, {"vae", link("1", 2)}})},
            {"7", node("SaveImage", {{"filename_prefix", "pipe"}, {"images", link("6")}})}};
}

std::string nodes_text(const ComfyNodes &n) {
    return n.sampler + "," + n.latent + "," + n.positive + "," + n.negative + "," + n.save + "," + n.image;
}

UploadLookup uploads_of(std::map<std::string, std::string> images) {
    return [images](const std::string &name) -> std::optional<std::string> {
        auto it = images.find(name);
        if (it == images.end()) return std::nullopt;
        return it->second;
    };
}

} // namespace

TEST(ComfyWorkflow, NodesFoundByClassAndLinks) {
    // A graph with two samplers: the one whose image is saved is the sampler.
    ojson two_samplers = renumbered_graph();
    two_samplers["10"] = node("KSampler", {{"positive", link("3")}, {"negative", link("2")}, {"latent_image", link("4")}});
    two_samplers.erase("5");
    two_samplers["5"] = node("KSampler", {{"positive", link("2")}, {"negative", link("3")}, {"latent_image", link("4")}});
    // Links with numeric ids, as some builders write them.
    ojson numeric = renumbered_graph();
    numeric["5"]["inputs"]["positive"] = ojson::array({2, 0});
    // A save node that is no SaveImage, a sampler without a save node.
    ojson preview = renumbered_graph();
    preview["7"]["class_type"] = "PreviewImage";
    ojson unsaved = renumbered_graph();
    unsaved.erase("7");
    // Links to nodes that are not in the graph, and a text that is no link.
    ojson dangling = renumbered_graph();
    dangling["5"]["inputs"]["positive"] = link("99");
    dangling["5"]["inputs"]["negative"] = "text";
    ojson img2img = renumbered_graph(node("VAEEncode", {{"pixels", link("8")}, {"vae", link("1", 2)}}));
    img2img["8"] = node("LoadImage", {{"image", "ball.png"}, {"upload", "image"}});
    ojson encode_without_loader = renumbered_graph(node("VAEEncode", {{"pixels", link("8")}}));
    encode_without_loader["8"] = node("ImageScale", {});

    struct Case {
        const char *name;
        ojson graph;
        const char *want; // sampler,latent,positive,negative,save,image
    };
    const Case table[] = {
        {"default ids", default_graph(), "3,5,6,7,9,"},
        {"renumbered", renumbered_graph(), "5,4,2,3,7,"},
        {"the saved sampler of two", two_samplers, "5,4,2,3,7,"},
        {"numeric link ids", numeric, "5,4,2,3,7,"},
        {"preview node", preview, "5,4,2,3,7,"},
        {"no save node", unsaved, "5,4,2,3,9,"},
        {"dangling links keep the fixed ids", dangling, "5,4,6,7,7,"},
        {"image to image", img2img, "5,4,2,3,7,8"},
        {"an encoder fed by no LoadImage", encode_without_loader, "5,4,2,3,7,"},
        {"no classes at all", {{"3", {{"inputs", ojson::object()}}}, {"5", "x"}}, "3,5,6,7,9,"},
        {"empty graph", ojson::object(), "3,5,6,7,9,"},
        {"no object", ojson::array({1, 2}), "3,5,6,7,9,"},
    };
    for (const Case &c : table) EXPECT_EQ(nodes_text(find_comfy_nodes(c.graph)), c.want) << c.name;
}

TEST(ComfyWorkflow, RequestFromTheNodesFound) {
    struct Case {
        const char *name;
        ojson graph;
        ojson want; // the request fields written into the submission
    };
    const Case table[] = {
        {"default ids", default_graph(),
         {{"seed", 123}, {"steps", 12}, {"cfg_scale", 7.5}, {"sampler_name", "euler"}, {"width", 640},
          {"height", 384}, {"prompt", "a lighthouse"}, {"negative_prompt", "blurry"}}},
        {"renumbered", renumbered_graph(),
         {{"seed", 7}, {"steps", 1}, {"cfg_scale", 3}, {"sampler_name", "dpmpp_2m"}, {"width", 128},
          {"height", 192}, {"prompt", "a blue ball"}, {"negative_prompt", "red"}}},
        // Whatever cannot be found takes the defaults the fixed ids always gave.
        {"missing nodes", {{"5", {{"inputs", {{"width", 640}}}}}, {"6", "not a node"}},
         {{"seed", -1}, {"steps", 20}, {"cfg_scale", 5}, {"sampler_name", "euler"}, {"width", 640},
          {"height", 512}, {"prompt", "high quality"}, {"negative_prompt", ""}}},
    };
    for (const Case &c : table) {
        ComfyRequest r = sd_comfyui_tranform_params({{"client_id", "c"}, {"prompt", c.graph}}, uploads_of({}));
        EXPECT_TRUE(r.error.is_null()) << c.name;
        EXPECT_EQ(r.graph, c.graph) << c.name;
        EXPECT_EQ(r.request["client_id"], "c") << c.name; // the rest of the submission stays
        for (auto &[k, v] : c.want.items()) EXPECT_EQ(r.request[k], v) << c.name << " " << k;
        EXPECT_FALSE(r.request.contains("init_images")) << c.name;
        EXPECT_FALSE(r.request.contains("denoising_strength")) << c.name;
    }
    // Without a graph the submission is left as it is.
    const ojson bare = {{"client_id", "c"}, {"steps", 9}};
    for (const ojson &body : {bare, ojson{{"prompt", "text"}, {"steps", 9}}}) {
        ComfyRequest r = sd_comfyui_tranform_params(body, uploads_of({}));
        EXPECT_EQ(r.request, body);
        EXPECT_TRUE(r.graph.is_null());
        EXPECT_EQ(nodes_text(r.nodes), "3,5,6,7,9,");
    }
}

TEST(ComfyWorkflow, ImageToImageReadsTheUploadedPicture) {
    std::string rgba(size_t(128) * 192 * 4, '\x40');
    const std::string png = encode_png(128, 192, rgba);
    ojson graph = renumbered_graph(node("VAEEncode", {{"pixels", link("8")}, {"vae", link("1", 2)}}));
    graph["8"] = node("LoadImage", {{"image", "ball.png [input]"}, {"upload", "image"}});
    const UploadLookup uploads = [&](const std::string &name) -> std::optional<std::string> {
        if (upload_name(name) == "ball.png") return png;
        return std::nullopt;
    };
    ComfyRequest r = sd_comfyui_tranform_params({{"prompt", graph}}, uploads);
    ASSERT_TRUE(r.error.is_null()) << r.error;
    EXPECT_EQ(r.request["init_images"], ojson::array({base64_encode(png)}));
    EXPECT_EQ(r.request["denoising_strength"], 0.45);
    EXPECT_EQ(r.request["width"], 128); // the picture's own size
    EXPECT_EQ(r.request["height"], 192);
    EXPECT_EQ(r.request["prompt"], "a blue ball");

    // A picture whose header tells no size keeps the latent's (default) size; no denoise is 1.0.
    graph["5"]["inputs"].erase("denoise");
    r = sd_comfyui_tranform_params({{"prompt", graph}}, [](const std::string &) { return std::string("GIF89a..."); });
    EXPECT_EQ(r.request["width"], 512);
    EXPECT_EQ(r.request["denoising_strength"], 1.0);

    // An image nobody uploaded is an error of the LoadImage node.
    r = sd_comfyui_tranform_params({{"prompt", graph}}, uploads_of({}));
    ASSERT_FALSE(r.error.is_null());
    EXPECT_EQ(r.error["type"], "prompt_outputs_failed_validation");
    ASSERT_TRUE(r.node_errors.contains("8"));
    EXPECT_EQ(r.node_errors["8"]["class_type"], "LoadImage");
    EXPECT_EQ(r.node_errors["8"]["dependent_outputs"], ojson::array({"7"}));
    EXPECT_NE(r.node_errors["8"]["errors"][0]["details"].get<std::string>().find("ball.png"), std::string::npos);
}

TEST(ComfyUploads, NamesAndPictureSizes) {
    const std::pair<std::string, std::string> names[] = {
        {"ball.png", "ball.png"},
        {"sub/dir/ball.png", "ball.png"},
        {"..\\..\\win.png", "win.png"},
        {"ball.png [input]", "ball.png"},
        {"../..", "image.png"},
        {"", "image.png"},
        {std::string("a\nb\x7f.png"), "ab.png"},
        {std::string(300, 'x'), std::string(200, 'x')},
    };
    for (const auto &[in, want] : names) EXPECT_EQ(upload_name(in), want) << in;

    EXPECT_EQ(picture_size(encode_png(3, 5, std::string(60, '\0'))), std::pair(3, 5));
    // A JPEG whose frame header follows an APP0 segment and a fill byte.
    const std::string jpeg = std::string("\xff\xd8", 2) + std::string("\xff\xe0\x00\x04\x00\x00", 6) +
                             std::string("\xff\xff\xc0\x00\x11\x08\x00\xc0\x00\x80\x03", 11) + std::string(20, '\0');
    EXPECT_EQ(picture_size(jpeg), std::pair(128, 192));
    for (const std::string &bad : {std::string(), std::string("GIF89a"), jpeg.substr(0, 12),
                                  std::string("\xff\xd8\xff\xda\x00\x02", 6), std::string("\xff\xd8\xff\xe0\x00\x01", 6)})
        EXPECT_EQ(picture_size(bad), std::pair(0, 0)) << bad.size();
}

TEST(ComfyUploads, StoreIsBoundedInCountAndBytes) {
    UploadStore s(3, 100);
    EXPECT_EQ(s.put("a.png", std::string(10, 'a'), false), "a.png");
    // The same name again: kept beside it unless it is to be replaced.
    EXPECT_EQ(s.put("a.png", std::string(10, 'b'), false), "a (1).png");
    EXPECT_EQ(s.put("dir/a.png", std::string(10, 'c'), false), "a (2).png");
    EXPECT_EQ(s.put("a.png", std::string(5, 'd'), true), "a.png");
    EXPECT_EQ(s.get("a.png"), std::string(5, 'd'));
    EXPECT_EQ(s.get("a (1).png [input]"), std::string(10, 'b'));
    EXPECT_EQ(s.count(), 3u);
    EXPECT_EQ(s.bytes(), 25u);
    // A fourth image pushes out the oldest ("a (1).png"; the replaced one is newest).
    EXPECT_EQ(s.put("b.png", std::string(10, 'e'), false), "b.png");
    EXPECT_EQ(s.count(), 3u);
    EXPECT_FALSE(s.get("a (1).png"));
    // Bytes: a large image pushes out as many of the oldest as needed (up to the
    // limit itself); one over the limit alone is refused.
    EXPECT_EQ(s.put("big.png", std::string(90, 'f'), false), "big.png");
    EXPECT_EQ(s.count(), 2u);
    EXPECT_EQ(s.bytes(), 100u);
    EXPECT_FALSE(s.get("a.png"));
    EXPECT_TRUE(s.get("b.png"));
    EXPECT_FALSE(s.put("huge.png", std::string(101, 'g'), false));
    EXPECT_EQ(s.get("big.png"), std::string(90, 'f'));
    EXPECT_FALSE(s.get("nothing.png"));
}

TEST(ComfyHistory, KeepsTheLastPromptsFindableByIdAndFile) {
    ComfyHistory h(3);
    const char *const ids[] = {"p0", "p1", "p2", "p3", "p4"};
    const char *const files[] = {"p0.png", "p1.png", "p2.png", "", "p4.png"}; // p3 made no image
    const char *const pngs[] = {"png0", "png1", "png2", "", "png4"};
    for (int i = 0; i < 5; i++) h.add({ids[i], {{"n", i}}, files[i], pngs[i]});
    EXPECT_EQ(h.size(), 3u);
    EXPECT_FALSE(h.entry("p1"));
    EXPECT_EQ(h.entry("p2"), ojson({{"n", 2}}));
    EXPECT_FALSE(h.image("p1.png")); // gone with its prompt
    EXPECT_EQ(h.image("p4.png"), "png4");
    EXPECT_FALSE(h.image("")); // a prompt without an image has no file name to find
    EXPECT_EQ(h.entries(10), ojson::parse(R"({"p2": {"n": 2}, "p3": {"n": 3}, "p4": {"n": 4}})"));
    EXPECT_EQ(h.entries(1), ojson::parse(R"({"p4": {"n": 4}})"));
    EXPECT_EQ(h.entries(0), ojson::object());
    h.erase({"p3", "unknown"});
    EXPECT_EQ(h.entries(10), ojson::parse(R"({"p2": {"n": 2}, "p4": {"n": 4}})"));
    h.clear();
    EXPECT_EQ(h.size(), 0u);
}

TEST(WebSocket, AcceptValueOfTheHandshake) {
    // The example of the WebSocket standard.
    EXPECT_EQ(websocket_accept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}
