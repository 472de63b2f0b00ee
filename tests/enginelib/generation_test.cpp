// Sampling, stop conditions, grammars, banned strings and log-probabilities.
#include <cmath>
#include <regex>
#include <string>

#include "engine_fixture.h"

namespace {

// Returns the text as a string of its own, so that callers can compare it with the result of a
// later run. `out` receives the raw record for the stop reason and token count.
std::string run_text(const BoundEngine &e, const generation_inputs &g, generation_outputs *out = nullptr) {
    generation_outputs r = e.generate(g);
    EXPECT_EQ(r.status, 1);
    if (out) *out = r;
    return r.text ? r.text : "";
}

} // namespace

TEST_F(EngineTest, GreedyAndSeededSamplingAreReproducible) {
    generation_inputs g = greedy_request("once upon a time there was", 40);
    const std::string a = run_text(*e, g);
    const std::string b = run_text(*e, g);
    EXPECT_EQ(e->get_last_token_count(), 40);
    EXPECT_FALSE(a.empty());
    EXPECT_EQ(a, b);

    // top-k 1 at a high temperature is greedy whatever the seed.
    g.temperature = 1.5f;
    g.top_k = 1;
    g.seed = 99;
    EXPECT_EQ(run_text(*e, g), a);

    // Back to greedy_request's value of 0, so that the choice is no longer forced and the seed
    // matters.
    g.top_k = 0;
    g.temperature = 1.0f;
    g.seed = 42;
    const std::string s1 = run_text(*e, g);
    EXPECT_EQ(e->get_last_seed(), 42);
    const std::string s2 = run_text(*e, g);
    EXPECT_EQ(s1, s2);
    g.seed = 43;
    EXPECT_NE(run_text(*e, g), s1);

    // With a seed of -1 the engine settles on one itself and must report it as a non-negative
    // number.
    g.seed = -1;
    run_text(*e, g);
    EXPECT_GE(e->get_last_seed(), 0);
}

TEST_F(EngineTest, StopSequenceEndsGenerationAtFirstOccurrence) {
    generation_inputs g = greedy_request("the cat and the dog", 40);
    const std::string full = run_text(*e, g);
    // Guarantees that the three characters taken from offset 8 lie wholly inside the text.
    ASSERT_GE(full.size(), 12u);
    // A stop text that first appears in the middle of the greedy output.
    const std::string stop = full.substr(8, 3);
    // The first entry never matches, so the run ends early only if the later entries are searched
    // too.
    const char *stops[] = {"never-there", stop.c_str()};
    g.stop_sequence = stops;
    g.stop_sequence_len = 2;
    generation_outputs r{};
    const std::string text = run_text(*e, g, &r);
    EXPECT_EQ(r.stopreason, OBX_STOP_END);
    EXPECT_EQ(e->get_last_stop_reason(), OBX_STOP_END);
    // The stopped text must be a prefix of the full greedy text: a stop sequence may shorten the
    // output but not change it.
    EXPECT_EQ(full.compare(0, text.size(), text), 0) << "the stopped run diverged from the greedy one";
    const size_t at = text.find(stop);
    ASSERT_NE(at, std::string::npos);
    const int n = e->get_stream_count();
    const std::string last_piece = e->new_token(n - 1);
    // The stop text must end inside the last piece. If it sits at 8 with length 3 and the text has
    // 14 characters, 4 of them in the last piece, then 11 > 10 holds. One more piece of 3
    // characters would make it 11 > 14 and fail.
    EXPECT_GT(at + stop.size(), text.size() - last_piece.size()) << "kept generating past the stop text";
    EXPECT_LT(r.completion_tokens, 40);
}

