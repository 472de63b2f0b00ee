// The A1111-shaped image routes: txt2img and img2img (a request's images, its
// infotexts and info), their progress and stops, PNG info, and the fixed
// answers that A1111-shaped clients read before they generate.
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

// ---- A1111: samplers, infotexts and the answer of an image request --------

struct Sampler {
    // The name clients see, in the sampler list and in infotexts.
    const char *name;
    // Matched exactly against a lower-cased request name, so each alias must be written in lower
    // case.
    std::vector<const char *> aliases;
};

// The engine's samplers by their A1111 names, in A1111's order.
const std::vector<Sampler> &samplers() {
    // Built once on first use and then shared by all threads, so the reference stays good until
    // the program ends.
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
    // Names are lower-cased for the comparison while aliases are taken as they stand: "dpm++ 2m"
    // and "k_dpmpp_2m" both give "DPM++ 2M". The caller must pass method in lower case, or a known
    // name ends up as "Euler a".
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
    // images, infotexts and all_seeds are parallel lists that clients match by index, so b.seeds
    // must hold a seed for every image.
    const ImageRequest &r = b.request;
    json images = json::array(), infotexts = json::array();
    for (size_t i = 0; i < b.images.size(); i++) {
        const std::string text = make_infotext(r, b.seeds[i], sampler_display_name(r.sample_method), friendlysdmodelname);
        infotexts.push_back(text);
        // A failed image is an empty text and stays in the list as one, with its infotext, so the
        // indexes keep matching. An image that does not decode is passed on unchanged, without the
        // added text.
        const std::optional<std::string> png = b.images[i].empty() ? std::nullopt : base64_decode(b.images[i]);
        images.push_back(png ? base64_encode(png_add_text(*png, "parameters", text)) : b.images[i]);
    }
    // Counts the images in the answer, not those asked for: if a request for four was stopped
    // after three, the prompt lists have three entries while batch_size and n_iter still describe
    // the request.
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
    // Only a request that starts from a picture has a strength to report.
    if (!r.init_image.empty()) info["denoising_strength"] = r.denoising_strength;
    info["infotexts"] = infotexts;
    // info is JSON written into a string, as A1111 clients expect, so they have to parse it a
    // second time.
    return {{"images", images}, {"parameters", request}, {"info", json_dumps(info)}};
}

} // namespace

// ---- generation ------------------------------------------------------------


