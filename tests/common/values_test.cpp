// The Python-like conversions every request and settings reader shares.
#include <gtest/gtest.h>

#include <climits>

#include "common/values.h"

namespace {

// One value through every conversion: nullopt where the conversion fails.
struct Case {
    const char *value; // JSON
    bool truthy;
    // Numbers are cut toward zero (-2.9 gives -2), but text must be a whole number itself, so
    // "1.5" fails here and still converts to a real.
    std::optional<long long> whole;
    std::optional<double> real;
    // Strings come back without quotes, everything else as JSON text.
    const char *text;
};

// Edges worth keeping: the string "0" is truthy while the number 0 is not, and blanks around a
// number in text are ignored, the ideographic space U+3000 included. Integers past the range stop
// at LLONG_MAX, but the real 1e300 stops at 9200000000000000000.
const Case cases[] = {
    {"null", false, {}, {}, "null"},
    {"true", true, 1, 1.0, "true"},
    {"false", false, 0, 0.0, "false"},
    {"0", false, 0, 0.0, "0"},
    {"-7", true, -7, -7.0, "-7"},
    {"18446744073709551615", true, LLONG_MAX, 18446744073709551615.0, "18446744073709551615"},
    {"2.9", true, 2, 2.9, "2.9"},
    {"-2.9", true, -2, -2.9, "-2.9"},
    {"0.0", false, 0, 0.0, "0.0"},
    {"1e300", true, 9200000000000000000LL, 1e300, "1e+300"},
    {"\"\"", false, {}, {}, ""},
    {"\"0\"", true, 0, 0.0, "0"},
    {"\" +12 \"", true, 12, 12.0, " +12 "},
    {"\"\\u30001\\u3000\"", true, 1, 1.0, "\xe3\x80\x80" "1" "\xe3\x80\x80"},
    {"\"99999999999999999999\"", true, LLONG_MAX, 1e20, "99999999999999999999"},
    {"\"1.5\"", true, {}, 1.5, "1.5"},
    {"\"1e3\"", true, {}, 1000.0, "1e3"},
    {"\"0x10\"", true, {}, {}, "0x10"},
    {"\"1_000\"", true, {}, {}, "1_000"},
    {"\"-\"", true, {}, {}, "-"},
    {"\"ten\"", true, {}, {}, "ten"},
    {"[]", false, {}, {}, "[]"},
    {"[0]", true, {}, {}, "[0]"},
    {"{}", false, {}, {}, "{}"},
    {"{\"a\": 1}", true, {}, {}, "{\"a\": 1}"},
};

} // namespace

TEST(Values, PythonLikeConversionsOfEveryKind) {
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        json v = json::parse(c.value);
        EXPECT_EQ(is_truthy(v), c.truthy);
        // A start value that no row expects, so a conversion that reports success without storing
        // a result is caught.
        long long n = 12345;
        EXPECT_EQ(to_whole(v, n), c.whole.has_value());
        if (c.whole) { EXPECT_EQ(n, *c.whole); }
        double d = 12345;
        EXPECT_EQ(to_real(v, d), c.real.has_value());
        if (c.real) { EXPECT_DOUBLE_EQ(d, *c.real); }
        EXPECT_EQ(text_or_json(v), c.text);
    }
}

TEST(Values, NullCountsAsAbsent) {
    json obj = json::parse(R"({"a": null, "b": 0, "c": ""})");
    EXPECT_EQ(request_value(obj, "a"), nullptr);
    EXPECT_EQ(request_value(obj, "missing"), nullptr);
    ASSERT_NE(request_value(obj, "b"), nullptr);
    // Zero and empty text are falsy, yet they count as present; only null and a missing key give a
    // null pointer.
    EXPECT_EQ(*request_value(obj, "b"), 0);
    ASSERT_NE(request_value(obj, "c"), nullptr);
    // Asking something other than an object for a member gives a null pointer too.
    EXPECT_EQ(request_value(json::array({1}), "a"), nullptr);
    EXPECT_EQ(request_value(json("text"), "a"), nullptr);
}

TEST(Values, TextMembersOnlyWhenText) {
    json obj = json::parse(R"({"k": "abc", "n": 5, "z": null, "e": ""})");
    EXPECT_EQ(text_value(obj, "k"), "abc");
    // A number is not turned into text here, unlike in text_or_json. The caller gets the same
    // empty string for a wrong type, null, a missing key and text that is empty.
    EXPECT_EQ(text_value(obj, "n"), "");
    EXPECT_EQ(text_value(obj, "z"), "");
    EXPECT_EQ(text_value(obj, "e"), "");
    EXPECT_EQ(text_value(obj, "missing"), "");
    EXPECT_EQ(text_value(json::array({"abc"}), "k"), "");
}

TEST(Values, IntLiteralsWithBaseAndUnderscores) {
    struct {
        const char *text;
        int base;
        // An underscore must stand between two digits or right after the prefix: "0x_f" is 15,
        // while "_1", "1_" and "1__0" fail. The 0x prefix is optional in base 16, but needs a
        // digit after it.
        bool ok;
        long long value;
        // Set when the literal is well formed but too large, so ok is true as well. Hex
        // 1000000000000000f is 2^64 + 15, which 64-bit wrapping would turn into 15.
        bool overflow;
    } cases[] = {
        {"42", 10, true, 42, false},         {" -1_000 ", 10, true, -1000, false}, {"1__0", 10, false, 0, false},
        {"_1", 10, false, 0, false},         {"1_", 10, false, 0, false},          {"ff", 16, true, 255, false},
        {"0xFF", 16, true, 255, false},      {"0x_f", 16, true, 15, false},        {"0x", 16, false, 0, false},
        {"ff", 10, false, 0, false},         {"", 10, false, 0, false},            {"+", 10, false, 0, false},
        {"99999999999999999999999", 10, true, 0, true},
        // Just past the range, where a wrapping reader would see a small number.
        {"1000000000000000f", 16, true, 0, true},    {"10000000000000000", 16, true, 0, true},
        {"9223372036854775808", 10, true, 0, true},  {"9223372036854775807", 10, true, LLONG_MAX, false},
        {"7fffffffffffffff", 16, true, LLONG_MAX, false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.text);
        long long v = 0;
        bool overflow = false;
        EXPECT_EQ(parse_int_literal(c.text, c.base, v, overflow), c.ok);
        // The flag is compared only for literals that parse, and the value only when it fits, so
        // the zeros in the other rows promise nothing.
        if (c.ok) { EXPECT_EQ(overflow, c.overflow); }
        if (c.ok && !c.overflow) { EXPECT_EQ(v, c.value); }
    }
}
