// What each text slot publishes for other threads while and after it
// generates: its stream, log-probabilities, the figures of its last
// generation, and the flag that asks its running generation to stop.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "text/logprobs.h"
#include "text/stream_buffer.h"

// The most slots one load may hold.
constexpr int kMaxSlots = 64;

struct SlotOutputs {
    StreamBuffer stream;
    LogprobRecord logprobs;
    std::string text; // the last generation's text, valid until the slot's next one (its thread only)
    std::atomic<int32_t> token_count{0};
    std::atomic<int32_t> processed_count{0}; // prompt tokens run through the model (the rest came from the cache)
    std::atomic<int32_t> seed{0};
    std::atomic<int32_t> draft_success{0};
    std::atomic<int32_t> draft_failed{0};
    std::atomic<float> process_ms_per_token{0};
    std::atomic<float> eval_ms_per_token{0};
    // Raised only while the slot's generation runs (the export shell keeps
    // that rule), so it never stops the one after.
    std::atomic<bool> abort{false};
};

// Slot s's outputs (0 <= s < kMaxSlots). They live as long as the process:
// a reader may poll a slot while a load replaces the model.
SlotOutputs &slot_outputs(int s);
