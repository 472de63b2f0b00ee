// Tool-call prompting: the prompt layout of JSON, the instructions, the named
// tool match and the relevance poll through a scripted engine.
#include <gtest/gtest.h>

#include "translate/dialects.h"
#include "translate/tools.h"
#include "translate_support.h"

using trtest::Script;
using trtest::unordered;

namespace {

TEST(ToolPrompt, JsonLayoutByteForByte) {
    json tools = json::parse(R"([{"type": "function", "function": {"name": "météo",
        "description": "Wetter für 東京 🌧", "parameters": {"type": "object", "properties": {
        "city": {"type": "string", "enum": ["Zürich", "a\"b\\c\n\u0001"]}, "days": {"type": "integer", "maximum": 7,
        "weight": 0.5}}, "required": [], "extra": {}}}}])");
    const char *expected = "[\n{\n\"type\": \"function\",\n\"function\": {\n\"name\": \"m\\u00e9t\\u00e9o\",\n"
                           "\"description\": \"Wetter f\\u00fcr \\u6771\\u4eac \\ud83c\\udf27\",\n"
                           "\"parameters\": {\n\"type\": \"object\",\n\"properties\": {\n\"city\": {\n"
                           "\"type\": \"string\",\n\"enum\": [\n\"Z\\u00fcrich\",\n\"a\\\"b\\\\c\\n\\u0001\"\n]\n},\n"
                           "\"days\": {\n\"type\": \"integer\",\n\"maximum\": 7,\n\"weight\": 0.5\n}\n},\n"
                           "\"required\": [],\n\"extra\": {}\n}\n}\n}\n]";
    EXPECT_EQ(prompt_json(tools), expected);
}

// Begins with the quote that closes the function name, so the expected texts must stop right after
// the name and let this follow.
const std::string example_tail = R"(",
"arguments": {
"first property key": "first property value",
"second property key": "second property value"
}
}
}
])";

// The two texts differ in their opening sentence and in the name slot. Without an argument the
// slot holds a placeholder phrase, with one it holds the given name.
TEST(ToolPrompt, InstructionTexts) {
    EXPECT_EQ(tool_instruction(),
              "\nUse this style of JSON object formatting to give your answer if you think the user is asking you to "
              "perform an action: [\n{\n\"id\": \"insert an id for the response\",\n\"type\": \"function\",\n"
              "\"function\": {\n\"name\": \"insert the name of the function you want to call" +
                  example_tail);
    EXPECT_EQ(tool_instruction("get_weather"),
              "\nThe user is asking you to use the style of this JSON object formatting to complete the parameters "
              "for the specific function named get_weather in the following format: [\n{\n\"id\": \"insert an id "
              "for the response\",\n\"type\": \"function\",\n\"function\": {\n\"name\": \"get_weather" +
                  example_tail);
}

// The first two entries share the name lookup but only the second is of type function, so a match
// by name alone would pick index 0 instead of 1.
const json two_tools = json::parse(R"([
    {"type": "retrieval", "function": {"name": "lookup"}},
    {"type": "function", "function": {"name": "lookup", "parameters": {}}},
    {"type": "function", "function": {"name": "get_time"}}])");

// A choice takes effect only if it names a listed function, as text or as an object. The other
// rows, even one of a wrong type such as 42, fall back to the general instruction without an
// error.
TEST(ToolPrompt, NamedToolMatching) {
    struct {
        const char *tool_choice;
        int kept_index; // -1: whole list with the general instruction
        const char *named;
    } rows[] = {
        {R"("lookup")", 1, "lookup"},                                    // skips the non-function entry
        {R"({"type": "function", "function": {"name": "get_time"}})", 2, "get_time"},
        {R"("auto")", -1, ""},
        {R"("required")", -1, ""},
        {R"("missing")", -1, ""},
        {R"("")", -1, ""},
        {R"({"type": "function"})", -1, ""},                             // object without "function"
        {R"({"function": "lookup"})", -1, ""},
        {R"(42)", -1, ""},
    };
    for (auto &r : rows) {
        ToolOffer offer = match_tool_choice(two_tools, json::parse(r.tool_choice));
        if (r.kept_index < 0) {
            // The fallback hands back the list untouched, with the retrieval entry still in it.
            EXPECT_EQ(offer.tools, two_tools) << r.tool_choice;
            EXPECT_EQ(offer.instruction, tool_instruction()) << r.tool_choice;
        } else {
            // The match stays wrapped in a list of one, so the prompt shows an array in both
            // cases.
            EXPECT_EQ(offer.tools, json::array({two_tools[r.kept_index]})) << r.tool_choice;
            EXPECT_EQ(offer.instruction, tool_instruction(r.named)) << r.tool_choice;
        }
    }
}

const char *weather_tool = R"({"type": "function", "function": {"name": "get_weather", "parameters": {}}})";
// The prompt layout of a list holding just weather_tool; the two must be changed together.
const char *weather_json = "[\n{\n\"type\": \"function\",\n\"function\": {\n\"name\": \"get_weather\",\n"
                           "\"parameters\": {}\n}\n}\n]";

// Builds a system message, a message from last_role and one tool. tool_choice_member is raw JSON
// text that has to bring its own leading comma. Empty text leaves the field out, which is not the
// same as null.
json chat_with_tools(const std::string &tool_choice_member, const char *last_role = "user") {
    std::string body = std::string(R"({"messages": [{"role": "system", "content": "S"},
        {"role": ")") + last_role + R"(", "content": "Weather in Paris?"}], "tools": [)" + weather_tool + "]" +
                       tool_choice_member + "}";
    return json::parse(body);
}

