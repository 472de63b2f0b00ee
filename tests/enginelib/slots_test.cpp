// Generation slots through the C interface: several threads generating at
// once in one load of the tiny model, their tokens decoded together, each
// slot with its own sampling, cache, stream, results and abort.
#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "engine_fixture.h"

namespace {

constexpr int kSlots = 4;

struct Answer {
    int status = -1;
    int tokens = -1;
    int stopreason = -1;
    std::string text;
};

Answer answer(const generation_outputs &r) {
    return {r.status, r.completion_tokens, r.stopreason, r.text ? r.text : ""};
}

// A generation in a slot on a thread of its own.
class Running {
  public:
    Running(const BoundEngine &e, int slot, const generation_inputs &g)
        : thread_([&e, slot, g, this] { result_ = answer(e.generate_in_slot(slot, g)); }) {}
    ~Running() {
        if (thread_.joinable()) thread_.join();
    }
    Answer wait() {
        thread_.join();
        return result_;
    }

  private:
    Answer result_;
    std::thread thread_;
};

// Waits until slot s is generating and has streamed at least n pieces.
// Its earlier generation's pieces stay until the new one begins, so the
// slot must first be seen unfinished.
void wait_streaming(const BoundEngine &e, int s, int n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((e.has_finished_in_slot(s) || e.get_stream_count_in_slot(s) < n) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_FALSE(e.has_finished_in_slot(s)) << "slot " << s << " was not seen generating";
    ASSERT_GE(e.get_stream_count_in_slot(s), n);
}

std::string long_prompt() {
    std::string p;
    for (int i = 0; i < 90; i++) p += "the river " + std::to_string(i) + " runs ";
    return p;
}

class Slots : public ::testing::Test {
  protected:
    const BoundEngine *e = nullptr;
    void SetUp() override {
        e = &engine_lib();
        ensure_loaded(tiny_load(), kSlots);
    }
    // The same request alone in slot 0.
    Answer solo(const generation_inputs &g) { return answer(e->generate_in_slot(0, g)); }
};

} // namespace

TEST_F(Slots, ConcurrentGreedyAnswersEqualTheSameRequestsOneAtATime) {
    const std::string longp = long_prompt();
    std::vector<generation_inputs> reqs = {
        greedy_request("once upon a time there was", 220),
        greedy_request("the cat and the dog", 150),
        greedy_request("a b c", 190),
        greedy_request(longp.c_str(), 40), // arrives while the others generate
    };
    std::vector<Answer> alone;
    for (const auto &g : reqs) alone.push_back(solo(g));
    for (size_t i = 0; i < reqs.size(); i++) ASSERT_EQ(alone[i].tokens, reqs[i].max_length) << i;
    ASSERT_GT(e->token_count(longp.c_str(), 0).count, 512) << "the long prompt takes more than one batch";

    const int gens_before = e->get_total_gens();
    std::vector<Answer> together(reqs.size());
    {
        // Slots in another order than the requests, so no answer depends on its slot.
        Running a(*e, 2, reqs[0]), b(*e, 0, reqs[1]), c(*e, 3, reqs[2]);
        wait_streaming(*e, 2, 3);
        wait_streaming(*e, 0, 3);
        Running d(*e, 1, reqs[3]);
        together = {a.wait(), b.wait(), c.wait(), d.wait()};
    }
    for (size_t i = 0; i < reqs.size(); i++) {
        EXPECT_EQ(together[i].status, 1) << i;
        EXPECT_EQ(together[i].tokens, alone[i].tokens) << i;
        EXPECT_EQ(together[i].text, alone[i].text) << "request " << i;
    }
    EXPECT_EQ(e->get_total_gens() - gens_before, 4);
    // Each slot publishes its own answer.
    const int slot_of[] = {2, 0, 3, 1};
    for (size_t i = 0; i < reqs.size(); i++) {
        const int s = slot_of[i];
        EXPECT_EQ(e->get_pending_output_in_slot(s), together[i].text) << "slot " << s;
        EXPECT_EQ(e->get_slot_outcome(s).token_count, reqs[i].max_length) << "slot " << s;
        EXPECT_EQ(e->last_logprobs_in_slot(s).count, reqs[i].max_length) << "slot " << s;
        EXPECT_TRUE(e->has_finished_in_slot(s));
    }
}

TEST_F(Slots, AbortEndsOnlyItsSlotAndAnIdleSlotIgnoresIt) {
    const generation_inputs g0 = greedy_request("once upon a time", 200);
    const generation_inputs g1 = greedy_request("the cat and the dog", 400);
    const generation_inputs g2 = greedy_request("there was a bird", 180);
    const Answer alone0 = solo(g0), alone2 = solo(g2);

    EXPECT_FALSE(e->abort_slot(3)) << "slot 3 is idle";
    EXPECT_FALSE(e->abort_slot(kSlots));
    EXPECT_FALSE(e->abort_slot(-1));
    Running a(*e, 0, g0), b(*e, 1, g1), c(*e, 2, g2);
    wait_streaming(*e, 1, 5);
    EXPECT_TRUE(e->abort_slot(1));
    const Answer aborted = b.wait();
    const Answer r0 = a.wait(), r2 = c.wait();
    EXPECT_EQ(aborted.status, 1);
    EXPECT_LT(aborted.tokens, 400);
    EXPECT_EQ(e->get_slot_outcome(1).token_count, aborted.tokens);
    EXPECT_EQ(r0.text, alone0.text);
    EXPECT_EQ(r2.text, alone2.text);
    EXPECT_EQ(r0.tokens, 200);

    // The abort that found slot 3 idle did not stop its next generation.
    const Answer later = answer(e->generate_in_slot(3, g2));
    EXPECT_EQ(later.text, alone2.text);
    // Nor does one to a slot that has finished.
    EXPECT_FALSE(e->abort_slot(1));
    EXPECT_EQ(answer(e->generate_in_slot(1, g0)).text, alone0.text);
}

TEST_F(Slots, GrammarAndBannedStringsStayInTheirSlot) {
    generation_inputs free_req = greedy_request("there was a bird in the tree", 120);
    const Answer alone = solo(free_req);
    ASSERT_GE(alone.text.size(), 20u);

    // A grammar and a ban taken from the free answer itself, so that the
    // constrained slot rolls back and a leak would change the free one.
    const std::string banned = alone.text.substr(alone.text.size() / 3, 4);
    const char *bans[] = {banned.c_str()};
    generation_inputs bound = greedy_request("there was a bird in the tree", 300);
    bound.allow_eos_token = true;
    bound.grammar = "root ::= ([a-z ]{1,40} \"!\")+";
    bound.banned_tokens = bans;
    bound.banned_tokens_len = 1;
    bound.max_length = 200;
    {
        Running c(*e, 1, bound);
        Running f(*e, 0, free_req);
        const Answer constrained = c.wait(), free_ans = f.wait();
        EXPECT_EQ(free_ans.text, alone.text);
        EXPECT_TRUE(std::regex_match(constrained.text, std::regex("([a-z ]{1,40}!)*[a-z ]{0,40}"))) << constrained.text;
        EXPECT_EQ(constrained.text.find(banned), std::string::npos) << constrained.text;
    }

    // A grammar kept between calls belongs to its slot: the calls of another
    // slot without one do not drop it.
    generation_inputs kept = greedy_request("say:", 1);
    kept.allow_eos_token = true;
    kept.grammar = "root ::= \"hello\" \" \" \"world\" \" \" \"hello\"";
    kept.grammar_retain_state = true;
    generation_inputs other = greedy_request("and then", 3);
    std::string joined;
    for (int i = 0; i < 12 && joined.size() < 17; i++) {
        joined += answer(e->generate_in_slot(2, kept)).text;
        EXPECT_EQ(e->generate_in_slot(3, other).status, 1);
    }
    EXPECT_EQ(joined, "hello world hello");
}

TEST_F(Slots, EachSlotFastForwardsOverItsOwnCache) {
    const std::string prompt = "once upon a time there was a cat and a dog";
    generation_inputs g = greedy_request(prompt.c_str(), 8);
    const Answer first = answer(e->generate_in_slot(2, g));
    EXPECT_GT(e->get_slot_outcome(2).processed_count, 1);

    // Another slot runs something else meanwhile, and its cache is its own.
    generation_inputs busy = greedy_request("the moon and the sun", 300);
    Running other(*e, 0, busy);
    wait_streaming(*e, 0, 3);
    EXPECT_EQ(answer(e->generate_in_slot(3, greedy_request("a different text", 4))).status, 1);
    const Answer again = answer(e->generate_in_slot(2, g));
    EXPECT_FALSE(e->has_finished_in_slot(0)) << "slot 0 should still be generating";
    EXPECT_EQ(e->get_slot_outcome(2).processed_count, 1);
    EXPECT_EQ(again.text, first.text);
    EXPECT_EQ(other.wait().tokens, 300);
}

TEST_F(Slots, ContextShiftActsOnItsOwnSlot) {
    // Per-slot contexts of 96 tokens: slot 1 runs far past its context while
    // slot 0 answers as it would alone.
    for (bool shift : {true, false}) {
        load_model_inputs in = tiny_load(96);
        in.use_contextshift = shift;
        ensure_loaded(in, 2);
        generation_inputs longrun = greedy_request("once upon a time there was", 300);
        longrun.max_context_length = 96;
        generation_inputs normal = greedy_request("the cat and the dog", 40);
        normal.max_context_length = 96;
        const Answer alone = solo(normal);
        Running l(*e, 1, longrun);
        wait_streaming(*e, 1, 3);
        const Answer beside = answer(e->generate_in_slot(0, normal));
        const Answer far = l.wait();
        EXPECT_EQ(beside.text, alone.text) << "shift " << shift;
        EXPECT_EQ(far.status, 1) << "shift " << shift;
        EXPECT_EQ(far.tokens, 300) << "shift " << shift;
    }
}

TEST_F(Slots, OtherJobsWaitForRunningSlots) {
    const generation_inputs g = greedy_request("once upon a time", 300);
    Running run(*e, 1, g);
    wait_streaming(*e, 1, 3);
    // An embeddings job takes the engine alone: it starts once slot 1 is done.
    embeddings_generation_inputs in{"some text", true};
    e->embeddings_generate(in);
    EXPECT_TRUE(e->has_finished_in_slot(1));
    EXPECT_EQ(e->get_stream_count_in_slot(1), 300);
    EXPECT_EQ(run.wait().tokens, 300);
}

TEST_F(Slots, PlainCallsActOnSlotZeroAndBadSlotsChangeNothing) {
    generation_inputs g = greedy_request("the sun and the moon", 12);
    const generation_outputs r = e->generate(g);
    const std::string text = r.text;
    const slot_outcome o = e->get_slot_outcome(0);
    EXPECT_EQ(o.token_count, e->get_last_token_count());
    EXPECT_EQ(o.seed, e->get_last_seed());
    EXPECT_EQ(o.stop_reason, e->get_last_stop_reason());
    EXPECT_EQ(o.processed_count, e->get_last_processed_count());
    EXPECT_EQ(o.eval_time, e->get_last_eval_time());
    EXPECT_EQ(o.process_time, e->get_last_process_time());
    EXPECT_EQ(e->get_stream_count_in_slot(0), e->get_stream_count());
    EXPECT_STREQ(e->new_token_in_slot(0, 0), e->new_token(0));
    EXPECT_EQ(std::string(e->get_pending_output_in_slot(0)), text);
    EXPECT_EQ(e->last_logprobs_in_slot(0).count, e->last_logprobs().count);

    // Slots out of range: nothing runs and nothing reads.
    for (int s : {-1, kSlots, 64}) {
        EXPECT_EQ(e->generate_in_slot(s, g).status, 0) << s;
        EXPECT_STREQ(e->new_token_in_slot(s, 0), "") << s;
        EXPECT_EQ(e->get_stream_count_in_slot(s), 0) << s;
        EXPECT_TRUE(e->has_finished_in_slot(s)) << s;
        EXPECT_STREQ(e->get_pending_output_in_slot(s), "") << s;
        EXPECT_EQ(e->last_logprobs_in_slot(s).count, 0) << s;
        EXPECT_EQ(e->get_slot_outcome(s).token_count, 0) << s;
    }

    // A slot already generating refuses a second call at once and its
    // running answer is untouched.
    generation_inputs longer = greedy_request("the sun and the moon", 300);
    const Answer alone = solo(longer);
    Running run(*e, 0, longer);
    wait_streaming(*e, 0, 3);
    EXPECT_EQ(e->generate(g).status, 0);
    EXPECT_FALSE(e->has_finished_in_slot(0));
    EXPECT_EQ(run.wait().text, alone.text);
    EXPECT_EQ(std::string(e->get_pending_output()), alone.text);
}

TEST(SlotCount, OnlyCountsInRangeAreTakenAndOneSlotIsThePlainContext) {
    const BoundEngine &e = engine_lib();
    for (int bad : {0, -3, 65}) EXPECT_FALSE(e.set_slot_count(bad)) << bad;
    ensure_loaded(tiny_load(), 1);
    EXPECT_EQ(e.get_slot_count(), 1);
    const generation_inputs g = greedy_request("the cat", 4);
    EXPECT_EQ(e.generate_in_slot(1, g).status, 0);
    EXPECT_EQ(e.generate_in_slot(0, g).status, 1);
}
