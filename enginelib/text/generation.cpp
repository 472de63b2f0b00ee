// One text generation in one slot (see generation.h): the prompt and the
// slot's cache, the sampling loop with grammar, stop strings, banned strings
// and speculation, and the results the slot publishes. Every slot runs this
// same loop on its own thread; only their decodes are shared
// (text/batch_decode.h).
#include "text/generation.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/engine_log.h"
#include "common/engine_state.h"
#include "common/tokens.h"
#include "rpc/rpc.h"
#include "text/batch_decode.h"
#include "text/cache_positions.h"
#include "text/context_reuse.h"
#include "text/draft_decoding.h"
#include "text/logprobs.h"
#include "text/sampler_chain.h"
#include "text/slot_outputs.h"
#include "vision/vision.h"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> text_list(const char *const *list, int32_t len, int32_t max) {
    std::vector<std::string> out;
    const int n = std::clamp(len, 0, max);
    for (int i = 0; list && i < n; i++)
        if (list[i] && *list[i]) out.emplace_back(list[i]);
    return out;
}

// The earliest occurrence of any of `needles` in `hay` starting at or after `from`.
size_t find_first(const std::string &hay, const std::vector<std::string> &needles, size_t from) {
    size_t best = std::string::npos;
    for (const auto &n : needles) {
        size_t p = hay.find(n, from);
        if (p < best) best = p;
    }
    return best;
}

size_t longest(const std::vector<std::string> &v) {
    size_t m = 0;
    for (const auto &s : v) m = std::max(m, s.size());
    return m;
}

// Everything one generation needs while it runs.
struct Run {
    const generation_inputs &in;
    SlotMemory &mem;  // the slot's cache and kept grammar
    SlotOutputs &pub; // what the slot publishes
    int n_vocab = 0;
    int n_keep = 0;
    int max_ctx = 0;
    uint32_t seed = 0;

    std::vector<llama_token> history; // prompt then output, read by the repetition penalty
    size_t n_prompt = 0;
    std::vector<llama_token> out;       // output tokens
    std::vector<size_t> out_start;      // byte offset of each output token's piece in text
    std::string text;                   // output bytes
    std::vector<TokenLogprob> logprobs;
    size_t published = 0;               // output tokens handed to the stream

    // Declared so that the chain is freed first, then the grammars.
    llama_sampler_ptr own_grammar;    // the request's grammar when the engine does not keep it
    llama_sampler *grammar = nullptr; // applied before the chain: own_grammar or the slot's kept one
    llama_sampler_ptr grammar_start;  // its state at the start, for rollbacks
    llama_sampler_ptr chain;
    std::vector<llama_logit_bias> biases;
    std::map<size_t, std::set<llama_token>> banned_at; // output position -> tokens rolled back there
    std::vector<std::string> stops, bans;
    size_t max_ban = 0, max_stop = 0;
    int rollbacks = 0;
    std::vector<llama_token_data> cur;
    bool has_images = false;
    std::vector<llama_token> drafts; // drafted tokens in the cache, not yet all confirmed
    size_t draft_base = 0;           // cache position of the first of them
    size_t draft_next = 0;           // how many of them the output took

    Run(const generation_inputs &i, SlotMemory &m, SlotOutputs &p) : in(i), mem(m), pub(p) {}

    void rebuild_chain() {
        chain.reset();
        history.resize(n_prompt);
        chain = build_sampler_chain(in, engine.vocab, &history, seed);
        for (llama_token t : out) {
            llama_sampler_accept(chain.get(), t);
            history.push_back(t);
        }
    }

    // Hands finished tokens to the stream. With banned strings a token waits
    // until no banned string that starts inside it can still be completed.
    void publish(bool all) {
        while (published < out.size()) {
            const size_t end = published + 1 < out.size() ? out_start[published + 1] : text.size();
            if (!all && max_ban > 0 && text.size() - end + 1 < max_ban) break;
            pub.stream.push(text.substr(out_start[published], end - out_start[published]));
            published++;
        }
    }
};

void set_up_grammar(Run &r) {
    const std::string g = r.in.grammar ? r.in.grammar : "";
    auto &kept = r.mem.kept_grammar;
    auto &kept_text = r.mem.kept_grammar_text;
    if (g.empty()) {
        if (!r.in.grammar_retain_state && kept) {
            kept.reset();
            kept_text.clear();
        }
        return;
    }
    if (r.in.grammar_retain_state && kept && kept_text == g) {
        r.grammar = kept.get();
    } else {
        if (kept) {
            kept.reset();
            kept_text.clear();
        }
        r.own_grammar.reset(llama_sampler_init_grammar(engine.vocab, g.c_str(), "root"));
        r.grammar = r.own_grammar.get();
        if (!r.grammar) {
            engine_log(LogLevel::notice, "\nError: the grammar could not be parsed; generating without it.\n");
            return;
        }
        if (r.in.grammar_retain_state) {
            kept = std::move(r.own_grammar);
            kept_text = g;
        }
    }
    if (!r.bans.empty()) r.grammar_start.reset(llama_sampler_clone(r.grammar));
}

