// The route tables: the GET and immediate POST routes with their endpoints
// and guards, the text routes of the generation group, and the lookups over them.
#include "server/routes.h"

#include <utility>
#include <vector>

#include "server/admin.h"
#include "server/controls.h"
#include "server/generation.h"
#include "server/info.h"
#include "server/media_engines.h"
#include "server/pages.h"
#include "server/shared_sessions.h"

// The tests of one row are alternatives: the first that holds decides, and a row with an empty
// list matches no path. Comparison is case-sensitive and covers the whole string given.
bool path_matches(const std::vector<PathTest> &tests, const std::string &path) {
    for (auto &t : tests) {
        // A suffix test lets anything stand in front, so "/x/api/v1/model" passes the test for
        // "/api/v1/model", while an equality test for "/props" refuses "/x/props". Any kind other
        // than these two is taken as a prefix test, so "/sdui" also accepts "/sduiabc".
        bool m = t.kind == Match::ends ? path.ends_with(t.text)
                 : t.kind == Match::equals ? path == t.text
                                           : path.starts_with(t.text);
        if (m) return true;
    }
    return false;
}

// The place of the media engines' own routes in a table (a row without endpoint).
static const Route media_routes_here{{}, Guard::none, nullptr};

// A table with the media engines' routes of one method put in at their place.
static std::vector<Route> with_media_routes(std::vector<Route> table, std::vector<Route> MediaEngine::*routes) {
    // The member pointer picks which route list is read from each engine, so one function serves
    // both the GET and the POST table. Routes are gathered in engine order, which decides between
    // two engines that claim the same path.
    std::vector<Route> media;
    for (const MediaEngine &e : media_engines()) media.insert(media.end(), (e.*routes).begin(), (e.*routes).end());
    for (size_t i = 0; i < table.size(); i++) {
        // A null endpoint is what marks the placeholder, so an ordinary row must never have one.
        // With rows A, marker, B and media routes m1 and m2, the marker at index 1 is erased and
        // the result is A, m1, m2, B. With no media routes the marker just disappears, and a table
        // without a marker comes back without them.
        if (table[i].serve) continue;
        table.erase(table.begin() + (std::ptrdiff_t)i);
        table.insert(table.begin() + (std::ptrdiff_t)i, media.begin(), media.end());
        // Only the first marker is replaced. Stopping here also matters because the insertion has
        // changed the size and shifted the rows behind index i.
        break;
    }
    return table;
}

static void redirect_to_api(ObxServerRequestHandler &h) { h.send_redirect("/api"); }

using M = Match;

// Built once, on the first call, so routes an engine gains later are not picked up. Row order is
// part of the behaviour, as the first match wins: "/api" has to meet its equality row before the
// suffix row that redirects to "/api", or it would redirect to itself for ever. The empty text
// must stay an equality test, since as a suffix or prefix it would match every path.
const std::vector<Route> &get_route_table() {
    static const std::vector<Route> t = with_media_routes({
        {{{M::equals, ""}}, Guard::none, serve_browser_client},
        {{{M::equals, "/noscript"}}, Guard::none, serve_noscript},
        {{{M::ends, "/manifest.json"}}, Guard::none, serve_manifest},
        {{{M::ends, "/api/v1/model"}, {M::ends, "/api/latest/model"}}, Guard::none, serve_model_name},
        {{{M::ends, "/api/v1/config/max_length"}, {M::ends, "/api/latest/config/max_length"}}, Guard::none,
         serve_max_length},
        {{{M::ends, "/api/v1/config/max_context_length"}, {M::ends, "/api/latest/config/max_context_length"}},
         Guard::none, serve_max_context_length},
        {{{M::ends, "/api/v1/config/soft_prompt"}, {M::ends, "/api/latest/config/soft_prompt"}}, Guard::none,
         serve_soft_prompt},
        {{{M::ends, "/api/v1/config/soft_prompts_list"}, {M::ends, "/api/latest/config/soft_prompts_list"}},
         Guard::none, serve_soft_prompts_list},
        {{{M::ends, "/api/v1/info/version"}, {M::ends, "/api/latest/info/version"}}, Guard::none, serve_api_version},
        {{{M::ends, "/api/extra/true_max_context_length"}}, Guard::none, serve_true_max_context_length},
        {{{M::ends, "/api/extra/version"}}, Guard::none, serve_capabilities},
        {{{M::ends, "/api/admin/list_options"}}, Guard::admin, serve_admin_list},
        {{{M::ends, "/api/extra/perf"}}, Guard::none, serve_perf},
        {{{M::ends, "/api/extra/generate/check"}}, Guard::password, serve_check},
        {{{M::ends, "/api/extra/last_logprobs"}}, Guard::password, serve_last_logprobs},
        {{{M::ends, "/v1/models"}}, Guard::none, serve_openai_models},
        media_routes_here,
        {{{M::ends, "/api/tags"}}, Guard::none, serve_ollama_tags},
        {{{M::equals, "/api/version"}}, Guard::none, serve_ollama_version},
        {{{M::equals, "/api/ps"}}, Guard::none, serve_ollama_ps},
        {{{M::ends, "/.well-known/serviceinfo"}}, Guard::none, serve_serviceinfo},
        {{{M::equals, "/props"}}, Guard::none, serve_props},
        {{{M::equals, "/api"}, {M::equals, "/docs"}}, Guard::none, serve_api_docs},
        {{{M::starts, "/sdui"}}, Guard::none, serve_sdui},
        {{{M::equals, "/v1"}}, Guard::none, serve_openai_notice},
        {{{M::equals, "/api/extra/preloadstory"}}, Guard::none, serve_preloadstory},
        {{{M::ends, "/api"}, {M::ends, "/api/v1"}}, Guard::none, redirect_to_api},
        {{{M::equals, "/health"}, {M::equals, "/v1/health"}}, Guard::none, serve_health},
        {{{M::equals, "/metrics"}}, Guard::none, serve_metrics},
        {{{M::equals, "/favicon.ico"}}, Guard::none, serve_favicon},
    }, &MediaEngine::get_routes);
    return t;
}

