// The route tables and the endpoint functions they name.
#pragma once

#include <string>

#include "server/handler.h"
#include "translate/dialects.h"

using Endpoint = void (*)(ObxServerRequestHandler &);

// Who may use a route.
enum class Guard {
    none,
    password,    // the API password, answered 401 on failure
    admin,       // the admin password; refused silently by the endpoint itself
};

// The first GET / immediate POST route matching the normalised path, or null.
struct RouteHit {
    Endpoint serve = nullptr;
    Guard guard = Guard::none;
};
RouteHit match_get_route(const std::string &path);
RouteHit match_post_route(const std::string &path);

// Classification of the POST generation group (all tests made, later ones win).
enum class JobKind { none, text, image, transcribe, speech, embeddings };
struct GenerationRoute {
    JobKind kind = JobKind::none;
    Dialect dialect = Dialect::none;
    bool stream = false;
    bool needs_password = false;
};
GenerationRoute classify_generation_route(const std::string &path);

// Information endpoints.
void serve_model_name(ObxServerRequestHandler &h);
void serve_max_length(ObxServerRequestHandler &h);
void serve_max_context_length(ObxServerRequestHandler &h);
void serve_soft_prompt(ObxServerRequestHandler &h);
void serve_soft_prompts_list(ObxServerRequestHandler &h);
void serve_api_version(ObxServerRequestHandler &h);
void serve_true_max_context_length(ObxServerRequestHandler &h);
void serve_capabilities(ObxServerRequestHandler &h);
void serve_perf(ObxServerRequestHandler &h);
void serve_openai_models(ObxServerRequestHandler &h);
void serve_ollama_tags(ObxServerRequestHandler &h);
void serve_serviceinfo(ObxServerRequestHandler &h);
void serve_props(ObxServerRequestHandler &h);
void serve_tokencount(ObxServerRequestHandler &h);
void serve_detokenize(ObxServerRequestHandler &h);

// Control of the current generation.
void serve_abort(ObxServerRequestHandler &h);
void serve_check(ObxServerRequestHandler &h);
void serve_last_logprobs(ObxServerRequestHandler &h);

// Pages, shared story, save slots, preloaded story, web search, administration.
void serve_browser_client(ObxServerRequestHandler &h);
void serve_noscript(ObxServerRequestHandler &h);
void serve_manifest(ObxServerRequestHandler &h);
void serve_api_docs(ObxServerRequestHandler &h);
void serve_sdui(ObxServerRequestHandler &h);
void serve_openai_notice(ObxServerRequestHandler &h);
void serve_preloadstory(ObxServerRequestHandler &h);
void serve_admin_list(ObxServerRequestHandler &h);
void serve_admin_reload(ObxServerRequestHandler &h);
void serve_multiplayer_status(ObxServerRequestHandler &h);
void serve_multiplayer_getstory(ObxServerRequestHandler &h);
void serve_multiplayer_setstory(ObxServerRequestHandler &h);
void serve_data_list(ObxServerRequestHandler &h);
void serve_data_load(ObxServerRequestHandler &h);
void serve_data_save(ObxServerRequestHandler &h);
void serve_websearch(ObxServerRequestHandler &h);

// The generation group: admission, then text or media.
void serve_generation(ObxServerRequestHandler &h);
