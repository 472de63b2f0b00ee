// The route tables: which endpoint serves a path, and who may use it. The
// endpoints are declared by their groups' headers.
#pragma once

#include <string>
#include <vector>

#include "server/handler.h"
#include "translate/dialects.h"

using Endpoint = void (*)(ObxServerRequestHandler &);

// A path test of a route: the normalised path ends with, equals or starts with the text.
enum class Match { ends, equals, starts };
struct PathTest {
    Match kind;
    const char *text;
};
bool path_matches(const std::vector<PathTest> &tests, const std::string &path); // any of them

// Who may use a route.
enum class Guard {
    none,
    password,    // the API password, answered 401 on failure
    admin,       // the admin password; refused silently by the endpoint itself
};

// An immediate route (answered without the busy lock): its tests, guard and endpoint.
struct Route {
    std::vector<PathTest> tests;
    Guard guard;
    Endpoint serve;
};

// The first GET / immediate POST route matching the normalised path, or null.
struct RouteHit {
    Endpoint serve = nullptr;
    Guard guard = Guard::none;
};
RouteHit match_get_route(const std::string &path);
RouteHit match_post_route(const std::string &path);

// The tables those lookups read, in test order, the media engines' immediate
// routes in their place (for checks over every route, such as the API page's).
const std::vector<Route> &get_route_table();
const std::vector<Route> &post_route_table();

// Classification of the POST generation group (all tests made, later ones win):
// a text generation in a dialect, or a job of one of the media engines.
struct MediaEngine;
enum class JobKind { none, text, media };
struct GenerationRoute {
    JobKind kind = JobKind::none;
    const MediaEngine *engine = nullptr; // the media engine of a media job
    Dialect dialect = Dialect::none;
    bool stream = false;
    bool needs_password = false;
    ErrorShape errors = ErrorShape::detail; // the shape of its refusals (handler.h, error_shape)
};
GenerationRoute classify_generation_route(const std::string &path);

// A text route of the generation group; the media engines' job routes are in
// their own table (media_engines.h).
struct TextRoute {
    std::vector<PathTest> tests;
    Dialect dialect;
    bool stream;         // always answered as a stream
    bool needs_password;
};
const std::vector<TextRoute> &text_routes();

// Web search (in page_endpoints.cpp). The launch sequence installs the search
// proxy; without one a search fails with 400 [].
void serve_websearch(ObxServerRequestHandler &h);
void set_websearch_function(json (*fn)(const std::string &query));