TEST_F(EngineTest, LengthLimitAndEosEndingReportTheirReasons) {
    generation_inputs g = greedy_request("hello", 5);
    generation_outputs r{};
    run_text(*e, g, &r);
    EXPECT_EQ(r.stopreason, OBX_STOP_LENGTH);
    EXPECT_EQ(r.completion_tokens, 5);
    EXPECT_TRUE(e->has_finished());

    // EOS pushed to the top ends the generation at once with reason 1.
    logit_bias eos{2, 100.0f};
    // greedy_request bans EOS, so it has to be allowed here before the bias can have an effect.
    g.allow_eos_token = true;
    g.logit_biases = &eos;
    g.logit_biases_len = 1;
    const std::string text = run_text(*e, g, &r);
    EXPECT_EQ(r.stopreason, OBX_STOP_END);
    // The EOS token that ends the run is neither counted nor shown in the text.
    EXPECT_EQ(r.completion_tokens, 0);
    EXPECT_EQ(text, "");

    // Bypassed, EOS no longer ends it.
    g.bypass_eos_token = true;
    run_text(*e, g, &r);
    EXPECT_EQ(r.stopreason, OBX_STOP_LENGTH);
    EXPECT_EQ(r.completion_tokens, 5);
}

TEST_F(EngineTest, GrammarOutputBelongsToTheGrammarLanguage) {
    generation_inputs g = greedy_request("answer:", 40);
    g.allow_eos_token = true;
    g.temperature = 1.0f;
    // The longest sentence has 20 characters, as in {"n": 12, "ok": yes}, so 40 tokens are enough
    // even at one character per token. The regex below describes the same language.
    g.grammar = "root ::= \"{\\\"n\\\": \" [0-9] [0-9]? \", \\\"ok\\\": \" (\"yes\" | \"no\") \"}\"";
    const std::regex lang(R"(\{"n": [0-9][0-9]?, "ok": (yes|no)\})");
    for (int seed : {1, 2, 3, 4}) {
        g.seed = seed;
        generation_outputs r{};
        const std::string text = run_text(*e, g, &r);
        EXPECT_TRUE(std::regex_match(text, lang)) << text;
        EXPECT_EQ(r.stopreason, OBX_STOP_END) << "grammar end is a natural stop";
    }
}

TEST_F(EngineTest, RetainedGrammarContinuesAcrossCalls) {
    generation_inputs g = greedy_request("say:", 1);
    g.allow_eos_token = true;
    g.grammar = "root ::= \"hello\" \" \" \"world\" \" \" \"hello\"";
    g.grammar_retain_state = true;
    std::string joined;
    // Each call yields at most one token and sends the same prompt, so only the retained grammar
    // state can move the text forward. The full sentence has 17 characters, and the cap of 12
    // calls ends the loop if progress stalls.
    for (int i = 0; i < 12 && joined.size() < 17; i++) joined += run_text(*e, g);
    EXPECT_EQ(joined, "hello world hello");

    // Without retention each call starts the grammar over.
    g.grammar_retain_state = false;
    // Two calls in a row must both begin with "h"; state left over from the first would make the
    // second go on inside the word.
    EXPECT_EQ(run_text(*e, g).substr(0, 1), "h");
    EXPECT_EQ(run_text(*e, g).substr(0, 1), "h");
}

TEST_F(EngineTest, BannedStringNeverAppearsAndStreamStaysConsistent) {
    generation_inputs g = greedy_request("there was a bird in the tree", 60);
    const std::string free_text = run_text(*e, g);
    ASSERT_GE(free_text.size(), 20u);
    // A text of at least 20 characters puts the start at 6 or later with four characters still
    // available. Taking it from the greedy output ensures that the unbanned choice would run into
    // it.
    const std::string banned = free_text.substr(free_text.size() / 3, 4);
    const char *bans[] = {banned.c_str()};
    g.banned_tokens = bans;
    g.banned_tokens_len = 1;
    generation_outputs r{};
    const std::string text = run_text(*e, g, &r);
    EXPECT_EQ(text.find(banned), std::string::npos) << "banned '" << banned << "' in: " << text;
    // Tokens taken back by a rollback do not use up the length: 60 must remain in the final text.
    EXPECT_EQ(r.completion_tokens, 60);
    // The stream is compared with the final text because a piece handed out too early could not be
    // withdrawn.
    EXPECT_EQ(pieces_joined(*e), text) << "a rolled-back piece reached the stream";
}

