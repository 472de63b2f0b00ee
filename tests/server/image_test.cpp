// The image routes: the fixed A1111 and ComfyUI answers with and without an
// image model, txt2img and img2img, batches of images with their infotexts,
// progress, interrupt, skip, abort and hang-up of a running request, options
// and PNG info, the ComfyUI prompt, history and view round trip, and an
// A1111-shaped client request, all over the scriptable engine (which paints a
// real PNG of the size the record asks for, in scripted steps when asked);
// then the whole program on the real engine with the fixture checkpoint.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <regex>
#include <set>
#include <thread>

#include "common/base64.h"
#include "common/png.h"
#include "common/png_text.h"
#include "server/server_test_util.h"

using ojson = nlohmann::ordered_json;
using obxtest::http;

namespace {

// The fixed id under which /history files the most recent ComfyUI image. A submission gets an id
// of its own, and accepted() fails if the server hands this one out, so the tests read a prompt's
// own entry by its id and the shared one by this constant.
const std::string kPromptId = "12345678-0000-0000-0000-000000000001";

// Reads four bytes with the highest first, as PNG stores its integers. Each char goes through
// uint8_t because char may be signed, and a byte such as 0xC0 would otherwise spread its sign over
// the higher bits. The bytes 00 00 03 C0 give 3 * 256 + 192 = 960. The caller must make sure that
// at + 4 does not pass the end of the string; png_size does so by its length check.
uint32_t be32(const std::string &s, size_t at) {
    return (uint32_t)(uint8_t)s[at] << 24 | (uint8_t)s[at + 1] << 16 | (uint8_t)s[at + 2] << 8 | (uint8_t)s[at + 3];
}

// Width and height of a PNG, {0, 0} when the bytes are not one.
std::pair<int, int> png_size(const std::string &png) {
    // The 24 bytes are the 8-byte signature, the 4-byte chunk length, the 4 letters IHDR, and
    // width and height at offsets 16 and 20. The length test has to come first: substr(12, 4)
    // throws when the string is shorter than 12 bytes, and be32 does no checking of its own.
    if (png.size() < 24 || png.substr(0, 8) != "\x89PNG\r\n\x1a\n" || png.substr(12, 4) != "IHDR") return {0, 0};
    return {(int)be32(png, 16), (int)be32(png, 20)};
}

// Takes the JSON value as it stands in an answer's image list. Anything but a string gives {0, 0}
// without calling get, which would throw, so a malformed answer shows up as a failed size
// comparison and the test goes on.
std::pair<int, int> b64_png_size(const ojson &b64) {
    return b64.is_string() ? png_size(base64_decode(b64.get<std::string>()).value_or("")) : std::pair{0, 0};
}

// The "parameters" text of a base64 PNG, "" when it has none.
std::string png_parameters(const ojson &b64) {
    // The first chunk with that key wins. Unlike b64_png_size this expects a JSON string: get
    // throws on any other type, so call it on an image entry whose presence has already been
    // checked.
    for (auto &[key, text] : png_text_chunks(base64_decode(b64.get<std::string>()).value_or("")))
        if (key == "parameters") return text;
    return "";
}

// The info of an A1111 answer, read as the JSON text it is.
ojson info_of(const ojson &answer) { return ojson::parse(answer["info"].get<std::string>()); }

// The workflow a ComfyUI client posts for its default graph, with this latent size.
ojson comfy_workflow(int width, int height) {
    // The keys are node ids, and a pair such as {"4", 0} is a link to output 0 of node 4, which
    // the JSON library builds as an array because its elements are not themselves pairs. Seed 123,
    // 12 steps and scale 7.5 differ from the values in expected_history, so a test can tell what
    // reached the engine from what the history record repeats.
    return {{"3", {{"inputs", {{"seed", 123}, {"steps", 12}, {"cfg", 7.5}, {"sampler_name", "euler"},
                               {"scheduler", "normal"}, {"denoise", 1}, {"model", {"4", 0}}, {"positive", {"6", 0}},
                               {"negative", {"7", 0}}, {"latent_image", {"5", 0}}}},
                   {"class_type", "KSampler"}}},
            {"4", {{"inputs", {{"ckpt_name", "tiny-sd"}}}, {"class_type", "CheckpointLoaderSimple"}}},
            {"5", {{"inputs", {{"width", width}, {"height", height}, {"batch_size", 1}}}, {"class_type", "EmptyLatentImage"}}},
            {"6", {{"inputs", {{"text", "a lighthouse at dusk"}, {"clip", {"4", 1}}}}, {"class_type", "CLIPTextEncode"}}},
            {"7", {{"inputs", {{"text", "blurry"}, {"clip", {"4", 1}}}}, {"class_type", "CLIPTextEncode"}}},
            {"8", {{"inputs", {{"samples", {"3", 0}}, {"vae", {"4", 2}}}}, {"class_type", "VAEDecode"}}},
            {"9", {{"inputs", {{"filename_prefix", "ComfyUI"}, {"images", {"8", 0}}}}, {"class_type", "SaveImage"}}}};
}

// The history record a ComfyUI client polls, as it must read.
ojson expected_history(bool completed) {
    // The graph in this record is fixed: it says seed 1, 20 steps and 512x512 even when the posted
    // workflow asked for something else. ComfyUiRoundTrip submits 768x768 with seed 123 and still
    // compares against this text. Key order is part of the comparison, since ordered_json keeps
    // it.
    ojson h = ojson::parse(R"({"12345678-0000-0000-0000-000000000001": {
      "prompt": [0, "12345678-0000-0000-0000-000000000001", {
        "3": {"class_type": "KSampler", "inputs": {"cfg": 5.0, "denoise": 1.0, "latent_image": ["5", 0],
              "model": ["4", 0], "negative": ["7", 0], "positive": ["6", 0], "sampler_name": "euler",
              "scheduler": "normal", "seed": 1, "steps": 20}},
        "4": {"class_type": "CheckpointLoaderSimple", "inputs": {"ckpt_name": "tiny-sd"}},
        "5": {"class_type": "EmptyLatentImage", "inputs": {"batch_size": 1, "height": 512, "width": 512}},
        "6": {"class_type": "CLIPTextEncode", "inputs": {"clip": ["4", 1], "text": "prompt"}},
        "7": {"class_type": "CLIPTextEncode", "inputs": {"clip": ["4", 1], "text": ""}},
        "8": {"class_type": "VAEDecode", "inputs": {"samples": ["3", 0], "vae": ["4", 2]}},
        "9": {"class_type": "SaveImage", "inputs": {"filename_prefix": "lantheimg", "images": ["8", 0]}}},
        {}, ["9"]],
      "outputs": {"9": {"images": [{"filename": "lantheimg_00001_.png", "subfolder": "", "type": "output"}]}},
      "status": {"status_str": "success", "completed": false, "messages": [
        ["execution_start", {"prompt_id": "12345678-0000-0000-0000-000000000001", "timestamp": 1}],
        ["execution_cached", {"nodes": [], "prompt_id": "12345678-0000-0000-0000-000000000001", "timestamp": 1}],
        ["execution_success", {"prompt_id": "12345678-0000-0000-0000-000000000001", "timestamp": 1}]]},
      "meta": {"9": {"node_id": "9", "display_node": "9", "parent_node": null, "real_node_id": "9"}}}})");
    // The one value that varies with the outcome. After a failed image the shared record still
    // reads "success" in status_str and keeps its messages, with completed set to false; the
    // failure itself is told in the entry under the prompt's own id.
    h[kPromptId]["status"]["completed"] = completed;
    return h;
}

// One program over the scriptable engine with a stand-in image model file.
class ImageRoutes : public ::testing::Test {
  protected:
    // Starts one server for the whole suite. The model files hold just a few bytes of text because
    // the scriptable engine records the load instead of reading weights. The VAE path is given but
    // its file is not created, which the load and sd-vae checks rely on. Since the engine's call
    // list and the log grow over the whole suite, tests take a count first and compare against
    // that.
    static void SetUpTestSuite() {
        models = new obxtest::TempDir();
        obxtest::write_file(models->file("tiny-sd.safetensors"), "stand-in");
        obxtest::write_file(models->file("style.safetensors"), "stand-in");
        server = new srvtest::EngineServer(ojson::object(),
                                           {"--sdmodel", models->file("tiny-sd.safetensors"), "--sdlora",
                                            models->file("style.safetensors"), "--sdloramult", "0.7", "--sdvae",
                                            models->file("absent-vae.safetensors")});
    }
    // The server goes first because it was started on paths inside the directory that models
    // holds.
    static void TearDownTestSuite() {
        delete server;
        delete models;
    }
    // The server outlives each test, and so does the script it was last given. Without this reset
    // a test that ends with a failing or slow engine would pass that behaviour on to whichever
    // test runs next.
    void SetUp() override { server->set_script(ojson::object()); }
    // Leaves the status unchecked so that tests can use it for refusals as well as for successes.
    // The body is always valid JSON; tests that need broken JSON call http directly.
    static obxtest::HttpResponse post(const std::string &path, const ojson &body) {
        return http("POST", server->url(path), body.dump());
    }
    // Uses EXPECT because gtest's ASSERT macros return without a value and so cannot stand in a
    // function that returns one. Parsing is told not to throw: text that is not JSON comes back as
    // a discarded value, which then fails the caller's comparison.
    static ojson get_json(const std::string &path) {
        auto r = http("GET", server->url(path));
        EXPECT_EQ(r.status, 200) << path;
        EXPECT_EQ(r.headers["content-type"], "application/json") << path;
        return ojson::parse(r.body, nullptr, false);
    }
    // The record of the latest image call the engine got, or null when there was none. A ComfyUI
    // submission is answered before its image is made, so call finished() first; otherwise this
    // may still return the record of an earlier request.
    static ojson last_record() {
        auto calls = server->engine_calls("sd_generate");
        return calls.empty() ? ojson() : calls.back();
    }
    // The prompt id of a ComfyUI submission's answer, which must be well formed.
    static std::string accepted(const obxtest::HttpResponse &r) {
        // The keys are gathered in document order, so the comparison below fixes their sequence as
        // well as their names.
        const ojson a = ojson::parse(r.body, nullptr, false);
        std::vector<std::string> keys;
        for (auto &[k, v] : a.items()) keys.push_back(k);
        EXPECT_EQ(keys, (std::vector<std::string>{"prompt_id", "number", "node_errors"})) << r.body;
        EXPECT_TRUE(a["number"].is_number_integer()) << r.body;
        EXPECT_EQ(a["node_errors"], ojson::object()) << r.body;
        const std::string id = a.value("prompt_id", "");
        // The shape of a random (version 4) UUID: the third group starts with 4 and the fourth
        // with 8, 9, a or b.
        EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
            << id;
        EXPECT_NE(id, kPromptId);
        return id;
    }
    // The history entry of a prompt once it has finished.
    static ojson finished(const std::string &id) {
        // Polls the history under the prompt's own id. The entry is absent until the image has
        // ended, and value() then yields the null given as default, so the loop goes on. Success
        // and failure both end the wait; the caller reads status_str to tell them apart. When the
        // wait runs out, the expectation fails and null is returned.
        ojson entry;
        EXPECT_TRUE(obxtest::wait_until([&] {
            entry = get_json("/history/" + id).value(id, ojson());
            return !entry.is_null();
        }, 30)) << id;
        return entry;
    }
    // Plain pointers, so that directory and server come into being in SetUpTestSuite and not
    // during static initialisation, before gtest has started. The static functions above and the
    // lambdas without captures in the tests can reach them because they are static.
    static inline obxtest::TempDir *models = nullptr;
    static inline srvtest::EngineServer *server = nullptr;
};

} // namespace

