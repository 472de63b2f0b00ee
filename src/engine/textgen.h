// The text model load and the generation call: settings and native requests
// become engine records here, and results come back as JSON objects.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/locked.h"

// Context size in force (set from contextsize by the launch sequence).
extern int maxctx;

// Request state shared by the request threads.
extern std::atomic<int> totalgens;          // text generations begun
extern Locked<std::string> currentusergenkey; // genkey of the latest generation; never cleared
extern Locked<std::string> pendingabortkey;   // genkey of a queued request to abort when it starts

// The chat adapter in force (an object of instruct tags, or null). Chosen at
// start by the adapter loader; read by generate for the instruct placeholders.
extern Locked<json> chatcompl_adapter;

// Loads the text model with the settings record; true on success. With
// `reason`, a failed load leaves there the last lines printed while it ran:
// the library's own words on why (load_keeping_reason).
bool load_model(const std::string &model_filename, std::string *reason = nullptr);

// Runs one native generation request (blocking) in a generation slot (see
// text_slots.h; the caller holds the slot). Returns
// {"text", "status", "stopreason", "prompt_tokens", "completion_tokens"}
// (plus "total_tokens": 0 for a deferred abort, and "error" when the engine
// failed and said why). Throws std::invalid_argument
// when a request value does not convert.
json generate(const json &genparams, bool stream_flag = false, int slot = 0);

// Text longer than this is first counted in pieces of this size; a text of
// 50000 tokens or more gives an empty list without ever being tokenized whole.
constexpr size_t tokenize_piece_bytes = 1u << 20;
std::vector<int> tokenize_ids(const std::string &countprompt, bool tcaddspecial);
std::string detokenize_ids(const std::vector<int> &tokids);
