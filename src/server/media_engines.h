// The media engines (image, transcription, speech, embeddings), each described
// once: the setting that turns it on, its start-up load, its capability key,
// the routes it answers with their password marks, and the endpoint that serves
// its jobs. The launch sequence, admission, routing, job dispatch and the
// capability object read this table; an engine is added by adding its row.
#pragma once

#include <string>
#include <vector>

#include "common/json.h"
#include "server/routes.h"

struct Settings;

// A POST route of an engine's jobs, run under the busy lock, and the error
// shape its clients read (OpenAI's on the "/v1/" routes).
struct JobRoute {
    std::vector<PathTest> tests;
    bool needs_password;
    ErrorShape errors = ErrorShape::detail;
};

struct MediaEngine {
    const char *name;                // for messages: "embeddings"
    const char *capability;          // key in /api/extra/version, true while a model is loaded
    const char *module;              // module name in the start-up report
    std::vector<const char *> apis;  // API names the start-up report adds while it is loaded
    std::string Settings::*model;    // the setting naming its model; the engine is configured when it is set
    void (*start)();                 // loads the engine from the settings record (ends the start on failure)
    bool (*loaded)();                // whether its model is loaded
    std::vector<JobRoute> jobs;      // its job routes (later tests win over earlier ones, as for text)
    // Serves one admitted job: the busy lock is held, the password checked and
    // the body parsed into `request`; refusals go out through
    // h.send_route_error, in the shape of the route's clients.
    void (*serve)(ObxServerRequestHandler &h, const json &request);
    // Reads a job body that is not JSON (a file upload) into `request`; false
    // when it holds no request. Null: only JSON bodies.
    bool (*read_body)(const ObxServerRequestHandler &h, json &request) = nullptr;
    // Its immediate routes (answered without the busy lock), put in the route
    // tables at the media engines' place.
    std::vector<Route> get_routes = {};
    std::vector<Route> post_routes = {};
};

// Every media engine, in load order.
const std::vector<MediaEngine> &media_engines();

// Whether any media engine is configured in the settings record.
bool media_configured(const Settings &s);