// Compares what the launch handed to the engine, what it logged and what the read-only routes
// answer, all for the files given in SetUpTestSuite. It counts exactly one model load, which holds
// in any test order because the suite's server loads its model once.
TEST_F(ImageRoutes, InformationRoutesWithAnImageModel) {
    const std::string path = models->file("tiny-sd.safetensors");
    // The launch loaded the model with its side files; a missing one is skipped with a message.
    ASSERT_EQ(server->engine_calls("sd_load_model").size(), 1u);
    const ojson load = server->engine_calls("sd_load_model")[0];
    EXPECT_EQ(load["model_filename"], path);
    EXPECT_EQ(load["lora_filename"], models->file("style.safetensors"));
    // The multiplier is typed as 0.7 on the command line and may pass through a float on its way.
    // The double nearest to 0.7 and the float 0.7 widened to double differ, so an exact comparison
    // of the JSON number could fail.
    EXPECT_FLOAT_EQ(load["lora_multiplier"].get<float>(), 0.7f);
    EXPECT_EQ(load["vae_filename"], "");
    const std::string log = server->proc->log();
    for (const char *line : {"Missing SD VAE model file...", "Load Image Model OK: True", "Embedded SDUI loaded.",
                             "StableUI is available at http://localhost:"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
    // The class [^\n]* keeps the match within one log line, so ImageGeneration must stand on the
    // same line as the heading.
    EXPECT_TRUE(std::regex_search(log, std::regex("Active Modules: [^\n]*ImageGeneration")));
    EXPECT_TRUE(std::regex_search(log, std::regex("Enabled APIs: [^\n]*A1111ForgeApi ComfyUiApi")));
    // Route and expected answer in pairs. A brace list that is not made of key and value pairs
    // becomes an array, so {"tiny-sd"} stands for a list with one name, and the extra pair of
    // braces around the sd-models entry makes a list with one object.
    const std::pair<const char *, ojson> answers[] = {
        {"/sdapi/v1/sd-models", {{{"title", "tiny-sd"}, {"model_name", "tiny-sd"}, {"hash", "8888888888"},
                                  {"sha256", std::string(64, '8')}, {"filename", path}, {"config", nullptr}}}},
        {"/sdapi/v1/options", {{"samples_format", "png"}, {"sd_model_checkpoint", "tiny-sd"}}},
        {"/sdapi/v1/samplers", ojson::parse(R"([
            {"name": "Euler", "aliases": ["k_euler"], "options": {}},
            {"name": "Euler a", "aliases": ["k_euler_a", "k_euler_ancestral"], "options": {}},
            {"name": "Heun", "aliases": ["k_heun"], "options": {}},
            {"name": "DPM2", "aliases": ["k_dpm_2"], "options": {}},
            {"name": "DPM++ 2M", "aliases": ["k_dpmpp_2m"], "options": {}},
            {"name": "LCM", "aliases": ["k_lcm"], "options": {}}])")},
        {"/sdapi/v1/latent-upscale-modes", ojson::array()},
        {"/sdapi/v1/upscalers", ojson::array()},
        {"/sdapi/v1/schedulers", ojson::parse(R"([{"name": "uniform", "label": "Uniform", "aliases": ["normal"],
            "default_rho": -1, "need_inner_model": false}])")},
        {"/sdapi/v1/sd-vae", ojson::array()}, // the VAE file given is missing: the checkpoint's own decodes
        {"/sdapi/v1/loras", {{{"name", "style"}, {"alias", "style"}, {"path", models->file("style.safetensors")},
                              {"metadata", ojson::object()}}}},
        {"/models/checkpoints", {"tiny-sd"}},
        {"/api/models/checkpoints", {"tiny-sd"}},
        {"/system_stats", ojson::parse(R"({"system": {"os": "posix", "ram_total": 12345678900,
            "ram_free": 12345678900, "comfyui_version": "v0.3.4-3-g7126ecf", "python_version": "3.10.12",
            "pytorch_version": "2.5.1", "embedded_python": false, "argv": []},
            "devices": [{"name": "ombrel", "type": "cuda", "index": 0, "vram_total": 12345678900,
            "vram_free": 12345678900, "torch_vram_total": 12345678900, "torch_vram_free": 12345678900}]})")},
    };
    for (const auto &[route, want] : answers) EXPECT_EQ(get_json(route), want) << route; // ordered: key order counts
    EXPECT_EQ(get_json("/api/extra/version")["txt2img"], true);
}

// Walks the node descriptions twice: first a loop checks the rules common to the classes and
// strips the tooltip texts, then single classes are compared with their full text. The second half
// depends on the first, because the tooltips would otherwise make the comparisons fail.
TEST_F(ImageRoutes, NodeCatalogue) {
    // Not const, because the loop below removes the tooltips from this copy in place.
    ojson info = get_json("/object_info");
    const std::vector<std::string> classes = {"KSampler",   "CheckpointLoaderSimple", "CLIPTextEncode",
                                              "CLIPSetLastLayer", "VAEDecode",   "VAEEncode",
                                              "VAEEncodeForInpaint", "VAELoader", "EmptyLatentImage"};
    // These classes must carry a tooltip on each required input and one output_tooltips entry for
    // each output. The other classes must not have the output_tooltips key, which the exact key
    // list in the loop enforces.
    const std::set<std::string> with_tooltips = {"KSampler", "CheckpointLoaderSimple", "CLIPTextEncode", "VAEDecode",
                                                 "EmptyLatentImage"};
    std::vector<std::string> names;
    for (auto &[name, node] : info.items()) names.push_back(name);
    ASSERT_EQ(names, classes);
    for (auto &[name, node] : info.items()) {
        const bool tips = with_tooltips.count(name) > 0;
        std::vector<std::string> keys;
        for (auto &[k, v] : node.items()) keys.push_back(k);
        // The order matters here, as keys is collected in document order. output_tooltips comes
        // last where it is present.
        std::vector<std::string> want_keys = {"input", "input_order", "output", "output_is_list", "output_name", "name",
                                              "display_name", "description", "python_module", "category", "output_node"};
        if (tips) want_keys.push_back("output_tooltips");
        EXPECT_EQ(keys, want_keys) << name;
        EXPECT_EQ(node["name"], name);
        EXPECT_EQ(node["output_name"], node["output"]) << name;
        // One false for each output: CheckpointLoaderSimple has the outputs MODEL, CLIP and VAE
        // and so needs [false, false, false].
        EXPECT_EQ(node["output_is_list"], ojson(std::vector<bool>(node["output"].size(), false))) << name;
        if (tips) {
            EXPECT_EQ(node["output_tooltips"], ojson(std::vector<std::string>(node["output"].size(), ""))) << name;
        }
        std::vector<std::string> order;
        for (auto &[input, entry] : node["input"]["required"].items()) {
            order.push_back(input);
            // The tooltip texts are ours; that every input of a marked class has one is the contract.
            if (tips) {
                // An ASSERT, since the next lines index entry[1]. An input of a marked class has
                // to be a pair of type and options even if the tooltip is its only option.
                ASSERT_EQ(entry.size(), 2u) << name << "." << input;
                EXPECT_TRUE(entry[1]["tooltip"].is_string()) << name << "." << input;
                // Brings the entry back to its form without a tooltip. ["MODEL", {"tooltip": ...}]
                // is left with an empty options object, which is removed too, giving ["MODEL"];
                // ["INT", {"default": 0, ..., "tooltip": ...}] keeps its other options.
                entry[1].erase("tooltip");
                if (entry[1].empty()) entry.erase(1);
            }
        }
        // input_order has to repeat the names of the required inputs in the same sequence as the
        // input object itself, which order has recorded.
        EXPECT_EQ(node["input_order"]["required"], ojson(order)) << name;
    }
    // Without the tooltips, classes of each kind read exactly so.
    EXPECT_EQ(info["KSampler"], ojson::parse(R"({"input": {"required": {"model": ["MODEL"],
        "seed": ["INT", {"default": 0, "min": 0, "max": 512}], "steps": ["INT", {"default": 20, "min": 1, "max": 512}],
        "cfg": ["FLOAT", {"default": 8.0, "min": 0.0, "max": 100.0, "step": 0.1, "round": 0.01}],
        "sampler_name": [["euler"]], "scheduler": [["normal"]], "positive": ["CONDITIONING"],
        "negative": ["CONDITIONING"], "latent_image": ["LATENT"],
        "denoise": ["FLOAT", {"default": 1.0, "min": 0.0, "max": 1.0, "step": 0.01}]}},
        "input_order": {"required": ["model", "seed", "steps", "cfg", "sampler_name", "scheduler", "positive",
                                     "negative", "latent_image", "denoise"]},
        "output": ["LATENT"], "output_is_list": [false], "output_name": ["LATENT"], "name": "KSampler",
        "display_name": "KSampler", "description": "KSampler", "python_module": "nodes", "category": "sampling",
        "output_node": false, "output_tooltips": [""]})"));
    // The inner list holds the choices for the input where other inputs have a type name such as
    // "INT". The single choice is the loaded model's file name without its extension, the same
    // name that sd-models reports.
    EXPECT_EQ(info["CheckpointLoaderSimple"]["input"]["required"]["ckpt_name"], ojson::parse(R"([["tiny-sd"]])"));
    EXPECT_EQ(info["CheckpointLoaderSimple"]["output"], ojson::parse(R"(["MODEL", "CLIP", "VAE"])"));
    EXPECT_EQ(info["CLIPTextEncode"]["input"]["required"]["text"],
              ojson::parse(R"(["STRING", {"multiline": true, "dynamicPrompts": true}])"));
    EXPECT_EQ(info["CLIPSetLastLayer"], ojson::parse(R"({"input": {"required": {"clip": ["CLIP"],
        "stop_at_clip_layer": ["INT", {"default": -1, "min": -24, "max": -1, "step": 1}]}},
        "input_order": {"required": ["clip", "stop_at_clip_layer"]}, "output": ["CLIP"], "output_is_list": [false],
        "output_name": ["CLIP"], "name": "CLIPSetLastLayer", "display_name": "CLIPSLL", "description": "",
        "python_module": "nodes", "category": "conditioning", "output_node": false})"));
    EXPECT_EQ(info["VAEEncodeForInpaint"]["input"]["required"], ojson::parse(R"({"pixels": ["IMAGE"], "vae": ["VAE"],
        "mask": ["MASK"], "grow_mask_by": ["INT", {"default": 6, "min": 0, "max": 64, "step": 1}]})"));
    EXPECT_EQ(info["VAEEncodeForInpaint"]["category"], "latent/inpaint");
    EXPECT_EQ(info["VAELoader"]["input"]["required"]["vae_name"], ojson::parse(R"([["obx_vae"]])"));
    EXPECT_EQ(info["VAELoader"]["display_name"], "Load VAE");
    EXPECT_EQ(info["EmptyLatentImage"]["input"]["required"], ojson::parse(R"({
        "width": ["INT", {"default": 512, "min": 16, "max": 16384, "step": 8}],
        "height": ["INT", {"default": 512, "min": 16, "max": 16384, "step": 8}],
        "batch_size": ["INT", {"default": 1, "min": 1, "max": 1}]})"));
    EXPECT_EQ(info["EmptyLatentImage"]["display_name"], "Empty Latent Image");
}

