// The stream pieces, abort and the polling calls while generate runs.
#include <atomic>
#include <string>
#include <thread>

#include "engine_fixture.h"

namespace {

// Keeps in need the continuation bytes still owed by the last lead byte; what is left at the end
// gives the answer. "\xe6\xbc" leaves 1 and is incomplete, while a piece holding only a
// continuation byte such as "\xa9" owes nothing and gives false, as does an empty string.
bool incomplete_utf8(const std::string &s) {
    // True when the bytes end inside a multi-byte character.
    int need = 0;
    for (unsigned char c : s) {
        if (need) { need--; continue; }
        // Tested from the highest range down, since a four-byte lead also passes the two lower
        // comparisons.
        if (c >= 0xF0) need = 3;
        else if (c >= 0xE0) need = 2;
        else if (c >= 0xC0) need = 1;
    }
    return need > 0;
}

} // namespace

TEST_F(EngineTest, StreamedPiecesJoinToTheTextAcrossSplitCharacters) {
    // Characters outside the vocabulary come out as byte tokens, one byte a piece.
    generation_inputs g = greedy_request("say:", 30);
    g.temperature = 1.0f;
    g.seed = 3;
    // Three of the four choices take two or three bytes, so an answer using them has pieces that
    // end inside a character, which the split check below requires.
    g.grammar = "root ::= (\"\xc3\xa9\" | \"\xc3\xbc\" | \"\xe6\xbc\xa2\" | \"the\")+";
    generation_outputs r = e->generate(g);
    ASSERT_EQ(r.status, 1);
    const std::string text = r.text;
    EXPECT_EQ(pieces_joined(*e), text);
    // One piece per token, even for a token that carries just part of a character.
    EXPECT_EQ(e->get_stream_count(), r.completion_tokens);
    bool split = false;
    for (int i = 0; i < e->get_stream_count(); i++) split |= incomplete_utf8(e->new_token(i));
    EXPECT_TRUE(split) << "no piece ended inside a character: " << text;
    EXPECT_EQ(e->new_token(e->get_stream_count()), nullptr);
    EXPECT_EQ(e->new_token(-1), nullptr);
    EXPECT_EQ(std::string(e->get_pending_output()), text);
}

TEST_F(EngineTest, AbortFromAnotherThreadEndsWithinAToken) {
    // Far more tokens than the abort lets through, so the generation cannot end by itself first.
    generation_inputs g = greedy_request("once upon a time", 100000);
    std::atomic<int> count_at_abort{-1};
    std::thread aborter([&] {
        // The previous generation's pieces are still there until this one starts.
        while (e->has_finished()) std::this_thread::yield();
        while (e->get_stream_count() < 5) std::this_thread::yield();
        // Read before the abort: tokens finished between the two calls are not in this count,
        // hence the allowance of 2 below.
        count_at_abort = e->get_stream_count();
        e->abort_generate();
    });
    generation_outputs r = e->generate(g);
    aborter.join();
    EXPECT_EQ(r.status, 1);
    // An aborted generation reports success and the same stop reason as one that reached its
    // length.
    EXPECT_EQ(r.stopreason, OBX_STOP_LENGTH);
    EXPECT_GE(r.completion_tokens, count_at_abort.load());
    EXPECT_LE(r.completion_tokens, count_at_abort.load() + 2);
    EXPECT_TRUE(e->has_finished());

    // The abort belonged to that generation only.
    generation_outputs next = e->generate(greedy_request("hello", 6));
    EXPECT_EQ(next.completion_tokens, 6);
}

// Run under ThreadSanitizer too: every polling call hammers the library while
// a generation with banned strings (held-back pieces) runs.
TEST_F(EngineTest, PollingCallsDuringGenerationAreSafeAndConsistent) {
    generation_inputs g = greedy_request("there was a house by the river", 200);
    const char *bans[] = {"zzz"};
    g.banned_tokens = bans;
    g.banned_tokens_len = 1;
    std::atomic<bool> done{false};
    // bad_prefix counts failures of the round trip and the template check too, and is asserted
    // once the poller has joined.
    std::atomic<int> bad_prefix{0}, polls{0};
    std::thread poller([&] {
        std::string last;
        while (!done) {
            const int n = e->get_stream_count();
            std::string joined;
            for (int i = 0; i < n; i++) {
                const char *p = e->new_token(i);
                if (p) joined += p;
            }
            const std::string pending = e->get_pending_output();
            // The pending text is read after the pieces and may have grown meanwhile, so they need
            // only be its prefix; a shorter pending text also counts as bad.
            if (pending.compare(0, joined.size(), joined) != 0) bad_prefix++;
            token_count_outputs t = e->token_count("hello world", 1);
            std::string back = e->detokenize(t);
            if (back != "hello world") bad_prefix++;
            (void)e->has_finished();
            (void)e->get_last_stop_reason();
            (void)e->get_last_eval_time();
            (void)e->get_last_process_time();
            (void)e->get_total_gens();
            (void)e->get_last_seed();
            if (std::string(e->get_chat_template()).find("<|im_start|>") == std::string::npos) bad_prefix++;
            polls++;
        }
    });
    generation_outputs r = e->generate(g);
    const std::string text = r.text;
    done = true;
    poller.join();
    EXPECT_EQ(bad_prefix.load(), 0);
    EXPECT_GT(polls.load(), 0);
    EXPECT_EQ(pieces_joined(*e), text);
}
