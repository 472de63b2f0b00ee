// The tool-call grammar must load in llama.cpp's grammar parser and hold the
// model to a JSON array of calls.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "llama-grammar.h"
#include "translate/tools.h"

namespace {

struct GrammarFree {
    void operator()(llama_grammar *g) const { llama_grammar_free_impl(g); }
};
using Grammar = std::unique_ptr<llama_grammar, GrammarFree>;

Grammar load_tool_grammar() {
    return Grammar(llama_grammar_init_impl(nullptr, tool_call_grammar, "root", false, nullptr, 0, nullptr, 0));
}

// True when the grammar accepts the whole text (and may end there).
bool matches(const std::string &text) {
    Grammar g = load_tool_grammar();
    if (!g) return false;
    try {
        llama_grammar_accept_str(*g, text);
    } catch (const std::exception &) {
        return false;
    }
    for (const auto &stack : llama_grammar_get_stacks(g.get()))
        if (stack.empty()) return true;
    return false;
}

TEST(ToolGrammar, ParsesWithAllRules) {
    llama_grammar_parser parser;
    ASSERT_TRUE(parser.parse(tool_call_grammar));
    for (const char *rule : {"root", "arr", "value", "object", "array", "string", "number", "ws"})
        EXPECT_TRUE(parser.symbol_ids.count(rule)) << rule;
    EXPECT_TRUE(load_tool_grammar() != nullptr);
}

TEST(ToolGrammar, AcceptsToolCallArrays) {
    const char *good[] = {
        "[\n{\"id\": \"call_1\", \"type\": \"function\", \"function\": {\"name\": \"get_weather\", "
        "\"arguments\": {\"city\": \"Z\\u00fcrich\", \"days\": 3, \"metric\": true, \"note\": null}}}]",
        "[\n{\n\"id\": \"a\",\n\"type\": \"function\",\n\"function\": {\n\"name\": \"f\",\n\"arguments\": {}\n}\n}\n]",
        "[\n{\"a\": 1},\n {\"b\": [1.5e3, -0, \"x\\\"y\"]}]",
        "[\n]",
    };
    for (const char *text : good) EXPECT_TRUE(matches(text)) << text;
}

TEST(ToolGrammar, RejectsOtherShapes) {
    const char *bad[] = {
        "{\"id\": \"call_1\"}",          // not an array
        "[{\"a\": 1}]",                  // no line break after the opening bracket
        "[\n{\"a\": 1}] ",               // white space after the closing bracket
        "[\n{\"a\": 01}]",               // leading zero
        "[\n{\"a\": \"tab\there\"}]",    // raw control character in a string
        "[\n{a: 1}]",                    // unquoted key
        "[\n{\"a\": 1},\n  {\"b\": 2}]", // two spaces are not white space here
        "[\n{\"a\": 1}",                 // unfinished
    };
    for (const char *text : bad) EXPECT_FALSE(matches(text)) << text;
}

} // namespace
