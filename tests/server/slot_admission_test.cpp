// Admission with several generation slots, in this process: text places
// beside each other, the queue beyond them, and a job that takes the engines
// alone waiting for the running places while holding back new ones.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <thread>

#include "engine/text_slots.h"
#include "server/admission.h"
#include "server/server_state.h"
#include "settings/settings.h"
#include "support/test_support.h"

namespace {

using Ticket = std::unique_ptr<AdmissionTicket>;
constexpr auto text = AdmissionTicket::Wants::text_place;
constexpr auto engines = AdmissionTicket::Wants::engines;

// Three slots and a queue setting for one test; the defaults come back after.
struct SlotsScope {
    explicit SlotsScope(int multiuser) {
        set_text_slot_count(3);
        args.multiuser = multiuser;
    }
    ~SlotsScope() {
        set_text_slot_count(1);
        args.multiuser = 1;
        requestsinqueue = 0;
    }
};

} // namespace

TEST(SlotAdmission, TextJobsTakeFreePlacesAndTheNextOneIsRefusedWithoutAQueue) {
    SlotsScope scope(0);
    std::vector<Ticket> running;
    std::set<int> slots;
    for (int i = 0; i < 3; i++) {
        EXPECT_FALSE(modelbusy.locked()) << i; // a place is free
        running.push_back(std::make_unique<AdmissionTicket>(text));
        ASSERT_TRUE(running.back()->admitted()) << i;
        slots.insert(running.back()->slot());
    }
    EXPECT_EQ(slots, (std::set<int>{0, 1, 2}));
    EXPECT_TRUE(modelbusy.locked());
    EXPECT_EQ(requestsinqueue, 0); // the running ones never held a queue place
    EXPECT_FALSE(AdmissionTicket(text).admitted());
    EXPECT_FALSE(AdmissionTicket(engines).admitted());

    const int freed = running[1]->slot();
    running.erase(running.begin() + 1);
    EXPECT_FALSE(modelbusy.locked());
    AdmissionTicket next(text);
    ASSERT_TRUE(next.admitted());
    EXPECT_EQ(next.slot(), freed);
}

TEST(SlotAdmission, AJobAloneWaitsForTheRunningPlacesAndHoldsBackNewOnes) {
    SlotsScope scope(3); // two queue places
    Ticket a = std::make_unique<AdmissionTicket>(text), b = std::make_unique<AdmissionTicket>(text);
    ASSERT_TRUE(a->admitted() && b->admitted());

    std::atomic<int> step{0}, media_in{0}, text_in{0};
    std::atomic<bool> release_media{false};
    std::thread media([&] {
        AdmissionTicket t(engines);
        media_in = ++step;
        EXPECT_EQ(a, nullptr); // only once both generations ended
        EXPECT_EQ(b, nullptr);
        while (!release_media) std::this_thread::yield();
    });
    ASSERT_TRUE(obxtest::wait_until([&] { return requestsinqueue == 1; }));
    // A place is free, but the job waiting ahead holds it back.
    std::thread late([&] {
        AdmissionTicket t(text);
        EXPECT_TRUE(t.admitted());
        text_in = ++step;
    });
    ASSERT_TRUE(obxtest::wait_until([&] { return requestsinqueue == 2; }));
    EXPECT_TRUE(modelbusy.locked());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(step, 0);

    a.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(step, 0); // one generation still runs
    b.reset();
    ASSERT_TRUE(obxtest::wait_until([&] { return media_in != 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(text_in, 0); // not beside the job alone
    release_media = true;
    media.join();
    late.join();
    EXPECT_EQ(media_in, 1);
    EXPECT_EQ(text_in, 2);
}

TEST(SlotAdmission, OneSlotMakesATextPlaceTheEnginesAlone) {
    args.multiuser = 0;
    {
        AdmissionTicket t(text);
        ASSERT_TRUE(t.admitted());
        EXPECT_EQ(t.slot(), 0);
        EXPECT_TRUE(modelbusy.locked());
        EXPECT_FALSE(AdmissionTicket(text).admitted());
        EXPECT_FALSE(AdmissionTicket(engines).admitted());
    }
    {
        AdmissionTicket t(engines);
        ASSERT_TRUE(t.admitted());
        EXPECT_FALSE(AdmissionTicket(text).admitted());
    }
    args.multiuser = 1;
}
