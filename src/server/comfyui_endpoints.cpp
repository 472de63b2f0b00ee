// The ComfyUI-shaped routes: reading requests and shaping answers over the
// catalogue, the queue, the history, the uploads and the WebSocket.
#include "server/comfyui_endpoints.h"

#include <string>
#include <vector>

#include "common/console.h"
#include "common/html.h"
#include "common/values.h"
#include "engine/loaded_models.h"
#include "server/admission.h"
#include "server/comfyui_catalogue.h"
#include "server/comfyui_queue.h"
#include "server/comfyui_uploads.h"
#include "server/comfyui_workflow.h"
#include "server/file_upload.h"
#include "server/websockets.h"

namespace {

// Translates between HTTP requests and the ComfyUI modules: a handler reads the query or the body,
// calls the catalogue, queue, history or uploads, and sends one answer. A submission is checked,
// turned into a job and queued, and the id it gets back is the key under which the history later
// holds its result. Refusals return right after sending, so that no second answer follows. A
// missing query value reads as empty text, and the handlers treat the two alike.
std::string query_value(const ObxServerRequestHandler &h, const char *name) {
    for (const auto &[k, v] : parse_query(h.query))
        if (k == name) return v;
    return "";
}

// The body of a POST as an object; {} when it is absent or no JSON object.
json body_object(const ObxServerRequestHandler &h) {
    json body;
    if (h.has_body && json_try_parse(h.body, body) && body.is_object()) return body;
    return json::object();
}

// A null pointer or a value that is no array gives an empty list, and elements that are not
// strings are skipped, so a malformed "delete" removes nothing.
std::vector<std::string> texts(const json *list) {
    std::vector<std::string> out;
    if (list && list->is_array())
        for (const json &v : *list)
            if (v.is_string()) out.push_back(v.get<std::string>());
    return out;
}

// ComfyUI answers these edits with an empty 200.
void send_done(ObxServerRequestHandler &h) { h.send_bytes(200, "", "text/plain; charset=utf-8"); }

// The type comes from the leading bytes alone, as only the bytes of an upload are at hand here;
// anything but PNG and JPEG is sent as plain binary.
const char *picture_type(const std::string &bytes) {
    if (bytes.starts_with("\x89PNG")) return "image/png";
    if (bytes.starts_with("\xff\xd8")) return "image/jpeg";
    return "application/octet-stream";
}

} // namespace

void serve_comfy_system_stats(ObxServerRequestHandler &h) { h.send_json(200, comfy_system_stats()); }

void serve_comfy_object_info(ObxServerRequestHandler &h) { h.send_json(200, comfy_object_info()); }

// The list is empty while no image model is loaded, whereas the node catalogue names the model in
// either case.
void serve_comfy_checkpoints(ObxServerRequestHandler &h) {
    json list = json::array();
    if (image_model_loaded()) list.push_back(friendlysdmodelname);
    h.send_json(200, list);
}

void serve_comfy_prompt_status(ObxServerRequestHandler &h) {
    h.send_json(200, {{"exec_info", {{"queue_remaining", comfy_queue_remaining()}}}});
}

void serve_comfy_queue(ObxServerRequestHandler &h) { h.send_json(200, comfy_queue_lists()); }

void serve_comfy_history(ObxServerRequestHandler &h) {
    // Searched for and not compared at the start, because the route also exists under "/api/". In
    // "/api/history/abc" it is found at 4, and 4 + 9, the length of "/history/", is where "abc"
    // begins.
    const size_t below = h.path.find("/history/");
    if (below != std::string::npos) {
        const std::string id = h.path.substr(below + 9);
        json answer = json::object();
        // The fixed id is answered before any lookup, since its entry is made up on the spot and
        // is never stored in the history.
        if (id == kComfyPromptId) answer[id] = comfy_legacy_history_entry(!comfy_latest_image().empty());
        else if (auto entry = comfy_history().entry(id)) answer[id] = *entry;
        h.send_json(200, answer);
        return;
    }
    long long max_items = 0;
    // Without a usable limit the full history size is asked for, which covers all that is kept. A
    // limit of 0 leaves just the fixed entry, which does not count towards it.
    const bool limited = digits_to_whole(query_value(h, "max_items"), max_items) && max_items >= 0;
    json answer = {{kComfyPromptId, comfy_legacy_history_entry(!comfy_latest_image().empty())}};
    answer.update(comfy_history().entries(limited ? size_t(max_items) : comfy_history_size));
    h.send_json(200, answer);
}