// Follows one request through each of the two routes and compares three places: the PNG that came
// back, the info text of the answer and the record of what the engine was given. The end covers a
// generation that fails inside the engine and requests refused before reaching it.
TEST_F(ImageRoutes, Txt2imgAndImg2img) {
    // Neither side is a multiple of 64, and the height is sent as text. The expected 960x640 is 15
    // * 64 by 10 * 64, the nearest multiples below 1000 and 700, so the numeric text "700" must
    // have been read as a number.
    const ojson body = {{"prompt", "a red fox"}, {"width", 1000}, {"height", "700"}, {"seed", 5}};
    auto r = post("/sdapi/v1/txt2img", body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.headers["content-type"], "application/json");
    ojson a = ojson::parse(r.body);
    std::vector<std::string> keys;
    for (auto &[k, v] : a.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"images", "parameters", "info"}));
    ASSERT_EQ(a["images"].size(), 1u);
    EXPECT_EQ(b64_png_size(a["images"][0]), std::pair(960, 640)); // the size that reached the engine
    // The request is echoed as it was sent: width stays 1000 and height stays the text "700",
    // while info reports the 960 and 640 that were used.
    EXPECT_EQ(a["parameters"], body);
    // The info is JSON text of the values the engine was given.
    const ojson info = ojson::parse(a["info"].get<std::string>());
    EXPECT_EQ(info["seed"], 5);
    EXPECT_EQ(info["all_seeds"], ojson({5}));
    EXPECT_EQ(info["width"], 960);
    EXPECT_EQ(info["height"], 640);
    // The body names no sampler, so this is the default in its display form.
    EXPECT_EQ(info["sampler_name"], "Euler a");
    EXPECT_EQ(last_record()["prompt"], "a red fox");

    // The source image is 64x48 and the request asks for 320x256, so the size check below shows
    // that the output follows width and height and not the source.
    const std::string init = obxtest::png_base64(64, 48, 3);
    r = post("/sdapi/v1/img2img", {{"prompt", "a blue fox"}, {"init_images", {init}}, {"denoising_strength", 0.4},
                                   {"width", 320}, {"height", 256}});
    ASSERT_EQ(r.status, 200) << r.body;
    a = ojson::parse(r.body);
    EXPECT_EQ(b64_png_size(a["images"][0]), std::pair(320, 256));
    ojson rec = last_record();
    // The image was sent in a list and the engine gets the same base64 text, unaltered.
    EXPECT_EQ(rec["init_images"], init);
    EXPECT_FLOAT_EQ(rec["denoising_strength"].get<float>(), 0.4f);

    // A failed generation is an empty image; text in a numeric field is refused before the engine.
    server->set_script({{"sd", {{"status", 0}}}});
    r = post("/sdapi/v1/txt2img", {{"prompt", "x"}, {"seed", 3}});
    ASSERT_EQ(r.status, 200);
    a = ojson::parse(r.body);
    // A failed image keeps its place in the list and the status stays 200. This differs from an
    // interrupted or skipped image, which is left out of the list altogether.
    EXPECT_EQ(a["images"], ojson({""}));
    EXPECT_EQ(a["parameters"], ojson({{"prompt", "x"}, {"seed", 3}}));
    EXPECT_EQ(ojson::parse(a["info"].get<std::string>())["all_seeds"], ojson({3}));
    // Taken after the failed generation and compared after the loop, to show that none of the
    // refused requests got as far as the engine.
    const size_t calls = server->engine_calls("sd_generate").size();
    // Text as such is not refused, as the height "700" above shows; "many" is, because it cannot
    // be read as a number. The answer must name the field at fault.
    for (const char *field : {"steps", "batch_size", "n_iter"}) {
        r = post("/sdapi/v1/txt2img", {{"prompt", "x"}, {field, "many"}});
        EXPECT_EQ(r.status, 400) << field;
        EXPECT_NE(r.body.find(field), std::string::npos) << r.body;
    }
    EXPECT_EQ(server->engine_calls("sd_generate").size(), calls);
}

// Watches the perf route from one thread while another has an image running. idle has to drop to 0
// during the generation and return to 1 afterwards, and the image counter has to rise by exactly
// one.
TEST_F(ImageRoutes, GenerationHoldsTheBusyLockAndIsCounted) {
    auto gens = [] { return get_json("/api/extra/perf")["total_img_gens"].get<int>(); };
    const int before = gens();
    // A second and a half in the engine leaves the polling below enough time to see the server
    // busy.
    server->set_script({{"sd", {{"delay_ms", 1500}}}});
    std::atomic<long> status{0};
    std::thread t([&] { status = post("/sdapi/v1/txt2img", {{"prompt", "slow"}}).status; });
    // An EXPECT, so that the test goes on to the join even if this fails. Leaving the function
    // with the thread still joinable would call std::terminate and end the whole test program.
    EXPECT_TRUE(obxtest::wait_until([] { return get_json("/api/extra/perf")["idle"] == 0; }, 5));
    t.join();
    EXPECT_EQ(status, 200);
    // Polled instead of read once, so the check also holds if the answer reaches the client a
    // moment before the server counts as idle again.
    EXPECT_TRUE(obxtest::wait_until([] { return get_json("/api/extra/perf")["idle"] == 1; }, 5));
    EXPECT_EQ(gens(), before + 1);
}