// Rolls the output back to token k (exclusive) and bans that token there.
// Returns the token to decode so that the logits for position k exist again.
bool roll_back(Run &r, size_t k, llama_token &pending) {
    const llama_token dropped = r.out[k];
    const size_t n_out = r.out.size();
    // The newest output token is the pending one, not yet in the cache.
    const size_t in_cache = n_out - 1 - k;
    auto &cache = r.mem.tokens;
    if (cache.size() < in_cache + 1) return false;
    const size_t pos_k = cache.size() - in_cache;
    pending = cache[pos_k - 1];
    if (!cut_cache(r.mem, (int)(pos_k - 1))) return false;

    r.out.resize(k);
    r.text.resize(r.out_start[k]);
    r.out_start.resize(k);
    r.logprobs.resize(k);
    r.banned_at.erase(r.banned_at.upper_bound(k), r.banned_at.end());
    r.banned_at[k].insert(dropped);
    r.rebuild_chain();
    if (r.grammar) {
        // The grammar starts over from its state at the start: the clone
        // replaces the request's own grammar, or the slot's kept one.
        r.own_grammar.reset();
        r.grammar = llama_sampler_clone(r.grammar_start.get());
        if (r.mem.kept_grammar && r.grammar_start) r.mem.kept_grammar.reset(r.grammar);
        else r.own_grammar.reset(r.grammar);
        for (llama_token t : r.out) llama_sampler_accept(r.grammar, t);
    }
    return true;
}