void serve_comfy_view(ObxServerRequestHandler &h) {
    const std::string filename = query_value(h, "filename");
    // Uploads are looked up apart from generated images, and an unknown upload is not replaced by
    // the latest image.
    if (query_value(h, "type") == "input") {
        const std::optional<std::string> upload = comfy_uploads().get(filename);
        if (!upload) return h.send_get_not_found();
        return h.send_bytes(200, *upload, picture_type(*upload));
    }
    const std::optional<std::string> png = comfy_history().image(filename);
    // An unknown name still gets status 200. The body is empty from the moment a new prompt is
    // queued until its image is made.
    h.send_bytes(200, png ? *png : comfy_latest_image(), "image/png");
}

void serve_comfy_ws(ObxServerRequestHandler &h) {
    std::string id = query_value(h, "clientId");
    if (id.empty()) {
        // The 36 characters of a new id shrink to 32 hex digits. Run messages are addressed by
        // this id, so the client has to send it back as "client_id" when it submits.
        id = comfy_random_id();
        std::erase(id, '-');
    }
    json greeting = comfy_status();
    greeting["sid"] = id;
    websocket_upgrade(h, id, json_dumps(json{{"type", "status"}, {"data", greeting}}));
}

// The checks come before the queue is touched, so a refused prompt uses up neither a place nor a
// number.
void serve_comfy_prompt(ObxServerRequestHandler &h) {
    if (!image_model_loaded()) {
        h.send_json_error(503, "No image model loaded; start the server with --sdmodel to use this route.",
                          "service_unavailable");
        return;
    }
    json body;
    if (!h.has_body || !json_try_parse(h.body, body) || !body.is_object()) {
        utfprint("Body Err: " + h.body, 2);
        h.send_json_error(500, "Error parsing input.", "bad_input");
        return;
    }
    ComfySubmission s;
    s.client_id = text_value(body, "client_id");
    // The id in the body wins over the one in the query. With neither, the prompt runs but no run
    // messages are sent.
    if (s.client_id.empty()) s.client_id = query_value(h, "clientId");
    if (const json *extra = request_value(body, "extra_data"); extra && extra->is_object()) s.extra_data = *extra;
    if (const json *front = request_value(body, "front")) s.front = is_truthy(*front);
    // This must stay last: it moves the body away, while the extra data and the front flag are
    // read through pointers into it.
    s.job = sd_comfyui_tranform_params(std::move(body), [](const std::string &name) { return comfy_uploads().get(name); });
    if (!s.job.error.is_null()) {
        h.send_json(400, {{"error", s.job.error}, {"node_errors", s.job.node_errors}});
        return;
    }
    const std::optional<QueuedPrompt> queued = comfy_queue_prompt(std::move(s));
    // The one reason for an empty result is that no queue place was free.
    if (!queued) return AdmissionTicket::send_busy(h);
    h.send_json(200, {{"prompt_id", queued->prompt_id}, {"number", queued->number}, {"node_errors", json::object()}});
}

void serve_comfy_queue_edit(ObxServerRequestHandler &h) {
    const json body = body_object(h);
    // Both keys may come in one body; the clearing is done first.
    if (const json *clear = request_value(body, "clear"); clear && is_truthy(*clear)) comfy_queue_clear();
    if (const json *ids = request_value(body, "delete")) comfy_queue_delete(texts(ids));
    send_done(h);
}

// The entry of the fixed id and the latest image are not part of the stored history and outlast
// both edits.
void serve_comfy_history_edit(ObxServerRequestHandler &h) {
    const json body = body_object(h);
    if (const json *clear = request_value(body, "clear"); clear && is_truthy(*clear)) comfy_history().clear();
    if (const json *ids = request_value(body, "delete")) comfy_history().erase(texts(ids));
    send_done(h);
}

// A body without an id, or no body at all, stops whichever prompt is running. The answer is the
// same when nothing was stopped.
void serve_comfy_interrupt(ObxServerRequestHandler &h) {
    if (comfy_interrupt(text_value(body_object(h), "prompt_id"))) utfprint("\nGeneration Aborted");
    send_done(h);
}

void serve_comfy_upload_image(ObxServerRequestHandler &h) {
    const std::string *type = h.req.header("Content-Type");
    std::optional<ImageUpload> upload = read_image_upload(h.body, type ? *type : "");
    if (!upload) return h.send_json_error(400, "The form has no \"image\" file.", "bad_input");
    // The answer carries the name that put returns, not the one in the form, so the client should
    // use that name in its graph.
    const std::optional<std::string> name =
        comfy_uploads().put(upload->filename, std::move(upload->bytes), upload->overwrite);
    if (!name) return h.send_json_error(400, "The image is too large to keep.", "bad_input");
    h.send_json(200, {{"name", *name}, {"subfolder", ""}, {"type", "input"}});
}
