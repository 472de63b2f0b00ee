// The lenient object-literal reader shared by inline adapters and preloaded stories.
#include <gtest/gtest.h>

#include "common/objliteral.h"

namespace {

// Each literal must give the same value as the strict JSON beside it. The rows fix the lenient
// points: '\x41' becomes A, an unknown escape such as '\q' keeps its backslash, +3 is 3, True,
// False and None match the JSON words, a comma before a closing bracket is ignored and the later
// of two equal keys wins.
TEST(ObjectLiteral, ReadsJsonAndSingleQuotedLiterals) {
    struct {
        const char *text;
        const char *json_equivalent;
    } rows[] = {
        {R"({'user_start': '<u>', "assistant_start": '<a>'})", R"({"user_start": "<u>", "assistant_start": "<a>"})"},
        {R"({'a': 'it\'s "quoted"', 'b': "it's"})", R"({"a": "it's \"quoted\"", "b": "it's"})"},
        {R"({'nl': '\n\t\\', 'u': '\u00e9\ud83d\ude00', 'x': '\x41', 'keep': '\q'})",
         R"({"nl": "\n\t\\", "u": "\u00e9\ud83d\ude00", "x": "A", "keep": "\\q"})"},
        {R"( { 'list': [1, -2.5, +3, 1e3, True, False, None, true, null,], 'o': {}, } )",
         R"({"list": [1, -2.5, 3, 1000.0, true, false, null, true, null], "o": {}})"},
        {R"({'k': 1, 'k': 2})", R"({"k": 2})"},
        {"[\"\xc3\xa9\", '\xe6\x9d\xb1']", R"(["\u00e9", "\u6771"])"},
        {R"('just text')", R"("just text")"},
    };
    for (auto &r : rows) {
        json out;
        std::string error;
        ASSERT_TRUE(parse_object_literal(r.text, out, error)) << r.text << ": " << error;
        EXPECT_EQ(out, json::parse(r.json_equivalent)) << r.text;
    }
}

// The keys are in neither alphabetical nor reverse order, so a container that sorts them would
// show up in the dumped text.
TEST(ObjectLiteral, KeepsKeyOrder) {
    json out;
    std::string error;
    ASSERT_TRUE(parse_object_literal("{'z': 1, 'a': 2, 'm': 3}", out, error));
    EXPECT_EQ(json_dumps(out), R"({"z": 1, "a": 2, "m": 3})");
}

TEST(ObjectLiteral, RefusesMalformedTextWithAPosition) {
    const char *bad[] = {
        "ChatMl",                // a bare word
        "",                      // nothing
        "{'a': 1",               // unclosed object
        "{'a' 1}",               // missing colon
        "{a: 1}",                // unquoted key
        "{1: 'a'}",              // non-text key
        "['a' 'b']",             // missing comma
        "{'a': 'unterminated}",  // open string
        "{'a': 'line\nbreak'}",  // raw line break in a string
        "{'a': 01}",             // leading zero
        "{'a': 1} {'b': 2}",     // trailing text
        "{'a': '\\x4'}",         // short escape
        "[,]",                   // lone comma
    };
    for (const char *text : bad) {
        // A marker value: a failed read has to leave out as it was, so a caller keeps what it had
        // before.
        json out = "untouched";
        std::string error;
        EXPECT_FALSE(parse_object_literal(text, out, error)) << text;
        EXPECT_EQ(out, "untouched") << text;
        // Even empty text has to be reported with a line.
        EXPECT_NE(error.find("line "), std::string::npos) << text << ": " << error;
    }
}

// The depth limit lies somewhere between 200 levels, which must still be read, and 100000, which
// must come back as an error instead of exhausting the stack.
TEST(ObjectLiteral, DeepNestingIsRefusedNotACrash) {
    std::string deep(100000, '[');
    json out;
    std::string error;
    EXPECT_FALSE(parse_object_literal(deep, out, error));
    EXPECT_NE(error.find("too deep"), std::string::npos) << error;
    std::string fine = std::string(200, '[') + std::string(200, ']');
    EXPECT_TRUE(parse_object_literal(fine, out, error)) << error;
}

} // namespace
