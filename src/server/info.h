// Information endpoints: what the server is, what it has loaded, how it is
// doing, and the loaded model's tokenizer.
#pragma once

#include "common/json.h"
#include "server/handler.h"

// The capability object (also printed by the launch sequence).
json get_capabilities();

// The performance counters of "/api/extra/perf" (also refreshes totalgens).
json get_perf();

// Endpoints.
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
void serve_ollama_version(ObxServerRequestHandler &h);
void serve_ollama_show(ObxServerRequestHandler &h);
void serve_ollama_ps(ObxServerRequestHandler &h);
// Probes for scripts, containers and monitors (open, no request content).
void serve_health(ObxServerRequestHandler &h);
void serve_metrics(ObxServerRequestHandler &h);
void serve_serviceinfo(ObxServerRequestHandler &h);
void serve_props(ObxServerRequestHandler &h);
// Tokenizing and detokenizing with the loaded model.
void serve_tokencount(ObxServerRequestHandler &h);
void serve_detokenize(ObxServerRequestHandler &h);