// Submits a graph, waits for its own history entry, then compares the engine's record, the shared
// history entry and the viewed PNG. The second half repeats this with a failing engine. The order
// matters because the shared entry and the view reflect the most recent prompt.
TEST_F(ImageRoutes, ComfyUiRoundTrip) {
    // 768x768 differs from the 512x512 default and from the size in the history record, so the
    // view check below can be met only by an image made at the posted size.
    auto r = post("/prompt", {{"prompt", comfy_workflow(768, 768)}, {"client_id", "c1"}});
    ASSERT_EQ(r.status, 200) << r.body;
    // Answered at once with a prompt id of its own; the image is made after.
    const std::string id = accepted(r);
    // Must come before last_record(): the submission has been answered already, and the engine may
    // not have been called yet.
    ASSERT_EQ(finished(id)["status"]["status_str"], "success");
    ojson rec = last_record();
    EXPECT_EQ(rec["prompt"], "a lighthouse at dusk");
    EXPECT_EQ(rec["negative_prompt"], "blurry");
    EXPECT_EQ(rec["seed"], 123);
    EXPECT_EQ(rec["sample_steps"], 12);
    EXPECT_FLOAT_EQ(rec["cfg_scale"].get<float>(), 7.5f);
    EXPECT_EQ(rec["sample_method"], "euler");

    // Clients written for the one shared image ask for the fixed prompt id.
    for (const char *h : {"/history", "/api/history", "/history/12345678-0000-0000-0000-000000000001"})
        EXPECT_EQ(get_json(h)[kPromptId], expected_history(true)[kPromptId]) << h;
    auto view = http("GET", server->url("/view?filename=lantheimg_00001_.png&subfolder=&type=output"));
    ASSERT_EQ(view.status, 200);
    EXPECT_EQ(view.headers["content-type"], "image/png");
    // Compares the decoded width and height with the posted latent size, which proves that the
    // number reached the engine and that the view serves this image and not one of another size.
    EXPECT_EQ(png_size(view.body), std::pair(768, 768));
    // Whatever file a view names, it gets the image in memory; nothing is read from disk.
    for (const char *v : {"/api/view?filename=../../../../etc/passwd&type=output", "/view?filename=..%2F..%2Fetc%2Fhosts",
                          "/view", "/api/view"})
        EXPECT_EQ(http("GET", server->url(v)).body, view.body) << v;

    // A failed generation leaves no image: not completed, and an empty view.
    server->set_script({{"sd", {{"status", 0}}}});
    r = post("/prompt", {{"prompt", comfy_workflow(512, 512)}});
    ASSERT_EQ(r.status, 200);
    // Two entries tell of the same failure in different ways. The one under the prompt's own id
    // says "error" in status_str, while the shared one checked next keeps "success" and shows the
    // failure by completed being false.
    EXPECT_EQ(finished(accepted(r))["status"]["status_str"], "error");
    EXPECT_EQ(get_json("/history")[kPromptId], expected_history(false)[kPromptId]);
    view = http("GET", server->url("/view?filename=lantheimg_00001_.png"));
    EXPECT_EQ(view.status, 200);
    EXPECT_EQ(view.headers["content-type"], "image/png");
    // The empty view is still a normal answer with a stated length of zero, so a client is not
    // left waiting for bytes.
    EXPECT_EQ(view.headers["content-length"], "0");
    EXPECT_TRUE(view.body.empty());
}

// A request whose measured need exceeds the bound (by default 90% of the
// memory available) is refused before the engine runs it: 400 on the A1111
// routes, an error entry for a ComfyUI prompt, each naming need and limit.
TEST_F(ImageRoutes, RequestsBeyondTheMemoryBoundAreRefused) {
    const size_t calls = server->engine_calls("sd_generate").size();
    // The script makes the engine report this many bytes as the need. 2^50 bytes divided by the
    // 2^20 of a megabyte give 2^30, the 1073741824 MB looked for in the message. The int64_t cast
    // is needed because shifting a plain int by 50 is undefined.
    server->set_script({{"sd_memory_estimate", int64_t(1) << 50}}); // a petabyte
    for (const char *path : {"/sdapi/v1/txt2img", "/sdapi/v1/img2img"}) {
        auto r = post(path, {{"prompt", "a red fox"}, {"width", 1000}, {"height", 700}, {"cfg_scale", 7}});
        EXPECT_EQ(r.status, 400) << path;
        // The message has to give the size that would really have run, 960x640, and not the
        // 1000x700 of the request. It also has to name the setting that changes the bound.
        for (const char *part : {"960x640", "1073741824 MB", "90% of its available memory", "--sdmaxmem"})
            EXPECT_NE(r.body.find(part), std::string::npos) << part << ": " << r.body;
    }
    // The engine was asked with the request's values, as it would have run it.
    const ojson asked = server->engine_calls("sd_memory_estimate").back();
    EXPECT_EQ(asked["width"], 960);
    EXPECT_EQ(asked["height"], 640);
    EXPECT_EQ(asked["cfg_scale"], 7.0);
    // The submission itself is accepted with a normal id, since the need is weighed after the
    // answer has gone out. The refusal can therefore be seen only in the history entry.
    const std::string id = accepted(post("/prompt", {{"prompt", comfy_workflow(512, 512)}}));
    const ojson entry = finished(id);
    EXPECT_EQ(entry["status"]["status_str"], "error");
    EXPECT_NE(entry.dump().find("--sdmaxmem"), std::string::npos) << entry.dump();
    // Three requests were refused by now, two on the A1111 routes and one as a ComfyUI prompt, and
    // none has added an engine call.
    EXPECT_EQ(server->engine_calls("sd_generate").size(), calls);

    // A need of 1 MB passes the same bound, so the refusals came from the reported number and the
    // server goes on serving after them.
    server->set_script({{"sd_memory_estimate", 1 << 20}});
    EXPECT_EQ(post("/sdapi/v1/txt2img", {{"prompt", "a red fox"}}).status, 200);
    EXPECT_EQ(server->engine_calls("sd_generate").size(), calls + 1);
}

// Sends two incomplete bodies. The first has no graph, so the body itself is taken as the request
// and its own steps value counts. The second has a graph with gaps, which are filled with defaults
// field by field.
TEST_F(ImageRoutes, ComfyUiPromptWithoutAGraph) {
    auto r = post("/prompt", {{"client_id", "c2"}, {"steps", 9}});
    ASSERT_EQ(r.status, 200) << r.body;
    // The entry is not looked at; the call is here to wait until the image has been made, so that
    // last_record() and the log below belong to this request.
    finished(accepted(r));
    EXPECT_NE(server->proc->log().find("Warning: ComfyUI Payload Missing!"), std::string::npos);
    // The request went on as it was.
    ojson rec = last_record();
    EXPECT_EQ(rec["prompt"], "high quality");
    EXPECT_EQ(rec["sample_steps"], 9);
    EXPECT_EQ(rec["width"], 512);
    EXPECT_EQ(get_json("/history")[kPromptId]["status"]["completed"], true);
    // A graph missing the nodes it reads takes their defaults.
    r = post("/prompt", {{"prompt", {{"5", {{"inputs", {{"width", 640}}}}}, {"6", "not a node"}}}});
    ASSERT_EQ(r.status, 200);
    finished(accepted(r));
    rec = last_record();
    EXPECT_EQ(rec["prompt"], "high quality");
    // Node 5 gives a width but no height, so 640 is taken and the height falls back to 512. Node 6
    // is a string where an object belongs, which counts as missing and yields the default prompt.
    EXPECT_EQ(rec["width"], 640);
    EXPECT_EQ(rec["height"], 512);
    EXPECT_EQ(rec["sample_steps"], 20);
    // With no sampler node to read, the record holds the default -1 and not a seed drawn at
    // random.
    EXPECT_EQ(rec["seed"], -1);
    EXPECT_EQ(rec["sample_method"], "euler");
}

TEST_F(ImageRoutes, A1111ShapedClientRequest) {
    // The body A1111's web API clients send for txt2img, every field as they fill it.
    const ojson body = ojson::parse(R"({
        "prompt": "a watercolor fox, detailed", "negative_prompt": "lowres, watermark", "styles": [],
        "seed": 1234, "subseed": -1, "subseed_strength": 0, "seed_resize_from_h": -1, "seed_resize_from_w": -1,
        "sampler_name": "DPM++ 2M", "scheduler": "Automatic", "batch_size": 1, "n_iter": 1, "steps": 12,
        "cfg_scale": 7, "width": 640, "height": 384, "restore_faces": false, "tiling": false,
        "do_not_save_samples": false, "do_not_save_grid": false, "eta": 0, "denoising_strength": 0,
        "s_min_uncond": 0, "s_churn": 0, "s_tmax": 0, "s_tmin": 0, "s_noise": 1,
        "override_settings": {"sd_model_checkpoint": "tiny-sd", "CLIP_stop_at_last_layers": 2},
        "override_settings_restore_afterwards": true, "refiner_checkpoint": null, "refiner_switch_at": null,
        "disable_extra_networks": false, "comments": {}, "enable_hr": false, "firstphase_width": 0,
        "firstphase_height": 0, "hr_scale": 2, "hr_upscaler": "Latent", "hr_second_pass_steps": 0,
        "hr_resize_x": 0, "hr_resize_y": 0, "hr_prompt": "", "hr_negative_prompt": "", "sampler_index": "Euler",
        "script_name": null, "script_args": [], "send_images": true, "save_images": false, "alwayson_scripts": {},
        "clip_skip": 2})");
    // The headers are given explicitly here, as such a client sends them; the post helper leaves
    // them to http.
    auto r = http("POST", server->url("/sdapi/v1/txt2img"), body.dump(),
                  {{"Content-Type", "application/json"}, {"Accept", "application/json"}});
    ASSERT_EQ(r.status, 200) << r.body;
    ojson a = ojson::parse(r.body);
    ASSERT_TRUE(a["images"].is_array());
    ASSERT_EQ(a["images"].size(), 1u);
    // 640 and 384 are 10 * 64 and 6 * 64, so the size comes back as it was asked for.
    EXPECT_EQ(b64_png_size(a["images"][0]), std::pair(640, 384));
    EXPECT_EQ(a["parameters"], body);
    // Three choices are fixed here. sampler_name "DPM++ 2M" wins over the sampler_index "Euler"
    // that is also in the body. A whole cfg_scale of 7 is printed as 7.0 in the infotext. The clip
    // skip of 2 adds a last part to the infotext that is absent when a request does not set it.
    EXPECT_EQ(ojson::parse(a["info"].get<std::string>()), ojson::parse(R"({
        "prompt": "a watercolor fox, detailed", "all_prompts": ["a watercolor fox, detailed"],
        "negative_prompt": "lowres, watermark", "all_negative_prompts": ["lowres, watermark"],
        "seed": 1234, "all_seeds": [1234], "width": 640, "height": 384, "sampler_name": "DPM++ 2M",
        "cfg_scale": 7.0, "steps": 12, "batch_size": 1, "n_iter": 1, "clip_skip": 2, "sd_model_name": "tiny-sd",
        "infotexts": ["a watercolor fox, detailed\nNegative prompt: lowres, watermark\nSteps: 12, Sampler: DPM++ 2M, CFG scale: 7.0, Seed: 1234, Size: 640x384, Model: tiny-sd, Clip skip: 2"]})"));
    const ojson rec = last_record();
    EXPECT_EQ(rec["prompt"], "a watercolor fox, detailed");
    EXPECT_EQ(rec["negative_prompt"], "lowres, watermark");
    EXPECT_EQ(rec["seed"], 1234);
    EXPECT_EQ(rec["sample_steps"], 12);
    EXPECT_FLOAT_EQ(rec["cfg_scale"].get<float>(), 7.0f);
    // The engine gets the sampler's name in lower case, while the info above keeps the display
    // form.
    EXPECT_EQ(rec["sample_method"], "dpm++ 2m");
    EXPECT_EQ(rec["clip_skip"], 2);
    EXPECT_EQ(rec["init_images"], "");
}