// The images of the request, made while the client is watched (a hang-up
// stops them).
void serve_image(ObxServerRequestHandler &h, const json &request) {
    if (!image_model_loaded()) {
        h.send_json_error(503, "No image model loaded; start the server with --sdmodel to use this route.",
                          "service_unavailable");
        return;
    }
    try {
        // Declared outside the lambda, which fills it by reference, so that the images are still
        // there when the answer is built.
        ImageBatch batch;
        // The inner try picks out invalid_argument for a 400. Without it the outer handler, which
        // takes every std::exception, would log the bad field and leave the client with no answer.
        try {
            run_watching_client(h, [&] { batch = sd_generate_batch(request); });
        } catch (const std::invalid_argument &e) {
            // A numeric field holding other text: the request is refused, not dropped.
            utfprint(std::string("Refused the image request: ") + e.what(), 1);
            h.send_json_error(400, e.what(), "invalid_request_error");
            return;
        }
        // A stop is not an error: the images in the batch are still answered with 200.
        if (batch.interrupted) utfprint("ImgGen: stopped after " + std::to_string(batch.images.size()) + " of " +
                                        std::to_string(batch.count) + " images.", 1);
        // A failed image is an empty text; a stopped one is left out.
        h.send_json(200, a1111_answer(request, batch));
    } catch (const std::exception &e) {
        // Any other failure, in the generation or in sending the answer, is logged and ends here
        // without an error answer, so handle never sees it.
        utfprint(e.what(), 1);
        utfprint("Generate Image: The response could not be sent, maybe connection was terminated?", 2);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

// ---- information -------------------------------------------------------------

void serve_sd_models(ObxServerRequestHandler &h) {
    // Lists the one loaded model, or nothing. The hash is a fixed text, not computed from the
    // file, and serve_sd_set_options accepts the name followed by this same hash in brackets, so
    // the two must change together.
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
    // Without a model the list is empty but the status is still 200, so a client can ask before
    // one is loaded.
    json list = json::array();
    if (image_model_loaded())
        for (const Sampler &s : samplers())
            list.push_back({{"name", s.name}, {"aliases", s.aliases}, {"options", json::object()}});
    h.send_json(200, list);
}

void serve_sd_empty_list(ObxServerRequestHandler &h) { h.send_json(200, json::array()); }

void serve_sd_vae(ObxServerRequestHandler &h) {
    // model_name is only the last part of the path: "/models/vae/a.safetensors" is listed as
    // "a.safetensors", with the full path in filename.
    json list = json::array();
    if (image_model_loaded() && !sdvaepath.empty())
        list.push_back({{"model_name", std::filesystem::path(sdvaepath).filename().string()}, {"filename", sdvaepath}});
    h.send_json(200, list);
}

void serve_sd_loras(ObxServerRequestHandler &h) {
    json list = json::array();
    if (image_model_loaded() && !sdlorapath.empty()) {
        // One adapter is configured at most, and its display name serves as both name and alias.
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
    // The two states are read one after the other, so the work may move on between the calls and
    // they need not match exactly; the checks and the clamp below keep the result in range.
    const ImageJob job = image_job();
    const ImageProgress image = image_progress();
    // A request of several images, or a single image of another route.
    const bool running = job.running || image.running;
    // An image that runs outside a job counts as a job of one.
    const int count = job.running ? job.job_count : running ? 1 : 0;
    const int job_no = job.running ? job.job_no : 0;
    double progress = 0, eta = 0;
    if (running && count > 0) {
        // The share of the current image that is done. The test on steps prevents a division by
        // zero before the step count is known.
        const double part = image.running && image.steps > 0 ? (double)image.step / image.steps : 0;
        // Finished images plus the current share, over all images: with job_no 1, a count of 4 and
        // step 10 of 20 this is (1 + 0.5) / 4 = 0.375.
        progress = std::clamp((job_no + part) / count, 0.0, 1.0);
        if (job.running && progress > 0) {
            // Assumes the remaining work goes at the pace so far: 30 seconds at progress 0.375
            // give 30 / 0.375 - 30 = 50 seconds left. The max guards against a clock that was set
            // back.
            const double elapsed = std::max(0.0, time_now() - job.started);
            eta = elapsed / progress - elapsed;
        }
    }
    std::string stamp = "0";
    // Stays "0" while no start time is known; otherwise it is local time written as digits, such
    // as 20261215113103.
    if (job.started > 0) {
        const std::time_t t = (std::time_t)job.started;
        std::tm tm{};
        localtime_r(&t, &tm);
        char buf[32];
        std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
        stamp = buf;
    }
    // job_no counts from zero, while the job text counts from one: job_no 1 of 4 reads "Batch 2
    // out of 4".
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
    // The answer is the same empty object whether or not there was something to stop; only the
    // console message depends on it.
    if (stop_image(false)) utfprint("\nImage generation interrupted", 2);
    h.send_json(200, json::object());
}

void serve_sd_skip(ObxServerRequestHandler &h) {
    // Differs from serve_sd_interrupt in the true it passes to stop_image.
    if (stop_image(true)) utfprint("\nImage skipped", 2);
    h.send_json(200, json::object());
}

void serve_sd_set_options(ObxServerRequestHandler &h) {
    json body;
    // A missing body, broken JSON and JSON that is no object all get the same 400, since
    // request_value below needs an object.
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
        // Without a loaded model every name is refused, since ours requires one. A refusal tells
        // the client that the next image would not come from the model it named.
        if (!ours) {
            h.send_json_error(400,
                              "No image model named \"" + name + "\" can be loaded; this server has " +
                                  (image_model_loaded() ? "\"" + friendlysdmodelname + "\"." : "none."),
                              "bad_input");
            return;
        }
    }
    // Other settings in the body are accepted and have no effect; success is a bare null.
    h.send_json(200, nullptr);
}

void serve_sd_png_info(ObxServerRequestHandler &h) {
    json body;
    std::string image;
    // A body that cannot be used leaves image empty and so ends in the same 400 as a missing
    // image.
    if (h.has_body && json_try_parse(h.body, body) && body.is_object()) image = text_value(body, "image");
    // Cuts a data URI up to and including its first comma. If there is no comma, npos + 1 wraps to
    // 0 and the text stays whole.
    if (image.starts_with("data:")) image = image.substr(std::min(image.size(), image.find(',') + 1));
    const std::optional<std::string> bytes = image.empty() ? std::nullopt : base64_decode(image);
    if (!bytes) {
        h.send_json_error(400, "The request has no base64 image in \"image\".", "bad_input");
        return;
    }
    // A picture that is no PNG, or one without text, has no information.
    std::string info;
    json items = json::object();
    // The first "parameters" text that is not empty becomes info; a later one goes to items like
    // any other key. In items a repeated key keeps its last text.
    for (auto &[key, text] : png_text_chunks(*bytes)) {
        if (key == "parameters" && info.empty()) info = text;
        else items[key] = text;
    }
    // parse_infotext runs only when there is text; otherwise parameters is an empty object and the
    // status is still 200.
    h.send_json(200, {{"info", info}, {"items", items}, {"parameters", info.empty() ? json::object() : parse_infotext(info)}});
}