int32_t generate_loop(Run &r) {
    const auto &in = r.in;
    const llama_vocab *vocab = engine.vocab;
    const int max_len = std::max(in.max_length, 0);
    llama_token pending = LLAMA_TOKEN_NULL;
    r.cur.resize((size_t)r.n_vocab);
    // Speculation is left out with banned strings: their rollbacks need
    // every cached token to be one the output kept.
    // Nor with images: the draft model cannot read their placeholders.
    // (A context of several slots has no draft model.)
    const bool speculate = engine.draft_ctx && r.bans.empty() && !r.has_images;
    auto &cache = r.mem.tokens;
    auto &drafts = r.drafts;
    auto &draft_base = r.draft_base;
    auto &draft_next = r.draft_next;
    int logit_idx = -1;

    while (true) {
        if (r.pub.abort) return OBX_STOP_LENGTH;
        if (pending != LLAMA_TOKEN_NULL) {
            if ((int)cache.size() + 1 > r.max_ctx && !make_room(r.mem, r.n_keep)) return OBX_STOP_LENGTH;
            const int room = r.max_ctx - (int)cache.size() - 1;
            const int want = std::min({engine.draft_amount, room, max_len - (int)r.out.size() - 1});
            if (speculate && want > 0) {
                std::vector<llama_token> ctx_toks = cache;
                ctx_toks.push_back(pending);
                drafts = draft_tokens(ctx_toks, want);
            }
            if (!drafts.empty()) {
                std::vector<llama_token> batch{pending};
                batch.insert(batch.end(), drafts.begin(), drafts.end());
                draft_base = cache.size() + 1;
                draft_next = 0;
                if (decode_all_logits(r.mem, batch) != 0) return OBX_STOP_LENGTH;
                logit_idx = 0;
            } else {
                if (decode_tokens(r.mem, &pending, 1) != 0) return OBX_STOP_LENGTH;
                logit_idx = -1;
            }
            pending = LLAMA_TOKEN_NULL;
        }
        if ((int)r.out.size() >= max_len || rpc_worker_lost()) return OBX_STOP_LENGTH;

        const float *logits = slot_logits(r.mem, logit_idx);
        if (!logits) return OBX_STOP_LENGTH;
        for (int t = 0; t < r.n_vocab; t++) r.cur[(size_t)t] = llama_token_data{t, logits[t], 0.0f};
        for (const auto &b : r.biases) r.cur[(size_t)b.token].logit += b.bias;
        if (!in.allow_eos_token)
            for (llama_token t : engine.eog_tokens) r.cur[(size_t)t].logit = -INFINITY;
        auto ban = r.banned_at.find(r.out.size());
        if (ban != r.banned_at.end())
            for (llama_token t : ban->second) r.cur[(size_t)t].logit = -INFINITY;

        llama_token_data_array arr{r.cur.data(), r.cur.size(), -1, false};
        if (r.grammar) llama_sampler_apply(r.grammar, &arr);
        bool any = false;
        for (size_t i = 0; i < arr.size && !any; i++) any = std::isfinite(arr.data[i].logit) || arr.data[i].logit > 0;
        if (!any) return r.grammar ? OBX_STOP_END : OBX_STOP_LENGTH; // a finished grammar allows nothing more
        llama_sampler_apply(r.chain.get(), &arr);
        if (arr.selected < 0 || (size_t)arr.selected >= arr.size) return OBX_STOP_LENGTH;
        const llama_token tok = arr.data[arr.selected].id;

        if (r.grammar) llama_sampler_accept(r.grammar, tok);
        llama_sampler_accept(r.chain.get(), tok);
        if (llama_vocab_is_eog(vocab, tok) && !in.bypass_eos_token) return OBX_STOP_END;

        r.logprobs.push_back(logprob_at(logits, r.n_vocab, tok));
        const size_t before = r.text.size();
        r.out.push_back(tok);
        r.history.push_back(tok);
        r.out_start.push_back(before);
        r.text += token_piece(vocab, tok, in.render_special);
        pending = tok;
        if (!drafts.empty()) {
            if (draft_next < drafts.size() && tok == drafts[draft_next]) {
                // The main model agrees: the token is already in the cache
                // and the logits after it are at the next batch index.
                r.pub.draft_success++;
                draft_next++;
                logit_idx++;
                pending = LLAMA_TOKEN_NULL;
            } else {
                r.pub.draft_failed += (int32_t)(drafts.size() - draft_next);
                cut_cache(r.mem, (int)(draft_base + draft_next));
                drafts.clear();
            }
        }

        if (r.max_ban > 0) {
            const size_t from = before + 1 > r.max_ban ? before + 1 - r.max_ban : 0;
            const size_t hit = find_first(r.text, r.bans, from);
            if (hit != std::string::npos) {
                size_t k = (size_t)(std::upper_bound(r.out_start.begin(), r.out_start.end(), hit) - r.out_start.begin()) - 1;
                k = std::max(k, r.published); // published text is final
                if (++r.rollbacks > 1000 + 4LL * max_len || !roll_back(r, k, pending)) {
                    // Give up rather than show the phrase: end before it.
                    r.out.resize(k);
                    r.text.resize(r.out_start[k]);
                    r.out_start.resize(k);
                    r.logprobs.resize(k);
                    return OBX_STOP_LENGTH;
                }
                continue;
            }
        }
        if (r.max_stop > 0) {
            const size_t from = before + 1 > r.max_stop ? before + 1 - r.max_stop : 0;
            if (find_first(r.text, r.stops, from) != std::string::npos) return OBX_STOP_END;
        }
        r.publish(false);
    }
}

// Non-finite sampler values (a "nan" that slipped through as a number) fall
// back to the neutral setting instead of poisoning the distribution.
generation_inputs sanitized(generation_inputs in) {
    auto fix = [](float &v, float neutral) {
        if (!std::isfinite(v)) v = neutral;
    };
    fix(in.temperature, 1.0f);
    fix(in.top_a, 0.0f);
    fix(in.top_p, 1.0f);
    fix(in.min_p, 0.0f);
    fix(in.typical_p, 1.0f);
    fix(in.tfs, 1.0f);
    fix(in.nsigma, 0.0f);
    fix(in.rep_pen, 1.0f);
    fix(in.rep_pen_slope, 1.0f);
    fix(in.presence_penalty, 0.0f);
    fix(in.mirostat_tau, 5.0f);
    fix(in.mirostat_eta, 0.1f);
    fix(in.xtc_threshold, 0.0f);
    fix(in.xtc_probability, 0.0f);
    fix(in.dynatemp_range, 0.0f);
    fix(in.dynatemp_exponent, 1.0f);
    fix(in.smoothing_factor, 0.0f);
    fix(in.dry_multiplier, 0.0f);
    fix(in.dry_base, 1.75f);
    return in;
}