// Asks for 2 x 2 images and follows each one through the engine call, the info lists, the text
// inside the PNG and the png-info route. The seed ties these together: image i has seed 11 + i in
// all four places. The second half goes over the limit on images in one request.
TEST_F(ImageRoutes, BatchSizeTimesNIterImagesWithConsecutiveSeeds) {
    const size_t before = server->engine_calls("sd_generate").size();
    // The sampler is given by its alias k_heun; the info and the infotexts must show its display
    // name, "Heun".
    const ojson body = {{"prompt", "a lamp"}, {"negative_prompt", "dark"}, {"seed", 11},      {"batch_size", 2},
                        {"n_iter", 2},        {"width", 128},               {"height", 64},     {"steps", 3},
                        {"cfg_scale", 6.5},   {"sampler_name", "k_heun"}};
    auto r = post("/sdapi/v1/txt2img", body);
    ASSERT_EQ(r.status, 200) << r.body;
    const ojson a = ojson::parse(r.body);
    ASSERT_EQ(a["images"].size(), 4u);
    const auto calls = server->engine_calls("sd_generate");
    ASSERT_EQ(calls.size(), before + 4);
    // The engine is called once for each image, in order, with seeds 11, 12, 13 and 14. The count
    // is asserted just before, so the index cannot run past the end.
    for (int i = 0; i < 4; i++) EXPECT_EQ(calls[before + i]["seed"], 11 + i);
    const ojson info = info_of(a);
    EXPECT_EQ(info["seed"], 11);
    EXPECT_EQ(info["all_seeds"], ojson({11, 12, 13, 14}));
    // One entry for each image even though they are equal, so that a client can use the same index
    // in images, seeds, prompts and infotexts.
    EXPECT_EQ(info["all_prompts"], ojson(std::vector<std::string>(4, "a lamp")));
    EXPECT_EQ(info["all_negative_prompts"], ojson(std::vector<std::string>(4, "dark")));
    EXPECT_EQ(info["batch_size"], 2);
    EXPECT_EQ(info["n_iter"], 2);
    EXPECT_EQ(info["sampler_name"], "Heun");
    EXPECT_EQ(info["cfg_scale"], 6.5);
    ASSERT_EQ(info["infotexts"].size(), 4u);
    std::set<std::string> distinct;
    for (int i = 0; i < 4; i++) {
        // Each PNG carries its own infotext, which png-info reads back.
        const std::string text = "a lamp\nNegative prompt: dark\nSteps: 3, Sampler: Heun, CFG scale: 6.5, Seed: " +
                                 std::to_string(11 + i) + ", Size: 128x64, Model: tiny-sd";
        EXPECT_EQ(info["infotexts"][i], text);
        EXPECT_EQ(png_parameters(a["images"][i]), text);
        EXPECT_EQ(b64_png_size(a["images"][i]), std::pair(128, 64));
        distinct.insert(a["images"][i].get<std::string>());
        // Sent back as a data URI, the form a browser holds. PngInfoOfImagesFromElsewhere sends
        // plain base64 too, and both are accepted.
        auto pi = post("/sdapi/v1/png-info", {{"image", "data:image/png;base64," + a["images"][i].get<std::string>()}});
        ASSERT_EQ(pi.status, 200) << pi.body;
        // png-info splits the infotext into named fields and leaves the values as text: Steps is
        // "3" and not the number 3. The whole text stays in info, and items holds other text
        // chunks, of which there are none here.
        EXPECT_EQ(ojson::parse(pi.body),
                  ojson({{"info", text},
                         {"items", ojson::object()},
                         {"parameters", {{"Prompt", "a lamp"}, {"Negative prompt", "dark"}, {"Steps", "3"},
                                         {"Sampler", "Heun"}, {"CFG scale", "6.5"}, {"Seed", std::to_string(11 + i)},
                                         {"Size", "128x64"}, {"Model", "tiny-sd"}}}}));
    }
    EXPECT_EQ(distinct.size(), 4u);

    // At most eight images in one request; a random first seed, the others after it.
    const size_t start = server->engine_calls("sd_generate").size();
    // 5 * 3 = 15 images are asked for, and 8 are made. n_iter is sent as text here and must be
    // read as 3, as the 15 in the log message checked below confirms.
    r = post("/sdapi/v1/txt2img", {{"prompt", "many"}, {"batch_size", 5}, {"n_iter", "3"}, {"width", 64}, {"height", 64}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(ojson::parse(r.body)["images"].size(), 8u);
    const auto many = server->engine_calls("sd_generate");
    ASSERT_EQ(many.size(), start + 8);
    ojson seeds = ojson::array();
    for (size_t i = start; i < many.size(); i++) {
        seeds.push_back(many[i]["seed"]);
        // No seed was sent, so one is drawn before the engine is called; the engine must not see
        // the -1 that stands for random.
        EXPECT_GE(many[i]["seed"].get<long long>(), 0);
        if (i > start) {
            // Seeds stay below 2^31 and wrap round: 2147483647 is followed by 0. The remainder
            // keeps this check valid when the random first seed lies close to the top.
            EXPECT_EQ(many[i]["seed"].get<long long>(), (many[i - 1]["seed"].get<long long>() + 1) % (1LL << 31));
        }
    }
    const ojson many_info = info_of(ojson::parse(r.body));
    EXPECT_EQ(many_info["all_seeds"], seeds);
    EXPECT_EQ(many_info["seed"], seeds[0]);
    EXPECT_NE(server->proc->log().find("a request makes at most 8 images; making 8 of the 15 asked for."),
              std::string::npos);
}

// Runs a two-image request in a second thread, reads its progress, interrupts it and sends another
// request before the first has been joined. The polls must be answered while the image is running,
// and the interrupt must end the whole request, not just the image in progress.
TEST_F(ImageRoutes, ProgressWhileRunningAndInterrupt) {
    server->set_script({{"sd", {{"step_ms", 150}}}}); // 30 steps: 4.5 s an image
    obxtest::HttpResponse first;
    std::thread job([&] {
        first = post("/sdapi/v1/txt2img", {{"prompt", "slow"}, {"steps", 30}, {"n_iter", 2}, {"seed", 40},
                                           {"width", 64}, {"height", 64}});
    });
    // Polled as front ends poll it, with a query.
    ojson p;
    // Waits for the second step, so that progress, remaining time and step number have values to
    // check and the interrupt falls in the middle of the first image. The snapshot that met the
    // condition stays in p and the checks below read that one, so its fields belong together.
    ASSERT_TRUE(obxtest::wait_until([&] {
        p = get_json("/sdapi/v1/progress?skip_current_image=false");
        return p["state"]["sampling_step"].get<int>() >= 2;
    }));
    std::vector<std::string> keys;
    for (auto &[k, v] : p.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"progress", "eta_relative", "state", "current_image", "textinfo"}));
    // job_count is the number of images, two from n_iter. job_no counts from 0 while the text in
    // job counts from 1, so the first image is job_no 0 and "Batch 1 out of 2".
    EXPECT_EQ(p["state"]["job_count"], 2);
    EXPECT_EQ(p["state"]["job_no"], 0);
    EXPECT_EQ(p["state"]["sampling_steps"], 30);
    EXPECT_EQ(p["state"]["interrupted"], false);
    EXPECT_EQ(p["state"]["job"], "Batch 1 out of 2");
    // The first of two images, a few steps in.
    const double share = p["progress"].get<double>();
    EXPECT_GT(share, 0.0);
    EXPECT_LT(share, 0.5);
    // The share is measured over the steps of the whole request: two images of 30 steps make 60,
    // so step 2 of the first image gives 2 / 60, about 0.033. It stays under 0.5 for as long as
    // the first image is running.
    EXPECT_NEAR(share, p["state"]["sampling_step"].get<int>() / 60.0, 1e-9);
    EXPECT_GT(p["eta_relative"].get<double>(), 0.0);
    EXPECT_TRUE(p["current_image"].is_null());

    // Interrupt: the running image stops after its step, the second is never made.
    const size_t calls = server->engine_calls("sd_generate").size();
    auto stop = http("POST", server->url("/sdapi/v1/interrupt"));
    EXPECT_EQ(stop.status, 200);
    EXPECT_EQ(stop.body, "{}");
    // The next request gets the busy lock and succeeds.
    server->set_script(ojson::object());
    // Sent while the first request may still be winding down, so it has to wait for the busy lock.
    // If the interrupt did not free the lock, or if it carried over to the next request, this
    // would hang or come back without an image.
    auto next = post("/sdapi/v1/txt2img", {{"prompt", "next"}, {"width", 64}, {"height", 64}});
    job.join();
    ASSERT_EQ(first.status, 200) << first.body;
    const ojson a = ojson::parse(first.body);
    EXPECT_EQ(a["images"], ojson::array()); // the stopped image is dropped
    // The lists cover finished images and are empty here, while the single seed field keeps the
    // first seed of the request, 40.
    EXPECT_EQ(info_of(a)["all_seeds"], ojson::array());
    EXPECT_EQ(info_of(a)["seed"], 40);
    ASSERT_EQ(next.status, 200) << next.body;
    EXPECT_EQ(ojson::parse(next.body)["images"].size(), 1u);
    const auto all = server->engine_calls("sd_generate");
    ASSERT_EQ(all.size(), calls + 1); // only "next": the interrupted request made no second image
    EXPECT_EQ(all.back()["prompt"], "next");
    const auto stopped = server->engine_calls("sd_stopped");
    ASSERT_FALSE(stopped.empty());
    // The engine notes the step at which it stopped. Below 30 means the image was cut short and
    // did not just run to its end with the result thrown away.
    EXPECT_LT(stopped.back()["after_step"].get<int>(), 30);

    // Afterwards: idle ("next", not interrupted, is the last request).
    p = get_json("/sdapi/v1/progress");
    EXPECT_EQ(p["progress"], 0.0);
    EXPECT_EQ(p["state"]["job_count"], 0);
    EXPECT_EQ(p["state"]["interrupted"], false);
    // An interrupt with nothing running is forgotten: the next image is made.
    EXPECT_EQ(http("POST", server->url("/sdapi/v1/interrupt")).body, "{}");
    EXPECT_EQ(ojson::parse(post("/sdapi/v1/txt2img", {{"width", 64}, {"height", 64}}).body)["images"].size(), 1u);
}