TEST_F(EngineTest, BannedStringRollsTheGrammarBackToo) {
    // A rollback starts the grammar over from its state at the start and
    // replays the kept tokens through it, whether the request owns the grammar
    // or the engine keeps it between calls.
    generation_inputs g = greedy_request("letters:", 16);
    g.allow_eos_token = true;
    g.grammar = "root ::= [a-c] [a-c] [a-c] [a-c]";
    const std::string free_text = run_text(*e, g);
    ASSERT_TRUE(std::regex_match(free_text, std::regex("[a-c]{4}"))) << free_text;
    // Banning one of the three letters still leaves two for each position, so a sentence of four
    // letters remains possible.
    const std::string banned = free_text.substr(0, 1); // the first token holds it: a rollback is certain
    const char *bans[] = {banned.c_str()};
    g.banned_tokens = bans;
    g.banned_tokens_len = 1;
    // Both ways of holding the grammar must give the same kind of result: four letters, none of
    // them banned, and a natural end.
    for (bool retain : {false, true}) {
        g.grammar_retain_state = retain;
        generation_outputs r{};
        const std::string text = run_text(*e, g, &r);
        EXPECT_TRUE(std::regex_match(text, std::regex("[a-c]{4}"))) << "retain " << retain << ": " << text;
        EXPECT_EQ(text.find(banned), std::string::npos) << "retain " << retain << ": banned '" << banned << "' in " << text;
        EXPECT_EQ(r.stopreason, OBX_STOP_END) << "retain " << retain << ": the grammar's end is a natural stop";
        EXPECT_EQ(pieces_joined(*e), text) << "retain " << retain << ": a rolled-back piece reached the stream";
    }
}

TEST_F(EngineTest, LogprobsHaveTheChosenTokenAndAtMostFiveAlternatives) {
    generation_inputs g = greedy_request("the sun and the moon", 12);
    generation_outputs r{};
    run_text(*e, g, &r);
    last_logprobs_outputs lp = e->last_logprobs();
    // One record per generated token, in the order of the stream.
    ASSERT_EQ(lp.count, r.completion_tokens);
    for (int i = 0; i < lp.count; i++) {
        const logprob_item &it = lp.logprob_items[i];
        ASSERT_GE(it.option_count, 1);
        ASSERT_LE(it.option_count, OBX_LOGPROBS_MAX);
        double mass = 0;
        for (int k = 0; k < it.option_count; k++) {
            EXPECT_LE(it.logprobs[k], 0.0f);
            // The first alternative has none before it to compare with; after that the values must
            // not rise.
            if (k) {
                EXPECT_GE(it.logprobs[k - 1], it.logprobs[k]);
            }
            mass += std::exp(it.logprobs[k]);
        }
        // The listed tokens are only part of the distribution, so their probabilities add up to at
        // most 1; the margin allows for float rounding.
        EXPECT_LE(mass, 1.0 + 1e-4);
        // Greedy picks the likeliest token: the first alternative.
        EXPECT_STREQ(it.selected_token, it.tokens[0]);
        EXPECT_FLOAT_EQ(it.selected_logprob, it.logprobs[0]);
    }
    // Ties the two interfaces together: record 0 must describe the same token as piece 0 of the
    // stream.
    EXPECT_EQ(std::string(lp.logprob_items[0].selected_token), std::string(e->new_token(0)));
}