// Tools are ignored if the choice is none or null, or if the last message is not the user's, which
// even "required" does not override. An absent tool_choice is different and leads to a poll.
TEST(ToolPrompt, NoToolPromptingCases) {
    struct {
        const char *name;
        std::string tool_choice_member;
        const char *last_role;
    } rows[] = {
        {"choice none", R"(, "tool_choice": "none")", "user"},
        {"choice null", R"(, "tool_choice": null)", "user"},
        {"last message from the assistant", "", "assistant"},
        {"last message from a tool", R"(, "tool_choice": "required")", "tool"},
    };
    for (auto &r : rows) {
        Script script;
        json body = chat_with_tools(r.tool_choice_member, r.last_role);
        transform_genparams(body, Dialect::oai_chat, script.env());
        EXPECT_TRUE(script.polls.empty()) << r.name;
        EXPECT_FALSE(body.contains("using_openai_tools")) << r.name;
        EXPECT_FALSE(body.contains("grammar")) << r.name;
        EXPECT_EQ(body["prompt"].get<std::string>().find("get_weather"), std::string::npos) << r.name;
    }
}

TEST(ToolPrompt, NamedChoiceListsOnlyThatToolWithoutPoll) {
    Script script;
    json body = chat_with_tools(R"(, "tool_choice": {"type": "function", "function": {"name": "get_weather"}})");
    // Without a second tool the prompt could not show that the list is narrowed to the named one.
    body["tools"].push_back(json::parse(R"({"type": "function", "function": {"name": "other"}})"));
    body["temperature"] = 0.9;
    transform_genparams(body, Dialect::oai_chat, script.env());
    EXPECT_TRUE(script.polls.empty());
    // The tool list and the instruction follow the last user text directly, ahead of the assistant
    // tag.
    EXPECT_EQ(body["prompt"], std::string("\n### Instruction:\nS\n### Instruction:\nWeather in Paris?") + weather_json +
                                  tool_instruction("get_weather") + "\n### Response:\n");
    EXPECT_EQ(body["using_openai_tools"], true);
    // With tools in use the client's 0.9 gives way to 0.1.
    EXPECT_EQ(body["temperature"], 0.1);
    EXPECT_EQ(body["grammar"], tool_call_grammar);
}

TEST(ToolPrompt, AutoChoicePollsWithExactlyTheGivenFields) {
    json adapter = json::parse(R"({"user_start": "<u>", "user_end": "</u>", "assistant_start": "<a>",
                                   "custom_tools_prompt": "Tool? "})");
    // Leaving tool_choice out and giving "auto" must behave alike.
    for (std::string member : {std::string(), std::string(R"(, "tool_choice": "auto")")}) {
        Script script;
        script.poll_answer = " YES, it can";
        json body = chat_with_tools(member);
        transform_genparams(body, Dialect::ollama_chat, script.env(adapter));
        ASSERT_EQ(script.polls.size(), 1u);
        // The poll prompt leaves out the user end tag before <a>, although the final prompt has
        // it. The adapter sets no system tag, so the built-in one stands before S. The whole
        // object is compared, so an extra sampling field would fail too.
        json expected_poll = {
            {"prompt", std::string("\n### Instruction:\nS<u>Weather in Paris?\n\nTool List:\n") + weather_json +
                           "\n\nTool? <a>"},
            {"max_length", 4}, {"temperature", 0.1}, {"top_k", 1}, {"rep_pen", 1}, {"ban_eos_token", false}};
        EXPECT_EQ(unordered(script.polls[0]), unordered(expected_poll));
        EXPECT_EQ(body["prompt"], std::string("\n### Instruction:\nS<u>Weather in Paris?") + weather_json +
                                      tool_instruction() + "</u><a>");
        EXPECT_EQ(body["using_openai_tools"], true);
        EXPECT_EQ(body["grammar"], tool_call_grammar);
        ASSERT_EQ(script.lines.size(), 1u);
        // The answer is logged untrimmed, hence the two spaces. It counts as a yes despite the
        // capitals, the leading space and the words after it.
        EXPECT_EQ(script.lines[0], "\nRelevant tool is listed:  YES, it can (True)");
    }
}

// An answer without an unbroken yes leaves the prompt as it would be with no tools offered, and
// the client's temperature of 0.7 survives.
TEST(ToolPrompt, PollAnswerWithoutYesDropsTools) {
    for (const char *answer : {"No", "", "nope", "y e s"}) {
        Script script;
        script.poll_answer = answer;
        json body = chat_with_tools("");
        body["temperature"] = 0.7;
        transform_genparams(body, Dialect::oai_chat, script.env());
        EXPECT_EQ(script.polls.size(), 1u);
        EXPECT_FALSE(body.contains("using_openai_tools")) << answer;
        EXPECT_FALSE(body.contains("grammar")) << answer;
        EXPECT_EQ(body["temperature"], 0.7) << answer;
        EXPECT_EQ(body["prompt"], "\n### Instruction:\nS\n### Instruction:\nWeather in Paris?\n### Response:\n");
        ASSERT_EQ(script.lines.size(), 1u);
        EXPECT_EQ(script.lines[0], std::string("\nRelevant tool is listed: ") + answer + " (False)");
    }
}

// quiet silences the report and nothing else: the poll is still made and its yes still turns the
// tools on.
TEST(ToolPrompt, QuietHidesThePollLine) {
    Script script;
    script.poll_answer = "yes";
    TranslateEnv env = script.env();
    env.quiet = true;
    json body = chat_with_tools("");
    transform_genparams(body, Dialect::oai_chat, env);
    EXPECT_EQ(script.polls.size(), 1u);
    EXPECT_TRUE(script.lines.empty());
    EXPECT_EQ(body["using_openai_tools"], true);
}

} // namespace