// Skips the first of three images. In contrast to an interrupt, the request goes on, so the answer
// holds the other two and the state reports skipped and not interrupted.
TEST_F(ImageRoutes, SkipDropsOnlyTheRunningImage) {
    server->set_script({{"sd", {{"step_ms", 100}}}});
    obxtest::HttpResponse answer;
    std::thread job([&] {
        answer = post("/sdapi/v1/txt2img", {{"prompt", "three"}, {"steps", 20}, {"n_iter", 3}, {"seed", 70},
                                            {"width", 64}, {"height", 64}});
    });
    // Requires job_no 0 together with a step done, so that the skip falls on the first image. An
    // image takes 20 * 100 ms = 2 s, which leaves time between this poll and the skip.
    ASSERT_TRUE(obxtest::wait_until([] {
        const ojson p = get_json("/sdapi/v1/progress");
        return p["state"]["job_no"] == 0 && p["state"]["sampling_step"].get<int>() >= 1;
    }));
    EXPECT_EQ(http("POST", server->url("/sdapi/v1/skip")).body, "{}");
    job.join();
    ASSERT_EQ(answer.status, 200) << answer.body;
    const ojson a = ojson::parse(answer.body);
    EXPECT_EQ(a["images"].size(), 2u);
    // Seeds belong to positions and are not moved up: the images were to have 70, 71 and 72, and
    // with the first dropped 71 and 72 remain.
    EXPECT_EQ(info_of(a)["all_seeds"], ojson({71, 72}));
    const ojson state = get_json("/sdapi/v1/progress")["state"];
    EXPECT_EQ(state["skipped"], true);
    EXPECT_EQ(state["interrupted"], false);
}

// Stops a running image in two ways, through the general abort route and by closing the
// connection. After each, a further request must get its image, which shows that the lock was
// freed and that no stop request was left over.
TEST_F(ImageRoutes, AbortRouteAndHangUpStopTheImage) {
    server->set_script({{"sd", {{"step_ms", 200}}}}); // 40 steps: 8 s
    const ojson slow = {{"prompt", "slow"}, {"steps", 40}, {"width", 64}, {"height", 64}};
    // Shared by both halves: an image counts as running once it has completed a step, so the stop
    // reaches the engine at work and not a request that is still waiting.
    auto running = [] { return get_json("/sdapi/v1/progress")["state"]["sampling_step"].get<int>() >= 1; };
    obxtest::HttpResponse answer;
    std::thread job([&] { answer = post("/sdapi/v1/txt2img", slow); });
    ASSERT_TRUE(obxtest::wait_until(running));
    // The abort route reaches the image and says it stopped it.
    EXPECT_EQ(http("POST", server->url("/api/extra/abort"), "{}").body, R"({"success": "true", "done": "true"})");
    job.join();
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(ojson::parse(answer.body)["images"], ojson::array());
    // The flag outlasts the request it belongs to. ProgressWhileRunningAndInterrupt shows it false
    // again once another request has run.
    EXPECT_EQ(get_json("/sdapi/v1/progress")["state"]["interrupted"], true);
    // With nothing running there is nothing to stop, and the next image is not stopped by it.
    EXPECT_EQ(http("POST", server->url("/api/extra/abort"), "{}").body, R"({"success": "false", "done": "true"})");
    server->set_script({{"sd", {{"step_ms", 10}}}});
    auto after = post("/sdapi/v1/txt2img", {{"steps", 5}, {"width", 64}, {"height", 64}});
    EXPECT_EQ(ojson::parse(after.body)["images"].size(), 1u);

    // A client that hangs up: the image stops and the next request is served.
    server->set_script({{"sd", {{"step_ms", 200}}}});
    // Counts the stops so far, as the abort above has already added one. The hang-up must add
    // exactly one more.
    const size_t stops = server->engine_calls("sd_stopped").size();
    const std::string body = slow.dump();
    // Written out by hand because http waits for its answer, and this client has to leave before
    // there is one. Content-Length must match the dumped body, or the server would wait for more
    // bytes or cut the JSON short.
    const std::string req = "POST /sdapi/v1/txt2img HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\n\r\n" + body;
    std::thread gone([&] { srvtest::raw_exchange("127.0.0.1", server->port, req, 1.0); });
    // Checked while the client thread is still connected. Once the thread has been joined the
    // connection is closed, and the server has to notice this during the remaining steps.
    ASSERT_TRUE(obxtest::wait_until(running));
    gone.join();
    server->set_script(ojson::object());
    auto next = post("/sdapi/v1/txt2img", {{"prompt", "after the hang-up"}, {"width", 64}, {"height", 64}});
    ASSERT_EQ(next.status, 200);
    EXPECT_EQ(ojson::parse(next.body)["images"].size(), 1u);
    const auto stopped = server->engine_calls("sd_stopped");
    ASSERT_EQ(stopped.size(), stops + 1);
    EXPECT_LT(stopped.back()["after_step"].get<int>(), 40);
    // The log line shows that the server finished handling the request and found at the end that
    // nobody was there to take the answer.
    EXPECT_NE(server->proc->log().find("Generate Image: The response could not be sent"), std::string::npos);
}

