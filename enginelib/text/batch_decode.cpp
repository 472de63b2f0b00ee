// The shared decode steps of the text slots (see batch_decode.h).
#include "text/batch_decode.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <vector>

#include "common/engine_state.h"
#include "text/cache_positions.h"
#include "text/slot_outputs.h"
#include "vision/vision.h"

namespace {

// What a slot asked the decoder for. Guarded by mu; a slot's thread reads
// its own seat's results once `queued` is down.
struct Seat {
    SlotMemory *mem = nullptr;
    const llama_token *toks = nullptr;
    int n = 0;           // tokens handed over
    int done = 0;        // of them in the cache
    bool queued = false; // waits for steps
    bool holds = false;  // still reads the logits of its last decode
    int rc = 0;
    const float *logits = nullptr;
};

// A slot's share of the step being decoded.
struct Part {
    int slot;
    int take;        // tokens of this step
    size_t before;   // the slot's cache size before them
    int logit_index; // batch index of its logits, or -1
};

std::mutex mu; // the context's lock: decodes and cache edits
std::condition_variable cv;
Seat seats[kMaxSlots];
int n_slots = 1;
int alone_waiting = 0; // slots waiting for decode_alone: no step starts meanwhile
int turn = 0;          // which reading slot's prompt goes first in a step
llama_batch batch{};
int batch_capacity = 0;
std::vector<Part> parts;
std::atomic<uint64_t> step_slots{0}; // bit s: slot s is in the running decode

bool any_holder() {
    for (int k = 0; k < n_slots; k++)
        if (seats[k].holds) return true;
    return false;
}

void let_go(Seat &s) {
    const bool held = s.holds;
    s.holds = false;
    s.logits = nullptr;
    if (held) cv.notify_all();
}

void add_part(int k, int take) {
    Seat &s = seats[k];
    const size_t before = s.mem->tokens.size();
    const llama_pos p0 = cache_pos(*s.mem, before);
    Part p{k, take, before, -1};
    for (int i = 0; i < take; i++) {
        const int j = batch.n_tokens++;
        batch.token[j] = s.toks[s.done + i];
        batch.pos[j] = p0 + i;
        batch.n_seq_id[j] = 1;
        batch.seq_id[j][0] = s.mem->seq;
        batch.logits[j] = s.done + i == s.n - 1;
        if (batch.logits[j]) p.logit_index = j;
    }
    parts.push_back(p);
}

// After a failed decode, part of the step may have landed (an abort
// between micro-batches): the slot's record keeps what its cells hold.
void keep_what_landed(const Part &p) {
    Seat &s = seats[p.slot];
    SlotMemory &m = *s.mem;
    const llama_pos last = llama_memory_seq_pos_max(llama_get_memory(engine.ctx.get()), m.seq);
    const llama_pos p0 = cache_pos(m, p.before);
    const size_t kept = last < p0 ? cache_count_below(m, last + 1) : p.before + (size_t)(last + 1 - p0);
    if (kept < p.before) {
        cache_truncate(m, kept);
    } else {
        for (size_t i = 0; i < kept - p.before && (int)i < p.take; i++) m.tokens.push_back(s.toks[s.done + (int)i]);
    }
}

// One decode: every pending token (a slot with one token left), then the
// reading slots' prompts in what is left of the batch. Called holding mu
// with no slot reading logits.
void step() {
    batch.n_tokens = 0;
    parts.clear();
    uint64_t in_step = 0;
    for (int k = 0; k < n_slots && batch.n_tokens < batch_capacity; k++) {
        if (!seats[k].queued || seats[k].n - seats[k].done != 1) continue;
        add_part(k, 1);
        in_step |= uint64_t{1} << k;
    }
    turn = (turn + 1) % n_slots;
    for (int i = 0; i < n_slots && batch.n_tokens < batch_capacity; i++) {
        const int k = (turn + i) % n_slots;
        const int left = seats[k].n - seats[k].done;
        if (!seats[k].queued || left == 1) continue;
        add_part(k, std::min(left, batch_capacity - batch.n_tokens));
        in_step |= uint64_t{1} << k;
    }
    step_slots = in_step;
    const int rc = llama_decode(engine.ctx.get(), batch);
    step_slots = 0;
    stats.decode_stopping = false;
    for (const Part &p : parts) {
        Seat &s = seats[p.slot];
        if (rc != 0) {
            keep_what_landed(p);
            s.rc = rc;
            s.queued = false;
            continue;
        }
        s.mem->tokens.insert(s.mem->tokens.end(), s.toks + s.done, s.toks + s.done + p.take);
        s.done += p.take;
        if (s.done < s.n) continue;
        s.queued = false;
        s.rc = 0;
        s.holds = true;
        s.logits = llama_get_logits_ith(engine.ctx.get(), p.logit_index);
    }
    cv.notify_all();
}

} // namespace

void batch_reset(int slots) {
    std::lock_guard<std::mutex> lock(mu);
    for (auto &s : seats) s = Seat{};
    n_slots = std::clamp(slots, 1, kMaxSlots);
    turn = 0;
    if (batch_capacity > 0) llama_batch_free(batch);
    batch_capacity = std::max(engine.n_batch, 1);
    batch = llama_batch_init(batch_capacity, 0, 1);
}

int decode_tokens(SlotMemory &m, const llama_token *toks, int n) {
    for (int i = 0; i < n; i++)
        if (is_image_placeholder(toks[i])) return -1;
    if (n <= 0) return 0;
    std::unique_lock<std::mutex> lock(mu);
    Seat &s = seats[m.seq];
    let_go(s);
    s = Seat{&m, toks, n, 0, true, false, 0, nullptr};
    const SlotOutputs &out = slot_outputs(m.seq);
    while (s.queued) {
        if (out.abort) { // what is in stays; the rest is never decoded
            s.queued = false;
            s.rc = 2;
        } else if (!any_holder() && alone_waiting == 0) {
            step();
        } else {
            cv.wait(lock);
        }
    }
    return s.rc;
}

int decode_alone(SlotMemory &m, bool want_logits, const std::function<int()> &fn) {
    std::unique_lock<std::mutex> lock(mu);
    Seat &s = seats[m.seq];
    let_go(s);
    alone_waiting++;
    cv.wait(lock, [] { return !any_holder(); });
    alone_waiting--;
    step_slots = uint64_t{1} << m.seq;
    const int rc = fn();
    step_slots = 0;
    stats.decode_stopping = false;
    if (rc == 0 && want_logits) {
        s.holds = true;
        s.logits = llama_get_logits_ith(engine.ctx.get(), -1);
    }
    cv.notify_all();
    return rc;
}

const float *slot_logits(const SlotMemory &m, int idx) {
    if (idx < 0) return seats[m.seq].logits; // written while the slot waited for it
    std::lock_guard<std::mutex> lock(mu);
    return llama_get_logits_ith(engine.ctx.get(), idx);
}

void release_logits(const SlotMemory &m) {
    std::lock_guard<std::mutex> lock(mu);
    let_go(seats[m.seq]);
}

bool decode_abort_requested() {
    const uint64_t in_step = step_slots;
    if (in_step == 0) return false;
    for (int k = 0; k < kMaxSlots; k++)
        if ((in_step >> k & 1) && !slot_outputs(k).abort) return false;
    stats.decode_stopping = true;
    return true;
}

std::unique_lock<std::mutex> context_lock() { return std::unique_lock<std::mutex>(mu); }
