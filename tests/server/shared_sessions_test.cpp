/*
 * Checks the shared story and the save slots by calling their functions in the test process,
 * without a socket. Each call gets the raw text of a request body, and the tests compare the
 * answered JSON and, where there is one, the status. The state sits in globals that outlive a
 * test, so a test first sets what it needs and switches the feature off again at its end. Saving
 * to disk needs both a store in savedata_obj and a file already present at args.savedatafile.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "server/server_state.h"
#include "server/shared_sessions.h"
#include "settings/settings.h"
#include "support/test_support.h"

TEST(SharedStory, TurnsIdleStateAndErrors) {
    has_multiplayer = false;
    EXPECT_EQ(multiplayer_status("{}"), json({{"error", "Multiplayer not enabled!"}}));
    EXPECT_EQ(multiplayer_setstory("{\"data\": \"x\"}").first, 400);
    EXPECT_EQ(multiplayer_getstory(), "");

    has_multiplayer = true;
    multiplayer_reset();
    EXPECT_EQ(json_dumps(multiplayer_status("not json")),
              "{\"turn_major\": 1, \"turn_minor\": 1, \"idle\": true, \"data_format\": \"\"}");
    auto r = multiplayer_setstory(R"({"data": "s1", "data_format": "f", "sender": "ann"})");
    EXPECT_EQ(r.first, 200);
    EXPECT_EQ(r.second["turn_minor"], 2);
    // An ordinary save raises the minor turn, while a full update raises the major one and puts
    // the minor back to 1: the story stands at 1.2 after s1, at 2.1 after s3 and at 2.2 after s4.
    multiplayer_setstory(R"({"data": "s2", "sender": "ann"})");
    r = multiplayer_setstory(R"({"data": "s3", "full_update": true})");
    EXPECT_EQ(r.second["turn_major"], 2);
    EXPECT_EQ(r.second["turn_minor"], 1);
    r = multiplayer_setstory(R"({"data": "s4"})");
    EXPECT_EQ(r.second["turn_major"], 2);
    EXPECT_EQ(r.second["turn_minor"], 2);
    EXPECT_EQ(multiplayer_getstory(), "s4");

    // "ann" was busy a moment ago, so only ann sees the story idle.
    EXPECT_TRUE(get_multiplayer_idle_state("ann"));
    EXPECT_FALSE(get_multiplayer_idle_state("bob"));
    // "bob" reports itself busy: idle is false for everyone else, true for bob.
    multiplayer_reset();
    multiplayer_status(R"({"sender": "bob", "senderbusy": true})");
    EXPECT_FALSE(get_multiplayer_idle_state("carol"));
    EXPECT_TRUE(get_multiplayer_idle_state("bob"));
    // The flags are read as conditions; values of any type are answered, never refused.
    multiplayer_reset();
    EXPECT_EQ(multiplayer_status(R"({"sender": "dan", "senderbusy": "yes"})")["turn_major"], 1);
    EXPECT_EQ(multiplayer_status(R"({"sender": "eve", "senderbusy": null})")["idle"], false); // dan counts
    // Null did not make eve the busy one: had it done so, she would see the story idle, as bob did
    // above.
    EXPECT_FALSE(get_multiplayer_idle_state("eve"));
    EXPECT_EQ(multiplayer_setstory(R"({"data": "s5", "full_update": 1})").second["turn_major"], 2);

    EXPECT_EQ(multiplayer_setstory(R"({"data": ""})").second["error"], "No story submitted!");
    EXPECT_EQ(multiplayer_setstory("[1]").second["error"], "Submitted story invalid!");
    // The story alone is 3 * 1024 * 1024 + 1 characters, one more than 3 MiB.
    std::string huge = "{\"data\": \"" + std::string(3145729, 'a') + "\"}";
    EXPECT_EQ(multiplayer_setstory(huge).second["error"], "Story is too long!");
    has_multiplayer = false;
}

TEST(SaveSlots, WithoutAStore) {
    // No store at all differs from an empty one: the list is then an empty array, not eight empty
    // titles.
    savedata_obj.set(std::nullopt);
    EXPECT_EQ(savedata_list(), json::array());
    EXPECT_EQ(json_dumps(savedata_load("{\"slot\": 1}")), "{\"success\": false, \"data\": null}");
    auto r = savedata_save("{\"slot\": 1, \"data\": \"x\"}");
    EXPECT_EQ(r.first, 400);
    EXPECT_EQ(r.second["error"], "SaveDataFile not enabled!");
}

TEST(SaveSlots, SaveLoadClearAndFile) {
    obxtest::TempDir d;
    args.savedatafile = d.file("store.jsondb");
    obxtest::write_file(args.savedatafile, "{}");
    // A mode narrower than the usual default for new files, so that a save which lost the
    // permissions would show below.
    chmod(args.savedatafile.c_str(), 0600);
    savedata_obj.set(json::object());

    auto r = savedata_save(R"({"slot": 2, "format": "f", "title": "", "data": "story \u00e9"})");
    EXPECT_EQ(r.first, 200);
    EXPECT_EQ(json_dumps(r.second), "{\"success\": true, \"error\": \"\"}");
    // The numeric slot becomes a string key, the empty title gets the default one, and the
    // non-ASCII letter is written as an escape, so the file stays plain ASCII.
    EXPECT_EQ(obxtest::read_file(args.savedatafile),
              "{\"2\": {\"title\": \"Untitled Save\", \"format\": \"f\", \"data\": \"story \\u00e9\"}}");
    struct stat st;
    stat(args.savedatafile.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u); // the rewrite keeps the file's permissions
    EXPECT_EQ(savedata_list(), json::parse(R"(["", "", "Untitled Save", "", "", "", "", ""])"));
    EXPECT_EQ(savedata_load(R"({"slot": "2"})")["data"]["data"], "story \u00e9");
    EXPECT_EQ(savedata_load(R"({"slot": 3})")["success"], false);
    EXPECT_EQ(savedata_load(R"({"slot": "x"})")["success"], false);
    // A double this large fits no int, and converting it would be undefined behaviour, so the
    // range has to be checked before the conversion.
    EXPECT_EQ(savedata_load(R"({"slot": 1e300})")["success"], false);
    EXPECT_EQ(savedata_save(R"({"slot": -1e300, "data": "x"})").second["error"], "No story submitted or invalid slot!");

    // Slots run from 0 to 7, so 8 is the first one refused. A slot that is no number gets another
    // error than one that is missing or out of range. The last row has no data, which counts as
    // clearing: it succeeds and stores nothing.
    struct Case {
        const char *body;
        int status;
        const char *error;
    } cases[] = {{R"({"slot": 8, "data": "x"})", 400, "No story submitted or invalid slot!"},
                 {R"({"data": "x"})", 400, "No story submitted or invalid slot!"},
                 {R"({"slot": "two", "data": "x"})", 400, "Submitted story invalid!"},
                 {"nonsense", 400, "Submitted story invalid!"},
                 {R"({"slot": 5})", 200, ""}};
    for (auto &c : cases) {
        auto a = savedata_save(c.body);
        EXPECT_EQ(a.first, c.status) << c.body;
        EXPECT_EQ(a.second["error"], c.error) << c.body;
    }

    // Empty data clears a used slot and rewrites the file.
    EXPECT_EQ(savedata_save(R"({"slot": 2, "data": ""})").first, 200);
    EXPECT_EQ(obxtest::read_file(args.savedatafile), "{}");

    // A vanished file: the answer says so and the change stays in memory.
    std::remove(args.savedatafile.c_str());
    auto gone = savedata_save(R"({"slot": 1, "data": "kept"})");
    EXPECT_EQ(gone.second["error"], "SaveDataFile is missing!");
    EXPECT_EQ(savedata_list()[1], "Untitled Save");
    savedata_obj.set(std::nullopt);
}

TEST(SaveSlots, HandEditedStoreIsAnsweredNotThrownOn) {
    // Slot 0 holds a string instead of an object and loads like an empty slot; in slot 1 the
    // number becomes text and the absent format an empty string.
    savedata_obj.set(json::parse(R"({"0": "not a record", "1": {"title": 7, "data": "d"}})"));
    EXPECT_EQ(json_dumps(savedata_load(R"({"slot": 0})")), "{\"success\": false, \"data\": null}");
    EXPECT_EQ(json_dumps(savedata_load(R"({"slot": 1})")),
              "{\"success\": true, \"data\": {\"title\": \"7\", \"format\": \"\", \"data\": \"d\"}}");
    savedata_obj.set(std::nullopt);
}

TEST(SaveSlots, ConcurrentSavesKeepEverySlot) {
    obxtest::TempDir d;
    args.savedatafile = d.file("store.jsondb");
    obxtest::write_file(args.savedatafile, "{}");
    savedata_obj.set(json::object());
    std::vector<std::thread> threads;
    // Each thread saves to its own slot, but all slots share one file. A save written from a stale
    // copy of the store would drop another thread's slot or bring back an older round, which the
    // check of all eight for the last round, 19, would catch.
    for (int slot = 0; slot < 8; slot++)
        threads.emplace_back([slot] {
            for (int round = 0; round < 20; round++)
                savedata_save("{\"slot\": " + std::to_string(slot) + ", \"title\": \"t" + std::to_string(slot) +
                              "\", \"data\": \"round " + std::to_string(round) + "\"}");
        });
    for (auto &t : threads) t.join();
    json file = json::parse(obxtest::read_file(args.savedatafile));
    for (int slot = 0; slot < 8; slot++) {
        std::string title = "t";
        title += std::to_string(slot);
        EXPECT_EQ(file[std::to_string(slot)]["title"], title);
        EXPECT_EQ(file[std::to_string(slot)]["data"], "round 19");
    }
    savedata_obj.set(std::nullopt);
}
