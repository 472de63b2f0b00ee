// The A1111-shaped image routes: the engine call behind txt2img and img2img,
// and the fixed answers that A1111-shaped clients read before they generate.
#include "server/image_endpoints.h"

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/console.h"
#include "engine/image.h"
#include "engine/loaded_models.h"

// ---- generation ------------------------------------------------------------

void serve_image(ObxServerRequestHandler &h, const json &request) {
    if (!image_model_loaded()) {
        h.send_json_error(503, "No image model loaded; start the server with --sdmodel to use this route.",
                          "service_unavailable");
        return;
    }
    try {
        std::string image;
        try {
            image = sd_generate(request);
        } catch (const std::invalid_argument &e) {
            // A numeric field holding other text: the request is refused, not dropped.
            utfprint(std::string("Refused the image request: ") + e.what(), 1);
            h.send_json_error(400, e.what(), "invalid_request_error");
            return;
        }
        // A failed generation answers an empty image.
        h.send_json(200, {{"images", json::array({image})}, {"parameters", json::object()}, {"info", ""}});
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
