// The generation group: admission, the request body, and dispatch to the text
// flow or to the endpoint of the media engine that owns the route.
#include "server/jobs.h"

#include <chrono>
#include <thread>

#include "common/console.h"
#include "common/values.h"
#include "engine/library.h"
#include "engine/loaded_models.h"
#include "engine/text_slots.h"
#include "server/admission.h"
#include "server/answer_helpers.h"
#include "server/generation.h"
#include "server/media_engines.h"
#include "server/routes.h"
#include "server/server_state.h"
#include "translate/dialects.h"

// Requests of every API nest a few levels, a tool's parameter schema a few
// dozen at most. A deeper body is refused as unreadable before any of it is
// walked, on every route of the group alike.
static constexpr size_t generation_body_max_depth = 64;

static void serve_locked(ObxServerRequestHandler &h, const GenerationRoute &g, int slot) {
    if (g.kind == JobKind::none) {
        h.send_post_not_found();
        return;
    }
    if (dialect_traits(g.dialect).needs_vision && !projector_takes_images()) {
        h.send_json_error(503, "No Vision model loaded", "service_unavailable");
        return;
    }
    last_req_time = time_now();
    json request;
    bool parsed = h.has_body && json_try_parse(h.body, request, nullptr, generation_body_max_depth) &&
                  request.is_object();
    if (!parsed && g.engine && g.engine->read_body) parsed = g.engine->read_body(h, request);
    if (!parsed) {
        utfprint("Body Err: " + h.body, 2);
        // OpenAI's clients show a 400 as their caller's mistake and do not retry it.
        h.send_route_error(h.error_shape == ErrorShape::openai ? 400 : 500, "Error parsing input.", "bad_input");
        return;
    }
    utfprint("\nInput: " + json_dumps(truncate_long_json(request, console_debugmode >= 1 ? 16000 : 8000)), 1);
    if (console_foreground) bring_terminal_to_foreground();
    if (g.engine) return g.engine->serve(h, request);
    serve_text(h, request, g, slot);
}

void serve_generation(ObxServerRequestHandler &h) {
    const GenerationRoute g = classify_generation_route(h.path);
    h.error_shape = g.errors;
    // The key is checked before the request takes a queue place, so that
    // requests without it cannot fill the queue for those that have it.
    if (g.needs_password && !h.secure_endpoint()) return;
    // A media job takes the engines alone; a text job (or a path that is none) one text place.
    const bool media = g.kind == JobKind::media;
    AdmissionTicket ticket(media ? AdmissionTicket::Wants::engines : AdmissionTicket::Wants::text_place);
    if (!ticket.admitted()) return AdmissionTicket::send_busy(h);
    try {
        serve_locked(h, g, ticket.slot());
    } catch (const ConnError &e) {
        utfprint(std::string("An ongoing connection was aborted or interrupted!\n") + e.what(), 2);
        if (media) abort_engine();
        else TextSlot{ticket.slot()}.abort();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}
