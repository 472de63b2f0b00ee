// Shaping of generation answers and the stop-sequence tests of the stream.
#include <gtest/gtest.h>

#include "engine/loaded_models.h"
#include "server/answer_helpers.h"
#include "server/generation.h"
#include "server/server_state.h"
#include "server/streaming.h"

namespace {

// Objects separated by commas come back wrapped in an array, while the first JSON found inside
// prose comes back as it is. A brace group that does not parse is skipped in favour of a later
// piece, and text without complete JSON gives an empty array.
TEST(Answers, ExtractJsonFromString) {
    struct Case {
        std::string in, want;
    };
    std::vector<Case> cases = {
        {"[{\"a\": 1}]", "[{\"a\": 1}]"},
        {"{\"a\": 1}, {\"b\": 2}", "[{\"a\": 1}, {\"b\": 2}]"},
        {"Sure! {\"name\": \"f\"} and [1]", "{\"name\": \"f\"}"},
        {"text {broken} then [1,\n2]", "[1, 2]"},
        {"no json here", "[]"},
        {"{ unclosed", "[]"},
        {"", "[]"},
    };
    // Comparing the dumped text fixes the type and the order, but not the input's white space:
    // "[1,\n2]" comes out as "[1, 2]".
    for (auto &c : cases) EXPECT_EQ(json_dumps(extract_json_from_string(c.in)), c.want) << c.in;
}

// The items hold plain pointers to the local arrays, so those must stay alive until the record has
// been parsed.
TEST(Answers, ParseLastLogprobs) {
    // The first text appears twice with different values, and the null entries lie beyond the
    // option_count of 3, so they must not be read.
    const char *alts1[5] = {"H\xc3\xa9", "A", "H\xc3\xa9", nullptr, nullptr};
    float lps1[5] = {-0.5f, -1.25f, -3.0f, 0, 0};
    logprob_item items[2] = {};
    items[0].option_count = 3;
    items[0].selected_token = "H\xc3\xa9";
    items[0].selected_logprob = -0.5f;
    for (int i = 0; i < 5; i++) items[0].tokens[i] = alts1[i];
    items[0].logprobs = lps1;
    items[1].option_count = 9; // more than the five slots: only five are read
    // The byte ff is never valid in UTF-8; it is dropped, and the token is expected as "l".
    items[1].selected_token = "l\xff";
    items[1].selected_logprob = 0.1f;
    const char *alts2[5] = {"a", "b", "c", "d", "e"};
    float lps2[5] = {-1, -2, -3, -4, -5};
    for (int i = 0; i < 5; i++) items[1].tokens[i] = alts2[i];
    items[1].logprobs = lps2;
    last_logprobs_outputs rec{2, items};
    json out = parse_last_logprobs(rec);
    std::vector<std::string> keys;
    for (auto it = out.begin(); it != out.end(); ++it) keys.push_back(it.key());
    // The key order is part of the check, so the json type has to keep the order of insertion.
    EXPECT_EQ(keys, (std::vector<std::string>{"content", "tokens", "token_logprobs", "top_logprobs", "text_offset"}));
    EXPECT_EQ(json_dumps(out["tokens"]), "[\"H\\u00e9\", \"l\"]");
    // The first token has 3 bytes but 2 characters, so the second starts at 2.
    EXPECT_EQ(json_dumps(out["text_offset"]), "[0, 2]"); // characters, not bytes
    // The float is widened without rounding, so the expected value is double(0.1f) and not 0.1.
    EXPECT_EQ(out["token_logprobs"][1].get<double>(), double(0.1f));
    EXPECT_EQ(json_dumps(out["top_logprobs"][0]), "{\"H\\u00e9\": -3.0, \"A\": -1.25}"); // repeated text keeps the last
    EXPECT_EQ(out["top_logprobs"][1].size(), 5u);
    EXPECT_EQ(json_dumps(out["content"][0]["bytes"]), "[72, 195, 169]");
    EXPECT_EQ(json_dumps(out["content"][0]["top_logprobs"][1]), "{\"logprob\": -1.25, \"token\": \"A\", \"bytes\": [65]}");
    EXPECT_EQ(json_dumps(parse_last_logprobs(last_logprobs_outputs{0, nullptr})),
              "{\"content\": [], \"tokens\": [], \"token_logprobs\": [], \"top_logprobs\": [], \"text_offset\": []}");
}

// The text is cut after its last sentence end and trimmed. A closing quote, an ellipsis character
// and a line break count as ends, but a full stop at the very start does not. Without an end, the
// whole text stays.
TEST(Answers, EndTrimToSentence) {
    EXPECT_EQ(end_trim_to_sentence("  A cat sits. And then it"), "A cat sits.");
    EXPECT_EQ(end_trim_to_sentence(".only the first "), ".only the first");
    EXPECT_EQ(end_trim_to_sentence("He said \"hi\" and"), "He said \"hi\"");
    EXPECT_EQ(end_trim_to_sentence("wait\xe2\x80\xa6 more"), "wait\xe2\x80\xa6");
    EXPECT_EQ(end_trim_to_sentence(" line one\nline two "), "line one");
    EXPECT_EQ(end_trim_to_sentence("no end at all"), "no end at all");
}

// The limit applies to each string at any depth. Four two-byte characters with limit 3 become
// three characters, six bytes, plus the dots, which come on top of the limit. Numbers, null and
// shorter strings stay as they are.
TEST(Answers, TruncateLongJsonCountsCharacters) {
    json in = {{"a", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"}, {"b", json::array({"12345", 7, nullptr})}, {"c", {{"d", "xy"}}}};
    EXPECT_EQ(json_dumps(truncate_long_json(in, 3)),
              "{\"a\": \"\\u00e9\\u00e9\\u00e9...\", \"b\": [\"123...\", 7, null], \"c\": {\"d\": \"xy\"}}");
}

// Whole seconds are written without a fraction, others with six digits. The value .25 is exact in
// binary, so rounding can't disturb the result.
TEST(Answers, CreatedAtFormat) {
    EXPECT_EQ(format_created_at(1797335708.0), "2026-12-15T11:55:08+00:00");
    EXPECT_EQ(format_created_at(1797335708.25), "2026-12-15T11:55:08.250000+00:00");
}

// Builds a generation result with fixed token counts. In the tests below stop reason 1 becomes
// "stop", while 2 and -1 become "length".
json result(const std::string &text, int stopreason) {
    return {{"text", text}, {"status", 1}, {"stopreason", stopreason}, {"prompt_tokens", 4}, {"completion_tokens", 2}};
}

TEST(Answers, DialectShapes) {
    // This global supplies the model name in the Ollama reply; it is set back at the end so that
    // later tests don't see it.
    friendlymodelname = "ombrel/test";
    json gp = json::object();
    EXPECT_EQ(json_dumps(shape_text_response(Dialect::legacy, gp, result("hi", 1), nullptr)), "{\"data\": {\"seqs\": [\"hi\"]}}");
    EXPECT_EQ(json_dumps(shape_text_response(Dialect::native, gp, result("hi", 1), nullptr)),
              "{\"results\": [{\"text\": \"hi\", \"finish_reason\": \"stop\", \"logprobs\": null, \"prompt_tokens\": 4, "
              "\"completion_tokens\": 2}]}");
    json oai = shape_text_response(Dialect::oai_text, gp, result("hi", 2), nullptr);
    EXPECT_EQ(oai["choices"][0]["finish_reason"], "length");
    EXPECT_EQ(json_dumps(oai["usage"]), "{\"prompt_tokens\": 4, \"completion_tokens\": 2, \"total_tokens\": 6}");
    // The caption is cut to whole sentences, so the unfinished "It ran" is dropped.
    EXPECT_EQ(json_dumps(shape_text_response(Dialect::interrogate, gp, result("A dog. It ran", 1), nullptr)), "{\"caption\": \"A dog.\"}");
    json ollama = shape_text_response(Dialect::ollama_chat, gp, result("hi", -1), nullptr);
    std::vector<std::string> keys;
    for (auto it = ollama.begin(); it != ollama.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"model", "created_at", "message", "done", "done_reason", "total_duration",
                                              "load_duration", "prompt_eval_count", "prompt_eval_duration",
                                              "eval_count", "eval_duration"}));
    EXPECT_EQ(ollama["done_reason"], "length");
    EXPECT_EQ(ollama["model"], "ombrel/test");
    friendlymodelname = "inactive";
}

TEST(Answers, ChatToolCalls) {
    // This flag makes the chat shape look for tool calls in the generated text.
    json tools = {{"using_openai_tools", true}};
    json found = shape_text_response(Dialect::oai_chat, tools, result("[{\"type\": \"function\", \"function\": {\"name\": \"f\", \"arguments\": {\"x\": 1}}}]", 1),
        nullptr);
    auto &choice = found["choices"][0];
    EXPECT_TRUE(choice["message"]["content"].is_null());
    EXPECT_EQ(choice["finish_reason"], "tool_calls");
    // Arguments given as an object are sent as a string of JSON. Arguments that are already a
    // string, as in the single call below, pass unchanged instead of being quoted twice.
    EXPECT_EQ(choice["message"]["tool_calls"][0]["function"]["arguments"], "{\"x\": 1}");
    // The finish reason is also stored in shared state, which has to agree with the reply.
    EXPECT_EQ(currfinishreason.get(), std::optional<std::string>("tool_calls"));

    json none = shape_text_response(Dialect::oai_chat, tools, result("just words", 1), nullptr);
    EXPECT_EQ(none["choices"][0]["message"]["content"], "just words");
    EXPECT_EQ(none["choices"][0]["message"]["tool_calls"], json::array());
    EXPECT_EQ(none["choices"][0]["finish_reason"], "stop");

    // A single object counts as one call; values that are not objects are no calls.
    json single = shape_text_response(Dialect::oai_chat, tools, result("{\"function\": {\"name\": \"g\", \"arguments\": \"{}\"}}", 2),
                                      nullptr);
    EXPECT_EQ(single["choices"][0]["message"]["tool_calls"].size(), 1u);
    EXPECT_EQ(single["choices"][0]["message"]["tool_calls"][0]["function"]["arguments"], "{}");
    json numbers = shape_text_response(Dialect::oai_chat, tools, result("[1, 2]", 2), nullptr);
    // The text is a valid JSON array, but none of its elements is an object, so it stays the
    // content and the stop reason 2 still shows as "length".
    EXPECT_EQ(numbers["choices"][0]["message"]["content"], "[1, 2]");
    EXPECT_EQ(numbers["choices"][0]["finish_reason"], "length");

    // Without tools the text is the content even when it looks like JSON.
    json plain = shape_text_response(Dialect::oai_chat, json::object(), result("[{\"a\": 1}]", 1), nullptr);
    EXPECT_EQ(plain["choices"][0]["message"]["content"], "[{\"a\": 1}]");
}

// An overlap means that the end of the text could be the start of a stop sequence: the final # of
// "abc#" may grow into "###", so the stream can't treat it as plain text yet.
TEST(StopSequences, OverlapAndContainment) {
    EXPECT_TRUE(string_has_overlap("abc#", "###", 10));
    EXPECT_TRUE(string_has_overlap("x\xc3\xa9", "\xc3\xa9nd", 10));
    EXPECT_FALSE(string_has_overlap("abc", "xyz", 10));
    // The shared part, A to K, has 11 characters, one more than the limit of 10.
    EXPECT_FALSE(string_has_overlap("0123456789ABCDEFGHIJK", "ABCDEFGHIJKLMN", 10)); // overlap longer than the limit
    std::vector<std::string> stops = {"###", "   "};
    EXPECT_FALSE(string_contains_or_overlaps_sequence_substring("", stops));
    EXPECT_TRUE(string_contains_or_overlaps_sequence_substring("#", stops));
    EXPECT_TRUE(string_contains_or_overlaps_sequence_substring("a ###", stops));
    EXPECT_TRUE(string_contains_or_overlaps_sequence_substring("  ", stops)); // white space only
    EXPECT_FALSE(string_contains_or_overlaps_sequence_substring("hello", stops));
    // Every sequence here is empty or white space, so the list counts as having none, even though
    // the text equals one of them. The list above also has "###", and there blank text gives true.
    EXPECT_FALSE(string_contains_or_overlaps_sequence_substring("  ", {"", "  "})); // no non-empty sequence
}

} // namespace