// Processes the prompt from cache position `from`: text through the shared
// decode, images through the projector on the slot's sequence between
// steps. Returns 0, or the failing call's code.
int evaluate_prompt(SlotMemory &m, const std::vector<llama_token> &tokens, size_t from, const VisionPrompt &vision) {
    size_t pos = from;
    for (const auto &span : vision.images) {
        if (span.start + span.length <= pos) continue; // already in the cache
        if (span.start > pos) {
            const int rc = decode_tokens(m, tokens.data() + pos, (int)(span.start - pos));
            if (rc != 0) return rc;
        }
        const llama_pos at = cache_pos(m, span.start);
        llama_pos next = at;
        const bool last = span.start + span.length == tokens.size();
        const int rc = decode_alone(m, last, [&] {
            const int erc = eval_image(span, m.seq, at, last, next);
            if (erc != 0) llama_memory_seq_rm(llama_get_memory(engine.ctx.get()), m.seq, at, -1);
            return erc;
        });
        if (rc != 0) return rc;
        cache_append_image(m, tokens[span.start], span.length, next - at);
        pos = span.start + span.length;
    }
    return pos < tokens.size() ? decode_tokens(m, tokens.data() + pos, (int)(tokens.size() - pos)) : 0;
}

// Ends a generation that could not start, with the reason as its text.
generation_outputs failed(SlotOutputs &pub, generation_outputs &res, const std::string &reason) {
    engine_log(LogLevel::notice, "\nError: %s\n", reason.c_str());
    pub.text = reason;
    res.status = 0;
    res.stopreason = OBX_STOP_LENGTH;
    res.text = pub.text.c_str();
    pub.stream.finish(OBX_STOP_LENGTH);
    return res;
}

// The slot reads no logits once its generation is over, however it ends.
struct LogitsLease {
    const SlotMemory &m;
    ~LogitsLease() { release_logits(m); }
};

} // namespace

