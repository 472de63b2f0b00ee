/*
 * Pins the exact text that the JSON writer and the UTF-8 helpers produce, and what the JSON reader
 * accepts. Writer tests compare whole output strings, so a change in spacing, key order, escaping
 * or number form shows up as a failure. Helper tests write their characters as raw bytes, which
 * shows where a cut or a dropped byte falls. Reader tests cover documents that are valid JSON but
 * hold values a string or double cannot carry, then check that broken syntax is still refused.
 */
#include <gtest/gtest.h>

#include "common/json.h"
#include "common/utf8.h"

TEST(JsonWriter, RealsInShortestRoundTripForm) {
    // The notation changes at fixed sizes: 1e15 and 0.0001 are written out, while 1e16 and 1e-05
    // take an exponent of at least two digits. 0.1f widened to double is no longer the double
    // nearest 0.1, so it needs 17 digits to read back unchanged.
    struct Case {
        double v;
        const char *want;
    } cases[] = {{1.0, "1.0"},       {0.1, "0.1"},          {1e-05, "1e-05"},     {0.0001, "0.0001"},
                 {-2.5, "-2.5"},      {1e16, "1e+16"},       {123456789.0, "123456789.0"},
                 {1e15, "1000000000000000.0"}, {0.0, "0.0"}, {9.999999747378752e-06, "9.999999747378752e-06"},
                 {10000.0, "10000.0"}, {1.5e300, "1.5e+300"}, {(double)0.1f, "0.10000000149011612"}};
    for (auto &c : cases) EXPECT_EQ(format_real(c.v), c.want);
}

TEST(JsonWriter, SeparatorsOrderAndEscapes) {
    // Keys are added out of alphabetical order, so a writer that sorted them would fail.
    json v = json::object();
    v["zeta"] = 1;
    v["alpha"] = json::array({1, 2.0, "x", nullptr, true});
    v["text"] = "caf\xc3\xa9 \xf0\x9f\x98\x80 \"q\" \\ \n\t\x01\x7f";
    v["empty"] = json::object();
    EXPECT_EQ(json_dumps(v), "{\"zeta\": 1, \"alpha\": [1, 2.0, \"x\", null, true], "
                             "\"text\": \"caf\\u00e9 \\ud83d\\ude00 \\\"q\\\" \\\\ \\n\\t\\u0001\\u007f\", "
                             "\"empty\": {}}");
}

TEST(JsonWriter, IndentedLayout) {
    json v = {{"a", json::array({1, {{"b", "c"}}})}, {"d", json::array()}};
    EXPECT_EQ(json_dumps(v, 2), "{\n  \"a\": [\n    1,\n    {\n      \"b\": \"c\"\n    }\n  ],\n  \"d\": []\n}");
}

TEST(Utf8, DecodingCountingAndCutting) {
    // Characters of one, two, three and four bytes: ten bytes that count as four. Positions below
    // are in characters, so a prefix of 2 is three bytes long.
    std::string s = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
    EXPECT_EQ(utf8_length(s), 4u);
    EXPECT_EQ(utf8_prefix(s, 2), "a\xc3\xa9");
    EXPECT_EQ(utf8_suffix_from(s, 3), "\xf0\x9f\x98\x80");
    // 0xff can never occur in UTF-8. 0xc3 lacks its continuation byte, so it goes but the "("
    // after it stays. ed a0 80 would encode a surrogate, which UTF-8 forbids.
    EXPECT_EQ(utf8_drop_invalid("ok\xff\xc3(\xe2\x82\xac\xed\xa0\x80!"), "ok(\xe2\x82\xac!");
    EXPECT_TRUE(is_incomplete_utf8_sequence("ab\xe2\x82"));
    EXPECT_TRUE(is_incomplete_utf8_sequence("\xf0"));
    EXPECT_FALSE(is_incomplete_utf8_sequence("ab\xe2\x82\xac"));
    EXPECT_FALSE(is_incomplete_utf8_sequence("abc"));
    // Em space and no-break space are stripped along with the ASCII blanks.
    EXPECT_EQ(str_strip("\xe2\x80\x83 \t hi there\n\xc2\xa0"), "hi there");
    EXPECT_EQ(str_lower("ABC \xc3\x89t\xc3\xa9 \xd0\x9f\xd0\xb8"), "abc \xc3\xa9t\xc3\xa9 \xd0\xbf\xd0\xb8");
}

TEST(Utf8, SanitizedNames) {
    EXPECT_EQ(sanitize_string("Llama-3.1 8B (Q4_K_M)!"), "Llama-3.18BQ4_K_M");
    EXPECT_EQ(sanitize_string("mod\xc3\xa8le/\xe6\xa8\xa1\xe5\x9e\x8b\xe2\x80\x94v2\xf0\x9f\x98\x80"),
              "mod\xc3\xa8le\xe6\xa8\xa1\xe5\x9e\x8bv2");
}

TEST(JsonReader, AcceptsEveryValidDocument) {
    // U+FFFD, the replacement character, stands in for each unpaired surrogate: two high ones in a
    // row give two of them.
    const std::string fffd = "\xef\xbf\xbd";
    struct Case {
        const char *name;
        std::string text;
        json want;
    };
    // 1e399, beyond the largest double of about 1.8e308. The reader must give that largest finite
    // value with the sign kept, not infinity or an error.
    std::string digits400 = "1" + std::string(399, '0');
    std::vector<Case> cases = {
        {"lone high surrogate", R"({"p": "a\ud800b"})", {{"p", "a" + fffd + "b"}}},
        {"lone low surrogate", R"(["\udc00"])", json::array({fffd})},
        {"two highs", R"(["\ud800\ud801x"])", json::array({fffd + fffd + "x"})},
        {"proper pair kept", R"(["\ud83d\ude00 \ud800"])", json::array({"\xf0\x9f\x98\x80 " + fffd})},
        {"escaped backslash is not an escape", R"(["\\ud800"])", json::array({"\\ud800"})},
        {"integer of 400 digits", "{\"n\": " + digits400 + ", \"m\": -" + digits400 + "}",
         {{"n", 1.7976931348623157e308}, {"m", -1.7976931348623157e308}}},
        {"integer beyond 64 bits", R"([123456789012345678901234567890])", json::array({1.2345678901234568e29})},
        {"real exponent overflow", R"([1e400])", json::array({1.7976931348623157e308})},
    };
    for (auto &c : cases) {
        json out;
        std::string err;
        ASSERT_TRUE(json_try_parse(c.text, out, &err)) << c.name << ": " << err;
        EXPECT_EQ(out, c.want) << c.name;
    }
    // Invalid JSON is still refused, also where the mending pass finds something to change.
    for (std::string bad : {R"({"p": "\ud800")", R"([1e400,])", "{\"a\": 1", "[01]", R"(["\ud800" 1e400])"}) {
        // A failed parse must leave the caller's value as it was, which this marker shows.
        json out = "untouched";
        EXPECT_FALSE(json_try_parse(bad, out)) << bad;
        EXPECT_EQ(out, "untouched") << bad;
    }
}