// Built once like the GET table and searched in the same order, so the rows above the media marker
// win over an engine's route for the same path. The check and last_logprobs endpoints stand in
// both tables, with the same guard, and a change to one usually belongs in the other.
const std::vector<Route> &post_route_table() {
    static const std::vector<Route> t = with_media_routes({
        {{{M::ends, "/api/extra/tokencount"}, {M::ends, "/api/extra/tokenize"}}, Guard::password, serve_tokencount},
        {{{M::ends, "/api/extra/detokenize"}}, Guard::password, serve_detokenize},
        {{{M::ends, "/api/extra/abort"}}, Guard::password, serve_abort},
        {{{M::ends, "/api/extra/generate/check"}}, Guard::password, serve_check},
        {{{M::ends, "/api/extra/last_logprobs"}}, Guard::password, serve_last_logprobs},
        {{{M::ends, "/api/extra/multiplayer/status"}}, Guard::password, serve_multiplayer_status},
        {{{M::ends, "/api/extra/data/list"}}, Guard::password, serve_data_list},
        {{{M::ends, "/api/extra/data/load"}}, Guard::password, serve_data_load},
        {{{M::ends, "/api/extra/data/save"}}, Guard::password, serve_data_save},
        {{{M::ends, "/api/extra/multiplayer/getstory"}}, Guard::password, serve_multiplayer_getstory},
        {{{M::ends, "/api/extra/multiplayer/setstory"}}, Guard::password, serve_multiplayer_setstory},
        {{{M::starts, "/api/extra/websearch"}}, Guard::password, serve_websearch},
        {{{M::starts, "/api/admin/reload_config"}}, Guard::admin, serve_admin_reload},
        media_routes_here,
        {{{M::equals, "/api/show"}}, Guard::password, serve_ollama_show},
    }, &MediaEngine::post_routes);
    return t;
}

// Linear search that stops at the first matching row. The guard is only reported along with the
// endpoint, not enforced here, so the caller has to apply it before serving.
static RouteHit first_match(const std::vector<Route> &table, const std::string &path) {
    for (auto &r : table)
        if (path_matches(r.tests, path)) return {r.serve, r.guard};
    // No row matched: the result is a default RouteHit, which carries no endpoint from the table.
    return {};
}

RouteHit match_get_route(const std::string &path) { return first_match(get_route_table(), path); }
RouteHit match_post_route(const std::string &path) { return first_match(post_route_table(), path); }

// The text routes of the generation group, tested in this order.
const std::vector<TextRoute> &text_routes() {
    // No suffix here is the tail of another, so a path fits at most one row: "/api/v1/generate"
    // ends in "/v1/generate" and therefore misses "/api/generate". A new row that overlaps an
    // older one would override it, because the classifier below keeps going after a match.
    static const std::vector<TextRoute> t = {
        {{{M::ends, "/request"}}, Dialect::legacy, false, true},
        {{{M::ends, "/api/v1/generate"}, {M::ends, "/api/latest/generate"}}, Dialect::native, false, true},
        {{{M::ends, "/api/extra/generate/stream"}}, Dialect::native, true, true},
        {{{M::ends, "/v1/completions"}, {M::ends, "/v1/completion"}}, Dialect::oai_text, false, true},
        {{{M::ends, "/v1/chat/completions"}}, Dialect::oai_chat, false, true},
        {{{M::ends, "/sdapi/v1/interrogate"}}, Dialect::interrogate, false, false},
        {{{M::ends, "/api/generate"}}, Dialect::ollama_gen, false, true},
        {{{M::ends, "/api/chat"}}, Dialect::ollama_chat, false, true},
    };
    return t;
}

// Unlike the table lookups, this runs through all rows without stopping, so the last match sets
// the result. A path that fits nothing returns the default GenerationRoute.
GenerationRoute classify_generation_route(const std::string &p) {
    GenerationRoute g;
    for (const TextRoute &r : text_routes())
        if (path_matches(r.tests, p)) {
            g.kind = JobKind::text;
            g.dialect = r.dialect;
            g.needs_password = r.needs_password;
            // Only ever switched on, so a later match does not clear it.
            if (r.stream) g.stream = true;
        }
    // Media jobs are tested after the text routes and so take precedence: a match overwrites the
    // kind and password rule and resets the dialect set above.
    for (const MediaEngine &e : media_engines())
        for (const JobRoute &r : e.jobs)
            if (path_matches(r.tests, p)) {
                g.kind = JobKind::media;
                // This keeps the address of the engine, not a copy, so the engine must outlive the
                // returned route.
                g.engine = &e;
                g.dialect = Dialect::none;
                g.needs_password = r.needs_password;
                g.errors = r.errors;
            }
    return g;
}
