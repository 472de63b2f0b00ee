// The KV cells a slot keeps between generations (see context_reuse.h).
#include "text/context_reuse.h"

#include <algorithm>

#include "common/engine_state.h"
#include "text/batch_decode.h"
#include "text/cache_positions.h"

namespace {

llama_memory_t mem() { return llama_get_memory(engine.ctx.get()); }

void clear_cache(SlotMemory &m) {
    {
        auto lock = context_lock();
        llama_memory_seq_rm(mem(), m.seq, -1, -1);
    }
    cache_forget(m);
}

// Removes cache tokens [from, to) and moves the ones after down to close the
// gap. False when the memory cannot do that (nothing is changed then).
bool shift_out(SlotMemory &m, size_t from, size_t to) {
    const llama_pos p0 = cache_pos(m, from), p1 = cache_pos(m, to);
    {
        auto lock = context_lock();
        if (!llama_memory_seq_rm(mem(), m.seq, p0, p1)) return false;
        llama_memory_seq_add(mem(), m.seq, p1, -1, -(p1 - p0));
    }
    cache_erase(m, from, to);
    return true;
}

size_t common_prefix(const std::vector<llama_token> &a, size_t a_from, const std::vector<llama_token> &b,
                     size_t b_from) {
    size_t n = 0;
    while (a_from + n < a.size() && b_from + n < b.size() && a[a_from + n] == b[b_from + n]) n++;
    return n;
}

} // namespace

bool cut_cache(SlotMemory &m, int from) {
    if ((size_t)from >= m.tokens.size()) return true;
    {
        auto lock = context_lock();
        if (!llama_memory_seq_rm(mem(), m.seq, cache_pos(m, (size_t)from), -1)) return false;
    }
    cache_truncate(m, (size_t)from);
    return true;
}

int prepare_cache(SlotMemory &m, const std::vector<llama_token> &tokens, int n_keep) {
    auto &cache = m.tokens;
    if (!engine.use_fastforward || tokens.empty()) {
        clear_cache(m);
        return 0;
    }
    size_t lcp = common_prefix(cache, 0, tokens, 0);
    // The front of the history was dropped to fit: find the rest of the new
    // prompt further on in the cache and shift it down instead of reprocessing.
    if (engine.use_contextshift && lcp >= (size_t)n_keep && lcp < tokens.size() && lcp < cache.size()) {
        const size_t probe = std::min<size_t>(16, tokens.size() - lcp);
        for (size_t d = 1; lcp + d + probe <= cache.size(); d++) {
            if (!std::equal(tokens.begin() + lcp, tokens.begin() + lcp + probe, cache.begin() + lcp + d)) continue;
            // (an image is shifted out whole or not at all)
            if (inside_cached_image(m, lcp) || inside_cached_image(m, lcp + d)) break;
            if (shift_out(m, lcp, lcp + d)) {
                lcp += common_prefix(cache, lcp, tokens, lcp);
            } else {
                clear_cache(m);
                return 0;
            }
            break;
        }
    }
    if (lcp >= tokens.size()) lcp = tokens.size() - 1; // logits for the last token are needed
    if (!cut_cache(m, (int)lcp)) {
        clear_cache(m);
        return 0;
    }
    return (int)lcp;
}

bool make_room(SlotMemory &m, int n_keep) {
    auto &cache = m.tokens;
    const int n = (int)cache.size();
    n_keep = std::clamp(n_keep, 0, n);
    const int n_discard = (n - n_keep) / 2;
    if (n_discard <= 0) return false;
    if (engine.use_contextshift && !inside_cached_image(m, (size_t)(n_keep + n_discard)) &&
        shift_out(m, (size_t)n_keep, (size_t)(n_keep + n_discard)))
        return true;
    std::vector<llama_token> kept(cache.begin() + n_keep + n_discard, cache.end());
    if (!cut_cache(m, n_keep)) {
        std::vector<llama_token> head(cache.begin(), cache.begin() + n_keep);
        clear_cache(m);
        if (decode_tokens(m, head.data(), (int)head.size()) != 0) return false;
    }
    return decode_tokens(m, kept.data(), (int)kept.size()) == 0;
}
