// The KV cache kept between generations (see context_reuse.h).
#include "text/context_reuse.h"

#include <algorithm>

#include "common/engine_state.h"
#include "text/cache_positions.h"
#include "vision/vision.h"

namespace {

llama_memory_t mem() { return llama_get_memory(engine.ctx.get()); }

void clear_cache() {
    llama_memory_clear(mem(), true);
    cache_forget();
}

// Removes cache tokens [from, to) and moves the ones after down to close the
// gap. False when the memory cannot do that (nothing is changed then).
bool shift_out(size_t from, size_t to) {
    const llama_pos p0 = cache_pos(from), p1 = cache_pos(to);
    if (!llama_memory_seq_rm(mem(), 0, p0, p1)) return false;
    llama_memory_seq_add(mem(), 0, p1, -1, -(p1 - p0));
    cache_erase(from, to);
    return true;
}

// One decode of `n` tokens at the end of the cache. Where the cache
// positions run level with the indices the memory places them itself;
// after an image that advanced the position by less than its length they
// are given explicitly.
int decode_at_end(const llama_token *toks, int n) {
    const size_t at = engine.cache_tokens.size();
    const llama_pos p0 = cache_pos(at);
    if ((size_t)p0 == at) return llama_decode(engine.ctx.get(), llama_batch_get_one(const_cast<llama_token *>(toks), n));
    llama_batch b = llama_batch_init(n, 0, 1);
    for (int i = 0; i < n; i++) {
        b.token[i] = toks[i];
        b.pos[i] = p0 + i;
        b.n_seq_id[i] = 1;
        b.seq_id[i][0] = 0;
        b.logits[i] = i == n - 1;
    }
    b.n_tokens = n;
    const int rc = llama_decode(engine.ctx.get(), b);
    llama_batch_free(b);
    return rc;
}

size_t common_prefix(const std::vector<llama_token> &a, size_t a_from, const std::vector<llama_token> &b,
                     size_t b_from) {
    size_t n = 0;
    while (a_from + n < a.size() && b_from + n < b.size() && a[a_from + n] == b[b_from + n]) n++;
    return n;
}

} // namespace

bool cut_cache(int from) {
    if ((size_t)from >= engine.cache_tokens.size()) return true;
    if (!llama_memory_seq_rm(mem(), 0, cache_pos((size_t)from), -1)) return false;
    cache_truncate((size_t)from);
    return true;
}

int decode_tokens(const llama_token *toks, int n) {
    auto &cache = engine.cache_tokens;
    for (int i = 0; i < n; i++)
        if (is_image_placeholder(toks[i])) return -1;
    for (int done = 0; done < n;) {
        const int chunk = std::min(engine.n_batch, n - done);
        const size_t before = cache.size();
        int rc = decode_at_end(toks + done, chunk);
        if (rc != 0) {
            // Part of the batch may have landed (an abort between micro-batches).
            const llama_pos last = llama_memory_seq_pos_max(mem(), 0);
            const llama_pos p0 = cache_pos(before);
            const size_t kept = last < p0 ? cache_count_below(last + 1) : before + (size_t)(last + 1 - p0);
            if (kept < before) {
                cache_truncate(kept);
            } else {
                for (size_t i = 0; i < kept - before && (int)i < chunk; i++) cache.push_back(toks[done + i]);
            }
            return rc;
        }
        cache.insert(cache.end(), toks + done, toks + done + chunk);
        done += chunk;
    }
    return 0;
}

int prepare_cache(const std::vector<llama_token> &tokens, int n_keep) {
    auto &cache = engine.cache_tokens;
    if (!engine.use_fastforward || tokens.empty()) {
        clear_cache();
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
            if (inside_cached_image(lcp) || inside_cached_image(lcp + d)) break;
            if (shift_out(lcp, lcp + d)) {
                lcp += common_prefix(cache, lcp, tokens, lcp);
            } else {
                clear_cache();
                return 0;
            }
            break;
        }
    }
    if (lcp >= tokens.size()) lcp = tokens.size() - 1; // logits for the last token are needed
    if (!cut_cache((int)lcp)) {
        clear_cache();
        return 0;
    }
    return (int)lcp;
}

bool make_room(int n_keep) {
    auto &cache = engine.cache_tokens;
    const int n = (int)cache.size();
    n_keep = std::clamp(n_keep, 0, n);
    const int n_discard = (n - n_keep) / 2;
    if (n_discard <= 0) return false;
    if (engine.use_contextshift && !inside_cached_image((size_t)(n_keep + n_discard)) &&
        shift_out((size_t)n_keep, (size_t)(n_keep + n_discard)))
        return true;
    std::vector<llama_token> kept(cache.begin() + n_keep + n_discard, cache.end());
    if (!cut_cache(n_keep)) {
        std::vector<llama_token> head(cache.begin(), cache.begin() + n_keep);
        clear_cache();
        if (decode_tokens(head.data(), (int)head.size()) != 0) return false;
    }
    return decode_tokens(kept.data(), (int)kept.size()) == 0;
}
