// The draft model's guesses and the main model's batch that checks them (see draft_decoding.h).
#include "text/draft_decoding.h"

#include <algorithm>

#include "common/engine_state.h"
#include "text/batch_decode.h"
#include "text/cache_positions.h"

namespace {

// Feeds the tokens to the draft context in chunks of at most engine.n_batch: with 512, 1200 tokens
// go as 512, 512 and 176. draft_cache grows only after a chunk decodes, so after a failure it
// still lists just the chunks that went through.
bool draft_decode(const llama_token *toks, int n) {
    for (int done = 0; done < n;) {
        const int chunk = std::min(engine.n_batch, n - done);
        llama_batch batch = llama_batch_get_one(const_cast<llama_token *>(toks + done), chunk);
        const int rc = llama_decode(engine.draft_ctx.get(), batch);
        stats.decode_stopping = false;
        if (rc != 0) return false;
        engine.draft_cache.insert(engine.draft_cache.end(), toks + done, toks + done + chunk);
        done += chunk;
    }
    return true;
}

void draft_reset() {
    llama_memory_clear(llama_get_memory(engine.draft_ctx.get()), true);
    engine.draft_cache.clear();
}

} // namespace

// Greedy guesses, reusing whatever prefix the draft cache shares with `context`. Guesses decoded
// here stay in that cache; the next call's prefix comparison drops those the main model did not
// take.
std::vector<llama_token> draft_tokens(const std::vector<llama_token> &context, int n) {
    std::vector<llama_token> out;
    // The check for an empty context also keeps the lcp-- below from wrapping around at zero.
    if (!engine.draft_ctx || n <= 0 || context.empty()) return out;
    if ((int)context.size() + n > (int)llama_n_ctx(engine.draft_ctx.get())) return out;
    auto &dc = engine.draft_cache;
    size_t lcp = 0;
    while (lcp < dc.size() && lcp < context.size() && dc[lcp] == context[lcp]) lcp++;
    if (lcp == context.size()) lcp--; // the last token is decoded again for its logits
    // Some memories cannot drop part of a sequence; then the whole context is decoded again from
    // position 0.
    if (!llama_memory_seq_rm(llama_get_memory(engine.draft_ctx.get()), 0, (llama_pos)lcp, -1)) {
        draft_reset();
        lcp = 0;
    }
    dc.resize(lcp);
    if (!draft_decode(context.data() + lcp, (int)(context.size() - lcp))) {
        draft_reset();
        return out;
    }
    const int n_vocab = llama_vocab_n_tokens(llama_model_get_vocab(engine.draft_model.get()));
    for (int i = 0; i < n; i++) {
        const float *logits = llama_get_logits_ith(engine.draft_ctx.get(), -1);
        if (!logits) break;
        llama_token best = (llama_token)(std::max_element(logits, logits + n_vocab) - logits);
        if (llama_vocab_is_eog(engine.vocab, best)) break;
        out.push_back(best);
        // The last guess is not decoded, since nothing reads the logits after it. A failure here
        // still returns the guesses made so far.
        if (i + 1 < n && !draft_decode(&best, 1)) break;
    }
    return out;
}

int decode_all_logits(SlotMemory &m, const std::vector<llama_token> &toks) {
    auto &cache = m.tokens;
    const int n = (int)toks.size();
    return decode_alone(m, true, [&] {
        llama_batch b = llama_batch_init(n, 0, 1);
        // cache_pos gives the position, not the cache size, because an image may take a different
        // number of positions than cache entries.
        const llama_pos p0 = cache_pos(m, cache.size());
        for (int i = 0; i < n; i++) {
            b.token[i] = toks[(size_t)i];
            b.pos[i] = p0 + i;
            b.n_seq_id[i] = 1;
            b.seq_id[i][0] = m.seq;
            b.logits[i] = 1;
        }
        b.n_tokens = n;
        const int rc = llama_decode(engine.ctx.get(), b);
        llama_batch_free(b);
        if (rc == 0) cache.insert(cache.end(), toks.begin(), toks.end());
        else {
            const llama_pos last = llama_memory_seq_pos_max(llama_get_memory(engine.ctx.get()), m.seq);
            // After a failed decode the token list must match what the memory really holds. With
            // 10 entries, p0 = 10 and last = 12, kept is 13, so the first three of toks are
            // appended; with last below p0 the list is cut instead.
            const size_t kept = last < p0 ? cache_count_below(m, last + 1) : cache.size() + (size_t)(last + 1 - p0);
            if (kept < cache.size()) cache_truncate(m, kept);
            else for (size_t i = 0; cache.size() < kept && i < toks.size(); i++) cache.push_back(toks[i]);
        }
        return rc;
    });
}
