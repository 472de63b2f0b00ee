// The text model's generation slots: their count, each slot's view of the
// library, and the genkey board of the controls.
#include "engine/text_slots.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "common/console.h"
#include "engine/library.h"

// Read without a lock by each TextSlot call through shared(), which picks between the per-slot and
// the plain library calls. It starts at 1, so the plain calls are used until a load settles on
// more.
static std::atomic<int> slot_count{1};

int text_slot_count() { return slot_count; }

// The clamp turns 0 into 1 and 100 into 64, so a count in force is always a usable one.
void set_text_slot_count(int n) { slot_count = std::clamp(n, 1, text_slots_max); }

// Whether the bound library offers every slot call (a library offers them all or none).
static bool has_slot_calls() {
    // The members are function pointers, and a null one means that the library lacks the call.
    // handle is dereferenced unchecked, so a library must be bound first.
    const EngineFunctions &f = *handle;
    return f.set_slot_count && f.get_slot_count && f.generate_in_slot && f.new_token_in_slot &&
           f.get_stream_count_in_slot && f.has_finished_in_slot && f.get_pending_output_in_slot && f.abort_slot &&
           f.get_slot_outcome && f.last_logprobs_in_slot;
}

bool ask_for_text_slots(int wanted) {
    // Reset first, so that a count from an earlier model can't outlive a refusal. The count rises
    // again only in settle_text_slots, after the load.
    set_text_slot_count(1);
    if (wanted == 1) return false;
    const std::string asked = "--parallel " + std::to_string(wanted);
    // The order of the tests matters: set_slot_count is called only once the range is right and
    // has_slot_calls has shown that the pointer is there.
    if (wanted < 1 || wanted > text_slots_max) {
        utfprint(asked + " is outside 1.." + std::to_string(text_slots_max) + ": generating one request at a time.");
    } else if (!has_slot_calls()) {
        utfprint("The engine library " + libname + " has no generation slots: " + asked +
                 " generates one request at a time.");
    } else if (!handle->set_slot_count(wanted)) {
        utfprint("The engine library " + libname + " refused " + std::to_string(wanted) +
                 " generation slots: generating one request at a time.");
    } else {
        return true;
    }
    return false;
}

// Call it only after ask_for_text_slots returned true: get_slot_count may be null in a library
// without slot calls.
void settle_text_slots(int wanted) {
    set_text_slot_count(handle->get_slot_count());
    // Reads the clamped count back, so the log tells the number in force and not the raw answer of
    // the library.
    const int held = text_slot_count();
    if (held != wanted)
        utfprint("The text model holds " + std::to_string(held) + " generation slot(s), not the " +
                 std::to_string(wanted) + " --parallel asked for.");
    else
        utfprint("Generation slots: up to " + std::to_string(held) + " requests generate at once.");
}

// ---------------------------------------------------------------- one slot's view

bool TextSlot::shared() { return slot_count > 1; }

// handle is used unchecked here and in new_token, so the caller needs a bound library; the polling
// methods below do accept a null handle.
generation_outputs TextSlot::generate(const generation_inputs &in) const {
    return shared() ? handle->generate_in_slot(index, in) : handle->generate(in);
}

// With several slots the total alone proves nothing. If gens_before is 7 and another slot starts,
// the total is 8, yet this slot still reports its previous generation as finished, so the answer
// stays false until its own stream is live.
bool TextSlot::begun(int gens_before) const {
    if (!handle || handle->get_total_gens() == gens_before) return false;
    // Other slots move the count too: this one has begun once its own stream is live.
    return !shared() || !handle->has_finished_in_slot(index);
}

bool TextSlot::has_finished() const {
    // Without a library the answer is finished, so a loop that waits for the end doesn't wait
    // forever.
    if (!handle) return true;
    return shared() ? handle->has_finished_in_slot(index) : handle->has_finished();
}

int TextSlot::stream_count() const {
    if (!handle) return 0;
    return shared() ? handle->get_stream_count_in_slot(index) : handle->get_stream_count();
}