TEST_F(EngineTest, RepetitionPenaltyReducesRepeats) {
    generation_inputs g = greedy_request("the the the the the", 48);
    // Counts the pieces that already occurred earlier in the same run: a, b, a, a gives 2. The
    // break matters because `seen` holds duplicates, and without it the last a would count twice.
    auto repeats = [&](const generation_inputs &req) {
        e->generate(req);
        std::vector<std::string> seen;
        int again = 0;
        for (int i = 0; i < e->get_stream_count(); i++) {
            std::string p = e->new_token(i);
            for (const auto &s : seen) if (s == p) { again++; break; }
            seen.push_back(p);
        }
        return again;
    };
    // Measured before the penalty is set, with the prompt and seed unchanged, so that the penalty
    // alone explains the difference.
    const int plain = repeats(g);
    g.rep_pen = 5.0f;
    g.rep_pen_range = 64;
    const int penalised = repeats(g);
    EXPECT_LT(penalised, plain);
}

// Every sampler setting runs the whole length and stays reproducible.
TEST_F(EngineTest, EverySamplerConfigurationGenerates) {
    // Declared outside the loop because the requests hold only pointers to it.
    const char *breakers[] = {"\n", ","};
    struct Case {
        const char *name;
        // A plain function pointer is enough, as the lambdas capture nothing. It runs after the
        // common settings and may override them: "defaults" replaces the temperature of 1.0 with
        // 0.75.
        void (*set)(generation_inputs &);
    } cases[] = {
        {"defaults", [](generation_inputs &g) { g.top_k = 100; g.top_p = 0.92f; g.temperature = 0.75f; g.rep_pen = 1.1f; }},
        {"top-a", [](generation_inputs &g) { g.top_a = 0.2f; }},
        {"tail-free", [](generation_inputs &g) { g.tfs = 0.9f; }},
        {"typical", [](generation_inputs &g) { g.typical_p = 0.8f; }},
        {"min-p", [](generation_inputs &g) { g.min_p = 0.1f; }},
        {"nsigma", [](generation_inputs &g) { g.nsigma = 1.0f; }},
        {"dynatemp+smoothing", [](generation_inputs &g) { g.dynatemp_range = 0.5f; g.smoothing_factor = 0.3f; }},
        {"rep-pen slope", [](generation_inputs &g) { g.rep_pen = 1.3f; g.rep_pen_slope = 2.0f; g.presence_penalty = 0.5f; }},
        {"xtc", [](generation_inputs &g) { g.xtc_threshold = 0.1f; g.xtc_probability = 0.5f; }},
        {"mirostat 1", [](generation_inputs &g) { g.mirostat = 1; g.mirostat_tau = 5; g.mirostat_eta = 0.1f; }},
        {"mirostat 2", [](generation_inputs &g) { g.mirostat = 2; g.mirostat_tau = 5; g.mirostat_eta = 0.1f; }},
        {"dry", [](generation_inputs &g) { g.dry_multiplier = 0.8f; g.dry_penalty_last_n = 64; }},
        {"non-finite values", [](generation_inputs &g) { g.temperature = NAN; g.top_p = INFINITY; g.rep_pen = NAN; }},
        {"custom order", [](generation_inputs &g) {
             const int32_t order[] = {5, 2, 0};
             // sampler_len tells the engine how many entries of the order count, so it has to
             // match the number written here.
             for (int i = 0; i < 3; i++) g.sampler_order[i] = order[i];
             g.sampler_len = 3; g.top_k = 10; g.top_p = 0.5f; }},
    };
    for (const auto &c : cases) {
        // Built anew for each case, so that no setting carries over to the next.
        generation_inputs g = greedy_request("once upon a time", 24);
        g.temperature = 1.0f;
        g.seed = 7;
        g.dry_sequence_breakers = breakers;
        g.dry_sequence_breakers_len = 2;
        c.set(g);
        generation_outputs r = e->generate(g);
        EXPECT_EQ(r.status, 1) << c.name;
        // The full length is required even for the NaN and infinite settings, which must not fail
        // the request or cut it short.
        EXPECT_EQ(r.completion_tokens, 24) << c.name;
        // Copied before the second run, since the comparison needs the text of both.
        const std::string first = r.text;
        EXPECT_EQ(std::string(e->generate(g).text), first) << c.name << " is not reproducible with a fixed seed";
    }
}