generation_outputs run_generation(int slot, const generation_inputs &raw) {
    const generation_inputs in = sanitized(raw);
    SlotOutputs &pub = slot_outputs(slot);
    // (the abort flag is lowered by the export shell when the job starts)
    pub.stream.reset();
    pub.logprobs.clear();
    pub.text.clear();
    pub.token_count = 0;
    pub.processed_count = 0;
    pub.draft_success = 0;
    pub.draft_failed = 0;
    generation_outputs res{};
    res.stopreason = OBX_STOP_NONE; // what the early failures below return
    res.text = pub.text.c_str();
    if (!stats.model_loaded) {
        engine_log(LogLevel::notice, "\nError: generate was called before a model was loaded.\n");
        pub.stream.finish(OBX_STOP_LENGTH);
        return res;
    }
    if (rpc_worker_lost()) { // the layers on the lost worker are gone
        pub.text = rpc_lost_message();
        res.text = pub.text.c_str();
        pub.stream.finish(OBX_STOP_LENGTH);
        return res;
    }
    stats.total_gens++;

    SlotMemory &m = engine.slots[(size_t)slot];
    Run r(in, m, pub);
    r.n_vocab = llama_vocab_n_tokens(engine.vocab);
    r.seed = in.seed < 0 ? (uint32_t)(std::random_device{}() & 0x7fffffff) : (uint32_t)in.seed;
    pub.seed = (int32_t)r.seed;
    r.max_ctx = in.max_context_length > 0 ? std::min(in.max_context_length, engine.n_ctx) : engine.n_ctx;
    r.stops = text_list(in.stop_sequence, in.stop_sequence_len, 256);
    r.bans = text_list(in.banned_tokens, in.banned_tokens_len, 512);
    r.max_stop = longest(r.stops);
    r.max_ban = longest(r.bans);
    for (int i = 0; in.logit_biases && i < std::clamp(in.logit_biases_len, 0, 512); i++) {
        const logit_bias &b = in.logit_biases[i];
        if (b.token_id >= 0 && b.token_id < r.n_vocab && std::isfinite(b.bias))
            r.biases.push_back({b.token_id, std::clamp(b.bias, -100.0f, 100.0f)});
    }

    // The context: BOS, memory, prompt. The prompt loses its front when the
    // whole would not leave room for max_length new tokens.
    std::vector<llama_token> tokens;
    if (engine.add_bos && llama_vocab_bos(engine.vocab) != LLAMA_TOKEN_NULL) tokens.push_back(llama_vocab_bos(engine.vocab));
    const auto memory = tokenize_text(engine.vocab, in.memory ? in.memory : "", false);
    tokens.insert(tokens.end(), memory.begin(), memory.end());
    // Images and audio come after the memory, before the prompt, in request
    // order; like the memory they are never cut or shifted away.
    VisionPrompt vision;
    const std::vector<std::string> images = text_list(in.images, OBX_IMAGES_MAX, OBX_IMAGES_MAX);
    if (!images.empty() && !projector_loaded()) {
        engine_log(LogLevel::info, "\nNote: the request has images or audio, but no projector is loaded; they are left out.\n");
    } else if (!images.empty()) {
        std::string error;
        if (!vision_prompt(images, vision, error)) return failed(pub, res, error);
        for (auto &span : vision.images) span.start += tokens.size();
        tokens.insert(tokens.end(), vision.tokens.begin(), vision.tokens.end());
        r.has_images = !vision.images.empty();
        if (r.has_images && engine.draft_ctx)
            engine_log(LogLevel::info, "\nNote: no speculative decoding for a request with images or audio (the draft model cannot read them).\n");
    }
    int n_keep = (int)tokens.size();
    const int budget = std::max({r.max_ctx - std::max(in.max_length, 0), r.max_ctx / 4, 1});
    // At most the last `budget` prompt tokens stay, so a very long prompt is
    // tokenized only as far back as they reach.
    const auto prompt = tokenize_tail(engine.vocab, in.prompt ? in.prompt : "", (size_t)budget);
    tokens.insert(tokens.end(), prompt.begin(), prompt.end());
    if (tokens.empty()) tokens.push_back(llama_vocab_bos(engine.vocab) != LLAMA_TOKEN_NULL ? llama_vocab_bos(engine.vocab) : 0);
    if (r.has_images && n_keep >= budget)
        return failed(pub, res, "the images (" + std::to_string(vision.tokens.size()) +
                               " tokens) and the memory do not fit the context of " + std::to_string(r.max_ctx) + " tokens");
    if ((int)tokens.size() > budget) {
        if (n_keep >= budget) n_keep = tokens.size() > 0 && engine.add_bos ? 1 : 0; // memory alone is too long
        const size_t drop = tokens.size() - (size_t)budget;
        tokens.erase(tokens.begin() + n_keep, tokens.begin() + n_keep + (long)drop);
    }
    r.n_keep = std::min(n_keep, (int)tokens.size());
    res.prompt_tokens = (int32_t)tokens.size();

    const auto t0 = Clock::now();
    LogitsLease lease{m};
    int n_past = prepare_cache(m, tokens, r.n_keep);
    // An image is reused from the cache whole, or evaluated again whole.
    for (const auto &span : vision.images) {
        if ((size_t)n_past <= span.start || (size_t)n_past >= span.start + span.length) continue;
        // (a cache that cannot drop a tail starts over)
        n_past = cut_cache(m, (int)span.start) ? (int)span.start : 0;
        if (n_past == 0) cut_cache(m, 0);
    }
    const int processed = (int)tokens.size() - n_past;
    pub.processed_count = processed;
    int rc = evaluate_prompt(m, tokens, (size_t)n_past, vision);
    const auto t1 = Clock::now();
    const double process_ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
    pub.process_ms_per_token = processed > 0 ? (float)(process_ms / processed) : 0.0f;

    int32_t stopreason = OBX_STOP_LENGTH;
    if (rc == 0) {
        // The penalties look at real tokens only.
        for (llama_token t : tokens)
            if (!is_image_placeholder(t)) r.history.push_back(t);
        r.n_prompt = r.history.size();
        r.chain = build_sampler_chain(in, engine.vocab, &r.history, r.seed);
        set_up_grammar(r);
        stopreason = generate_loop(r);
        // Drafts the output did not take must not stay in the cache.
        const size_t keep = r.draft_base + r.draft_next;
        if (!r.drafts.empty() && keep < m.tokens.size()) {
            pub.draft_failed += (int32_t)(r.drafts.size() - r.draft_next);
            cut_cache(m, (int)keep);
        }
    } else if (rc != 2) {
        engine_log(LogLevel::notice, "\nError: the prompt could not be processed (decode error %d).\n", rc);
    }
    const double eval_ms = std::chrono::duration<double, std::milli>(Clock::now() - t1).count();
    pub.eval_ms_per_token = r.out.empty() ? 0.0f : (float)(eval_ms / r.out.size());

    r.publish(true);
    pub.text = r.text;
    if (rpc_worker_lost()) { // what came after the loss was made from stand-in answers
        rc = -1;
        pub.text = rpc_lost_message();
        r.out.clear();
    }
    pub.logprobs.publish(engine.vocab, r.logprobs);
    pub.token_count = (int32_t)r.out.size();
    res.status = rc == 0 || rc == 2 ? 1 : 0;
    res.stopreason = stopreason;
    res.completion_tokens = (int32_t)r.out.size();
    res.text = pub.text.c_str();
    pub.stream.finish(stopreason);
    engine_log(LogLevel::debug, "\n[Processed %d of %d prompt tokens in %.0f ms, generated %d tokens in %.0f ms]\n", processed,
               res.prompt_tokens, process_ms, res.completion_tokens, eval_ms);
    return res;
}