const char *TextSlot::new_token(int idx) const {
    return shared() ? handle->new_token_in_slot(index, idx) : handle->new_token(idx);
}

// The plain call is tested for null because a library may lack it. A null result becomes an empty
// text, since building a std::string from a null pointer is undefined.
std::string TextSlot::pending_output() const {
    const char *p = nullptr;
    if (handle && shared()) p = handle->get_pending_output_in_slot(index);
    else if (handle && handle->get_pending_output) p = handle->get_pending_output();
    return p ? p : "";
}

slot_outcome TextSlot::outcome() const {
    // Value-initialized, so without a library the caller gets an empty outcome rather than
    // indeterminate fields.
    slot_outcome o{};
    if (!handle) return o;
    if (shared()) return handle->get_slot_outcome(index);
    o.token_count = handle->get_last_token_count();
    o.seed = handle->get_last_seed();
    o.stop_reason = handle->get_last_stop_reason();
    o.draft_success = handle->get_last_draft_success();
    o.draft_failed = handle->get_last_draft_failed();
    o.eval_time = handle->get_last_eval_time();
    o.process_time = handle->get_last_process_time();
    return o;
}

last_logprobs_outputs TextSlot::logprobs() const {
    if (!handle) return {};
    return shared() ? handle->last_logprobs_in_slot(index) : handle->last_logprobs();
}

// With several slots the stop must go to this index alone, as abort_engine doesn't name a slot.
bool TextSlot::abort() const {
    if (!shared()) return abort_engine();
    return handle && handle->abort_slot(index);
}

// ---------------------------------------------------------------- the genkey board

namespace {
// A mark outlives its generation: finished() clears only running, so the key and the start order
// can still be looked up afterwards.
struct SlotMark {
    std::string genkey;
    uint64_t started = 0; // order of its latest start (0: never used)
    bool running = false;
};
// Guards board, starts and last_finished together; each function below takes it once and calls no
// other board function while holding it.
std::mutex board_mu;
SlotMark board[text_slots_max];
// Incremented before use, so the first start gets 1 and 0 stays free to mean never used.
uint64_t starts = 0;
int last_finished = 0;

bool valid(int slot) { return slot >= 0 && slot < text_slots_max; }
} // namespace

// Replaces the whole mark, so the key of the slot's previous generation can no longer be found. A
// slot out of range is ignored.
void slot_keys::started(int slot, const std::string &genkey) {
    if (!valid(slot)) return;
    std::lock_guard<std::mutex> lock(board_mu);
    board[slot] = {genkey, ++starts, true};
}

void slot_keys::finished(int slot) {
    if (!valid(slot)) return;
    std::lock_guard<std::mutex> lock(board_mu);
    board[slot].running = false;
    last_finished = slot;
}

// If slots 0 and 2 both hold the key with start orders 3 and 7, slot 2 is returned. The test of
// started keeps unused slots, whose key is empty, from matching an empty genkey.
std::optional<int> slot_keys::slot_of(const std::string &genkey) {
    std::lock_guard<std::mutex> lock(board_mu);
    std::optional<int> found;
    for (int s = 0; s < text_slots_max; s++)
        if (board[s].started && board[s].genkey == genkey && (!found || board[s].started > board[*found].started))
            found = s;
    return found;
}

// Compares start orders with a strict greater-than from slot 0, so an untouched board, all zeros,
// gives 0.
int slot_keys::latest_slot() {
    std::lock_guard<std::mutex> lock(board_mu);
    int latest = 0;
    for (int s = 1; s < text_slots_max; s++)
        if (board[s].started > board[latest].started) latest = s;
    return latest;
}

// Follows the order of return, not of start: a long generation that began first can still be the
// last to finish.
int slot_keys::latest_finished_slot() {
    std::lock_guard<std::mutex> lock(board_mu);
    return last_finished;
}

std::vector<int> slot_keys::running_without_key() {
    std::lock_guard<std::mutex> lock(board_mu);
    std::vector<int> out;
    for (int s = 0; s < text_slots_max; s++)
        if (board[s].running && board[s].genkey.empty()) out.push_back(s);
    return out;
}