// The model may be named in the forms clients use: plain name, name with the hash in brackets, or
// full path. Another model refuses the whole request, even if its other options are harmless.
// Options besides the model are accepted without effect, since samples_format still reads png at
// the end after jpg was posted.
TEST_F(ImageRoutes, OptionsAcceptTheLoadedModel) {
    const std::string path = models->file("tiny-sd.safetensors");
    struct Case {
        std::string body;
        long status;
    } cases[] = {
        {R"({"sd_model_checkpoint": "tiny-sd"})", 200},
        {R"({"sd_model_checkpoint": "tiny-sd [8888888888]"})", 200},
        {ojson{{"sd_model_checkpoint", path}}.dump(), 200},
        {R"({"CLIP_stop_at_last_layers": 2, "sd_vae": "Automatic", "samples_format": "jpg"})", 200},
        {R"({"sd_model_checkpoint": "another-model", "CLIP_stop_at_last_layers": 2})", 400},
        {R"(["sd_model_checkpoint"])", 400},
        {"not json", 400},
    };
    for (const Case &c : cases) {
        // Uses http and not the post helper, because one of the bodies is not JSON and has to go
        // out exactly as written.
        auto r = http("POST", server->url("/sdapi/v1/options"), c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        if (c.status == 200) {
            EXPECT_EQ(r.body, "null") << c.body;
        }
    }
    auto refused = http("POST", server->url("/sdapi/v1/options"), R"({"sd_model_checkpoint": "another-model"})");
    // The refusal has to tell the user which model is loaded, so the quoted name is looked for in
    // its message.
    EXPECT_NE(ojson::parse(refused.body)["detail"]["msg"].get<std::string>().find("\"tiny-sd\""), std::string::npos)
        << refused.body;
    // Nothing changed.
    EXPECT_EQ(get_json("/sdapi/v1/options"), ojson::parse(R"({"samples_format": "png", "sd_model_checkpoint": "tiny-sd"})"));
}

TEST_F(ImageRoutes, PngInfoOfImagesFromElsewhere) {
    // A PNG with its parameters in another program's layout, and a second text.
    std::string rgba(4 * 4 * 4, '\x7f');
    // The pixel buffer is 4 * 4 pixels of 4 bytes each, 64 bytes in all. The image has no text
    // chunks yet and serves as the base for the tagged ones and as a case of its own.
    const std::string plain = encode_png(4, 4, rgba);
    // Has the awkward parts of an infotext: a prompt over two lines, and a quoted value with a
    // comma and a colon inside. Splitting at each comma would tear Model apart; the answer must
    // keep it as one field, a, b: c, without its quotes.
    const std::string text = "a red\nfox\nNegative prompt: blur\nSteps: 5, Sampler: Euler, Model: \"a, b: c\", Seed: 9";
    const std::string tagged = png_add_text(png_add_text(plain, "Software", "painter 2"), "parameters", text);
    // answer is compared only when the status is 200, so the refused cases can leave it null. A
    // file that decodes from base64 but is not a PNG counts as an image without parameters,
    // whereas text that is not base64 is refused with 400.
    struct Case {
        std::string image;
        long status;
        ojson answer;
    } cases[] = {
        {base64_encode(tagged), 200,
         {{"info", text},
          {"items", {{"Software", "painter 2"}}},
          {"parameters", {{"Prompt", "a red\nfox"}, {"Negative prompt", "blur"}, {"Steps", "5"}, {"Sampler", "Euler"},
                          {"Model", "a, b: c"}, {"Seed", "9"}}}}},
        {"data:image/png;base64," + base64_encode(png_add_text(plain, "parameters", "just a prompt")), 200,
         {{"info", "just a prompt"},
          {"items", ojson::object()},
          {"parameters", {{"Prompt", "just a prompt"}, {"Negative prompt", ""}}}}},
        {base64_encode(plain), 200, {{"info", ""}, {"items", ojson::object()}, {"parameters", ojson::object()}}},
        {base64_encode("\xff\xd8\xff\xe0 not a png"), 200,
         {{"info", ""}, {"items", ojson::object()}, {"parameters", ojson::object()}}},
        {"", 400, nullptr},
        {"%%% not base64 %%%", 400, nullptr},
    };
    for (const Case &c : cases) {
        auto r = post("/sdapi/v1/png-info", {{"image", c.image}});
        // Failure messages show the first 40 characters, enough to tell the cases apart without
        // printing a whole image.
        EXPECT_EQ(r.status, c.status) << c.image.substr(0, 40);
        if (c.status == 200) {
            EXPECT_EQ(ojson::parse(r.body), c.answer) << c.image.substr(0, 40);
        }
    }
    EXPECT_EQ(http("POST", server->url("/sdapi/v1/png-info"), "{}").status, 400);
}

// Needs a server of its own: the suite's server was given a VAE file that does not exist and a
// LoRA that does, and this is the reverse. The VAE is listed by its file name with the extension,
// and with no LoRA given that list is empty.
TEST(ImageSideFiles, TheVaeListNamesTheLoadedFile) {
    obxtest::TempDir d;
    obxtest::write_file(d.file("m.safetensors"), "stand-in");
    obxtest::write_file(d.file("clear.vae.safetensors"), "stand-in");
    srvtest::EngineServer s(ojson::object(), {"--sdmodel", d.file("m.safetensors"), "--sdvae", d.file("clear.vae.safetensors")});
    EXPECT_EQ(ojson::parse(http("GET", s.url("/sdapi/v1/sd-vae")).body),
              ojson({{{"model_name", "clear.vae.safetensors"}, {"filename", d.file("clear.vae.safetensors")}}}));
    EXPECT_EQ(http("GET", s.url("/sdapi/v1/loras")).body, "[]");
}

// --sdmaxmem sets the bound in MB: a need of exactly the limit runs, one byte more is refused.
TEST(ImageMemoryLimit, TheSettingSetsTheBound) {
    obxtest::TempDir d;
    obxtest::write_file(d.file("m.safetensors"), "stand-in");
    srvtest::EngineServer s(ojson::object(), {"--sdmodel", d.file("m.safetensors"), "--sdmaxmem", "300"});
    const std::string body = R"({"prompt": "a cat", "width": 512, "height": 512})";
    // 300 shifted by 20 bits is 314572800 bytes, exactly 300 MB. The bound is inclusive, so this
    // one runs.
    s.set_script({{"sd_memory_estimate", int64_t(300) << 20}});
    EXPECT_EQ(http("POST", s.url("/sdapi/v1/txt2img"), body).status, 200);
    s.set_script({{"sd_memory_estimate", (int64_t(300) << 20) + 1}});
    auto r = http("POST", s.url("/sdapi/v1/txt2img"), body);
    EXPECT_EQ(r.status, 400);
    // The need is 314572801 bytes here and is rounded up to 301 MB. Rounded down, the message
    // would claim that 300 MB is more than the limit of 300 MB.
    EXPECT_NE(r.body.find("needs about 301 MB of working memory, more than the --sdmaxmem limit of 300 MB"),
              std::string::npos)
        << r.body;
    // Just the first of the two requests reached the engine's generation; the second was turned
    // away by the estimate alone.
    EXPECT_EQ(s.engine_calls("sd_generate").size(), 1u);
}

// Starts the whole program on a model file that cannot be loaded as an image model. The program
// must end by itself with exit code 3 and name the file on standard output, instead of going on to
// serve without images.
TEST(ImageLoad, AFileThatIsNoImageModelEndsTheStart) {
    auto r = obxtest::run_ombrel({"--sdmodel", obxtest::tiny_model(), "--skiplauncher", "--port",
                                  std::to_string(obxtest::free_port())},
                                 "", 120);
    EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
    EXPECT_NE(r.out.find("Load Image Model OK: False"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Could not load image model: " + obxtest::tiny_model()), std::string::npos) << r.out;
}

// With no image model the information routes still answer 200 with empty lists or idle values, so
// a client can probe them. Generation is refused at once with 503 and a hint at --sdmodel. The
// password is set to show that these routes do not ask for it.
TEST(ImageWithoutModel, EmptyListsAndRefusedGenerations) {
    // (image generation needs no password: the refusal below is not a 401)
    srvtest::EngineServer s(ojson::object(), {"--password", "pw"});
    EXPECT_TRUE(s.engine_calls("sd_load_model").empty());
    // Compared as raw text and not as parsed JSON, so the spaces after commas and colons and the
    // way 0.0 is written count as well.
    const std::pair<const char *, const char *> answers[] = {
        {"/sdapi/v1/sd-models", "[]"},
        {"/sdapi/v1/samplers", "[]"},
        {"/sdapi/v1/schedulers", "[]"},
        {"/sdapi/v1/sd-vae", "[]"},
        {"/sdapi/v1/loras", "[]"},
        {"/models/checkpoints", "[]"},
        {"/api/models/checkpoints", "[]"},
        {"/sdapi/v1/options", R"({"samples_format": "png", "sd_model_checkpoint": "inactive"})"},
        {"/sdapi/v1/progress",
         R"({"progress": 0.0, "eta_relative": 0.0, "state": {"skipped": false, "interrupted": false, "job": "", )"
         R"("job_count": 0, "job_timestamp": "0", "job_no": 0, "sampling_step": 0, "sampling_steps": 0}, )"
         R"("current_image": null, "textinfo": null})"},
    };
    for (auto &[path, want] : answers) {
        auto r = http("GET", s.url(path));
        EXPECT_EQ(r.status, 200) << path;
        EXPECT_EQ(r.body, want) << path;
    }
    EXPECT_EQ(ojson::parse(http("GET", s.url("/api/extra/version")).body)["txt2img"], false);
    EXPECT_EQ(http("GET", s.url("/view")).body, "");
    for (const char *path : {"/sdapi/v1/txt2img", "/sdapi/v1/img2img", "/prompt"}) {
        auto r = http("POST", s.url(path), R"({"prompt": "a cat"})");
        // /prompt is refused right here with a status, unlike a prompt over the memory bound,
        // which is accepted first and fails later in its history entry.
        EXPECT_EQ(r.status, 503) << path;
        EXPECT_NE(r.body.find("--sdmodel"), std::string::npos) << r.body;
    }
    EXPECT_TRUE(s.engine_calls("sd_generate").empty());
    // No model to name; interrupting nothing is no error.
    EXPECT_EQ(http("POST", s.url("/sdapi/v1/options"), R"({"sd_model_checkpoint": "tiny-sd"})").status, 400);
    EXPECT_EQ(http("POST", s.url("/sdapi/v1/options"), R"({"samples_format": "png"})").body, "null");
    EXPECT_EQ(http("POST", s.url("/sdapi/v1/interrupt")).body, "{}");
    // The other ComfyUI routes are open like the image routes: no key asked for.
    for (const char *path : {"/queue", "/api/prompt", "/history", "/api/object_info"})
        EXPECT_EQ(http("GET", s.url(path)).status, 200) << path;
    for (const char *path : {"/interrupt", "/api/queue", "/history"})
        EXPECT_EQ(http("POST", s.url(path), "{}").status, 200) << path;
}

// The whole program on the real engine with the fixture checkpoint: txt2img
// with every sampler, the same seed giving the same PNG, img2img from an
// earlier image, and the ComfyUI round trip. Skipped while the engine still
// refuses to load an image model for generation.
TEST(ImageRealEngine, FixtureCheckpointThroughEveryRoute) {
    // Declared outside the try block because the rest of the test uses it; the server can only be
    // constructed inside, where a failed start is caught.
    std::unique_ptr<obxtest::Server> server;
    try {
        server = std::make_unique<obxtest::Server>(
            std::vector<std::string>{"--sdmodel", obxtest::tiny_sd_checkpoint(), "--sdthreads", "2", "--skiplauncher"},
            120);
    } catch (const std::runtime_error &e) {
        const std::string log = e.what();
        // Skips only if the log has both the load failure and the engine's own statement that it
        // does not support this yet. A start that fails for another reason falls through to FAIL
        // with the whole log.
        if (log.find("Could not load image model") != std::string::npos &&
            std::regex_search(log, std::regex("image generation[^\n]* is not supported by this engine yet")))
            GTEST_SKIP() << "the image engine does not generate yet";
        FAIL() << log;
    }
    auto txt2img = [&](const ojson &body) {
        auto r = http("POST", server->url("/sdapi/v1/txt2img"), body.dump(), {}, 300);
        EXPECT_EQ(r.status, 200) << r.body;
        ojson a = ojson::parse(r.body, nullptr, false);
        // Hands on the first image, or a plain string when the answer has no image list or an
        // empty one. The checks that follow then fail on the comparison instead of throwing on a
        // missing element.
        return a.is_object() && a["images"].is_array() && !a["images"].empty() ? a["images"][0] : ojson("");
    };
    EXPECT_EQ(ojson::parse(http("GET", server->url("/api/extra/version")).body)["txt2img"], true);
    EXPECT_EQ(ojson::parse(http("GET", server->url("/sdapi/v1/options")).body)["sd_model_checkpoint"], "tiny-sd");

    const ojson base = {{"prompt", "a red square"}, {"width", 128}, {"height", 64}, {"steps", 3}, {"seed", 42}};
    const ojson first = txt2img(base);
    EXPECT_EQ(b64_png_size(first), std::pair(128, 64));
    EXPECT_EQ(txt2img(base), first); // same seed, same bytes
    // The counterpart to the comparison before it: a changed seed must change the bytes, or the
    // equality above would prove nothing.
    ojson other = base;
    other["seed"] = 43;
    EXPECT_NE(txt2img(other), first);
    // Each sampler by the name the sampler list gives it, and by an alias.
    for (const char *sampler : {"Euler", "Euler a", "Heun", "DPM2", "DPM++ 2M", "LCM", "k_dpmpp_2m"}) {
        ojson b = base;
        b["sampler_name"] = sampler;
        // One step at 64x64 is enough here. The loop checks that each name is accepted and yields
        // an image, not what the image looks like.
        b["width"] = 64;
        b["steps"] = 1;
        EXPECT_EQ(b64_png_size(txt2img(b)), std::pair(64, 64)) << sampler;
    }

    auto r = http("POST", server->url("/sdapi/v1/img2img"),
                  ojson{{"prompt", "a blue square"}, {"init_images", {first}}, {"denoising_strength", 0.5},
                        {"width", 128}, {"height", 64}, {"steps", 3}, {"seed", 42}}
                      .dump(),
                  {}, 300);
    ASSERT_EQ(r.status, 200) << r.body;
    const ojson changed = ojson::parse(r.body)["images"][0];
    EXPECT_EQ(b64_png_size(changed), std::pair(128, 64));
    // Same size and seed as the source image, but another prompt and a denoising strength of 0.5,
    // so the picture has to differ from the one it started from.
    EXPECT_NE(changed, first);

    // (a 768 x 768 latent is checked over the scriptable engine; here a small one keeps the test quick)
    ojson workflow = comfy_workflow(128, 128);
    workflow["3"]["inputs"]["steps"] = 2;
    r = http("POST", server->url("/prompt"), ojson{{"prompt", workflow}}.dump(), {}, 60);
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string id = ojson::parse(r.body)["prompt_id"];
    // The entry appears under the prompt's own id when the image has ended, so its presence is the
    // signal to go on. Whether it succeeded is checked next, through the completed flag of the
    // shared record.
    EXPECT_TRUE(obxtest::wait_until([&] { return ojson::parse(http("GET", server->url("/history/" + id)).body).contains(id); },
                                    600));
    EXPECT_EQ(ojson::parse(http("GET", server->url("/history")).body)[kPromptId], expected_history(true)[kPromptId]);
    auto view = http("GET", server->url("/view?filename=lantheimg_00001_.png&type=output"));
    EXPECT_EQ(png_size(view.body), std::pair(128, 128));
    // The images so far: three from the seed checks, seven from the sampler loop, one from img2img
    // and one from ComfyUI, 3 + 7 + 1 + 1 = 12.
    EXPECT_GE(ojson::parse(http("GET", server->url("/api/extra/perf")).body)["total_img_gens"].get<int>(), 12);
}

// SD 3.x and Flux on the real engine, each from safetensors and from GGUF
// with q8_0 matrices, with their CLIP, T5 and VAE files: an image through
// A1111's txt2img and one through the ComfyUI prompt route.
TEST(ImageRealEngine, Sd3AndFluxThroughTxt2imgAndComfyUi) {
    obxtest::TempDir d;
    const std::string tool = obxtest::bin_dir() + "/obx-tinymodel";
    // Each entry is a file to write and the flags that make the tool write it. The sd.safetensors
    // entry is there for its side product: merges.txt, which each server below is given as
    // --sdclipmerges. The model is built in both formats, while the text encoders and the VAE
    // exist once and are shared.
    for (const auto &[file, flags] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"sd3.safetensors", {"--sd3"}}, {"sd3.gguf", {"--sd3"}}, {"flux.safetensors", {"--flux"}},
             {"flux.gguf", {"--flux"}}, {"clip_l.safetensors", {"--clip-l"}}, {"clip_g.safetensors", {"--clip-g"}},
             {"t5xxl.safetensors", {"--t5xxl"}}, {"ae.safetensors", {"--vae16"}},
             {"sd.safetensors", {"--sd", "--merges", d.file("merges.txt")}}}) {
        std::vector<std::string> argv{tool, d.file(file)};
        argv.insert(argv.end(), flags.begin(), flags.end());
        const obxtest::RunResult r = obxtest::run(argv, "", 120);
        // The tool's own error text is added to the message. Going on with a missing file would
        // fail later, in a server start that says less about the cause.
        ASSERT_EQ(r.exit_code, 0) << file << ": " << r.err;
    }
    for (const char *model : {"sd3.safetensors", "sd3.gguf", "flux.safetensors", "flux.gguf"}) {
        // Adds the model's file name to any failure inside the loop, as the checks themselves are
        // the same for the four files.
        SCOPED_TRACE(model);
        // rfind with position 0 can match only at the start of the string, so this tests for the
        // prefix "sd3" and holds for both of its formats.
        const bool sd3 = std::string(model).rfind("sd3", 0) == 0;
        std::vector<std::string> args{"--sdmodel", d.file(model), "--sdclipl", d.file("clip_l.safetensors"),
                                      "--sdt5xxl", d.file("t5xxl.safetensors"), "--sdvae", d.file("ae.safetensors"),
                                      "--sdclipmerges", d.file("merges.txt"), "--sdthreads", "2", "--skiplauncher"};
        // Only SD3 is given the CLIP-G file; Flux runs with CLIP-L and T5 alone.
        if (sd3) args.insert(args.end(), {"--sdclipg", d.file("clip_g.safetensors")});
        // Lives for one pass of the loop, so each server has stopped before the next model is
        // loaded.
        obxtest::Server server(args, 120);
        auto r = http("POST", server.url("/sdapi/v1/txt2img"),
                      ojson{{"prompt", "a red square"}, {"negative_prompt", "grass"}, {"width", 128}, {"height", 64},
                            {"steps", 2}, {"seed", 42}, {"cfg_scale", 4.5}}
                          .dump(),
                      {}, 300);
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(b64_png_size(ojson::parse(r.body)["images"][0]), std::pair(128, 64));

        ojson workflow = comfy_workflow(64, 64);
        workflow["3"]["inputs"]["steps"] = 2;
        // The checkpoint is named by its file name without the extension, so both formats of a
        // model go by the same name.
        workflow["4"]["inputs"]["ckpt_name"] = sd3 ? "sd3" : "flux";
        r = http("POST", server.url("/prompt"), ojson{{"prompt", workflow}}.dump(), {}, 60);
        ASSERT_EQ(r.status, 200) << r.body;
        const std::string id = ojson::parse(r.body)["prompt_id"];
        EXPECT_TRUE(obxtest::wait_until(
            [&] { return ojson::parse(http("GET", server.url("/history/" + id)).body).contains(id); }, 300));
        // The txt2img image before it was 128x64, so a 64x64 view shows that the ComfyUI prompt
        // made this image.
        auto view = http("GET", server.url("/view?filename=lantheimg_00001_.png&type=output"));
        EXPECT_EQ(png_size(view.body), std::pair(64, 64));
    }
}

TEST_F(ImageRoutes, DeeplyNestedBodiesAreAnsweredAtOnceAsUnreadable) {
    // 200 levels: within what the JSON reader takes, far past any request.
    // Answered like any unreadable body, before any engine work.
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    // The deep value sits in different places: in a field that no route needs, in the prompt,
    // inside a chat message and in the image list. The routes cover text, chat and image
    // generation, so the check is shown to apply to each of these and not to a single handler.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/api/v1/generate", R"({"prompt": "x", "a": )" + deep + "}"},
        {"/api/v1/generate", R"({"prompt": )" + deep + "}"},
        {"/v1/chat/completions", R"({"messages": [{"role": "user", "content": )" + deep + "}]}"},
        {"/sdapi/v1/txt2img", R"({"prompt": )" + deep + "}"},
        {"/sdapi/v1/img2img", R"({"prompt": "x", "init_images": )" + deep + "}"},
    };
    const size_t texts = server->engine_calls("generate").size();
    const size_t images = server->engine_calls("sd_generate").size();
    for (const auto &[path, body] : cases) {
        // steady_clock does not jump when the system time is set, so the measured time is the time
        // that passed. The limit of five seconds is generous for a refusal and small against a
        // body that is processed at length.
        const auto t0 = std::chrono::steady_clock::now();
        const auto r = http("POST", server->url(path), body);
        EXPECT_EQ(r.status, 500) << path;
        // The answer is the same text on each route, compared to the byte, spaces included.
        EXPECT_EQ(r.body, R"({"detail": {"msg": "Error parsing input.", "type": "bad_input"}})") << path;
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 5.0) << path;
    }
    // Both counters are unchanged, for text and for images, so each of the five bodies was turned
    // away before an engine call.
    EXPECT_EQ(server->engine_calls("generate").size(), texts);
    EXPECT_EQ(server->engine_calls("sd_generate").size(), images);
    // The next requests are served.
    EXPECT_EQ(post("/sdapi/v1/txt2img", {{"prompt", "after"}, {"width", 64}, {"height", 64}}).status, 200);
    // One request of each kind afterwards shows that the refusals left no lock held on either
    // side.
    EXPECT_EQ(http("POST", server->url("/api/v1/generate"), R"({"prompt": "after"})").status, 200);
}
