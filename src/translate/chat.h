// Chat assembly: a message list (OpenAI or Ollama chat) flattened into one
// prompt with the instruct tags of a chat adapter.
#pragma once

#include <string>

#include "common/json.h"
#include "common/values.h"
#include "translate/dialects.h"

// The adapter's text under key, or def when the adapter lacks it (or it is not a text).
std::string adapter_tag(const json &adapter, const char *key, const char *def);

// Builds "prompt", "images", "stop_sequence", "trim_stop" and, when tools are
// offered and used, "grammar", "temperature" and "using_openai_tools".
void assemble_chat(json &genparams, const json &adapter, const TranslateEnv &env);
