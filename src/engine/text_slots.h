// The generation slots of the loaded text model: how many it holds, one
// slot's view of the engine, and the genkey each slot last served. With
// several slots a view uses the library's per-slot calls; with one it uses the
// plain calls (slot 0), so a library without the slot calls keeps working.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/records.h"

// The most slots a text model may hold.
constexpr int text_slots_max = 64;

// Slots of the loaded text model: 1 until a load with --parallel got more.
int text_slot_count();
// For the load and for tests: the slot count in force (clamped to 1..text_slots_max).
void set_text_slot_count(int n);

// Asks the library for `wanted` slots before the text load; true when it took
// the count. Says so when the library has no slot calls or refuses it: the
// load then holds one slot.
bool ask_for_text_slots(int wanted);
// After a successful load for which the count was taken: the count the
// library holds is the one in force, and the log tells it.
void settle_text_slots(int wanted);

// One slot's view of the engine.
struct TextSlot {
    int index = 0;

    // Several slots are in use: this slot's calls are its own.
    static bool shared();

    generation_outputs generate(const generation_inputs &in) const;
    // Whether the generation started after `gens_before` (get_total_gens
    // before it) has reached this slot's stream state: until then the stream
    // still shows the slot's previous generation.
    bool begun(int gens_before) const;
    bool has_finished() const;
    int stream_count() const;
    const char *new_token(int idx) const;
    std::string pending_output() const;
    // What its last generation did (the get_last_* calls with one slot).
    slot_outcome outcome() const;
    last_logprobs_outputs logprobs() const;
    // Asks its running generation to stop (with one slot: abort_engine);
    // true when one was running.
    bool abort() const;
};

// The genkeys of the slots' generations, for the controls that name a
// generation by its key.
namespace slot_keys {
// A generation with `genkey` starts in `slot`; its key stays the slot's until
// the slot's next generation.
void started(int slot, const std::string &genkey);
// It has returned (the latest finished generation is the perf route's).
void finished(int slot);
// The slot whose latest generation has this key (the latest started of
// several), or none.
std::optional<int> slot_of(const std::string &genkey);
// The slot of the latest generation started (0 before any).
int latest_slot();
// The slot of the latest generation that returned (0 before any).
int latest_finished_slot();
// The running generations without a key.
std::vector<int> running_without_key();
} // namespace slot_keys
