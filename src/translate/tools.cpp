/*
 * Decides which tools a chat request offers, whether they fit the query, and how the model must
 * word a call. match_tool_choice narrows the list and picks the matching instruction;
 * poll_tool_relevance then asks the model a yes-or-no question through env.poll. The caller puts
 * the list and instruction into the prompt and attaches tool_call_grammar to the generation. The
 * instruction's example and the grammar both describe an array of calls, so a change to one has to
 * be carried to the other.
 */
#include "translate/tools.h"

#include "common/utf8.h"
#include "translate/chat.h"

std::string prompt_json(const json &v) { return json_dumps(v, 0); }

// The result is an array holding one object, because the grammar's root accepts nothing but an
// array.
static json call_example(const std::string &name) {
    return json::array({json{
        {"id", "insert an id for the response"},
        {"type", "function"},
        {"function", json{{"name", name},
                          {"arguments", json{{"first property key", "first property value"},
                                             {"second property key", "second property value"}}}}},
    }});
}

std::string tool_instruction(const std::string &function_name) {
    if (function_name.empty())
        return "\nUse this style of JSON object formatting to give your answer if you think the user is asking you "
               "to perform an action: " +
               prompt_json(call_example("insert the name of the function you want to call"));
    return "\nThe user is asking you to use the style of this JSON object formatting to complete the parameters "
           "for the specific function named " +
           function_name + " in the following format: " + prompt_json(call_example(function_name));
}

// The function name tool_choice asks for, or "" when it names none.
static std::string wanted_name(const json &tool_choice) {
    // Keywords such as "auto" are returned as names too. That is harmless unless a tool bears the
    // same name, since match_tool_choice leaves the list whole when nothing matches.
    if (tool_choice.is_string()) return tool_choice.get<std::string>();
    if (!tool_choice.is_object()) return "";
    auto fn = tool_choice.find("function");
    if (fn == tool_choice.end() || !fn->is_object()) return "";
    auto name = fn->find("name");
    return name != fn->end() && name->is_string() ? name->get<std::string>() : "";
}

ToolOffer match_tool_choice(const json &tools, const json &tool_choice) {
    ToolOffer offer;
    offer.tools = tools.is_array() ? tools : json::array();
    offer.instruction = tool_instruction();
    std::string name = wanted_name(tool_choice);
    if (name.empty()) return offer;
    for (const auto &tool : offer.tools) {
        // The object checks guard value(), which throws on any other JSON type; malformed entries
        // are passed over without an error.
        if (!tool.is_object() || tool.value("type", json()) != "function") continue;
        auto fn = tool.find("function");
        if (fn == tool.end() || !fn->is_object() || fn->value("name", json()) != name) continue;
        // This replaces the list being iterated, after copying the entry out of it. The loop must
        // end right away, as tool and the iterators no longer refer to anything valid. The first
        // of several tools with the same name wins.
        offer.tools = json::array({tool});
        offer.instruction = tool_instruction(name);
        break;
    }
    return offer;
}

// The question goes to the model as a separate generation, with the assistant tag left open for
// the answer. Four tokens are enough for one word, and top_k 1 leaves just the likeliest token at
// each step.
bool poll_tool_relevance(const std::string &prompt_so_far, const std::string &tools_json, const json &adapter,
                         const TranslateEnv &env) {
    std::string question = adapter_tag(adapter, "custom_tools_prompt",
                                       "Can the user query be answered by a listed tool? (One word response: yes or no):");
    std::string assistant_start = adapter_tag(adapter, "assistant_start", "\n### Response:\n");
    json poll = {
        {"prompt", prompt_so_far + "\n\nTool List:\n" + tools_json + "\n\n" + question + assistant_start},
        {"max_length", 4},
        {"temperature", 0.1},
        {"top_k", 1},
        {"rep_pen", 1},
        {"ban_eos_token", false},
    };
    // Without a poll function, or with a result lacking a text, the answer counts as empty and the
    // tools as not relevant.
    json result = env.poll ? env.poll(poll) : json();
    std::string text;
    if (result.is_object() && result.contains("text") && result["text"].is_string()) text = result["text"];
    // A substring test in lower case: " Yes." passes and "No" does not, but any word containing
    // "yes" passes as well.
    bool relevant = str_lower(text).find("yes") != std::string::npos;
    if (!env.quiet && env.print)
        env.print("\nRelevant tool is listed: " + text + " (" + (relevant ? "True" : "False") + ")");
    return relevant;
}

// Limits the answer to a JSON array, which may be empty and must open with a bracket and a
// newline. Only the syntax is enforced: tool names and argument keys depend on the instruction in
// the prompt. The ws rule permits one space, or one newline with up to 20 blanks, so the model
// cannot run on in whitespace; digit runs before the decimal point are capped at 16.
const char *const tool_call_grammar = R"gbnf(root ::= arr
value ::= object | array | string | number | ("true" | "false" | "null") ws

arr ::=
  "[\n" ws (
            value
    (",\n" ws value)*
  )? "]"

object ::=
  "{" ws (
            string ":" ws value
    ("," ws string ":" ws value)*
  )? "}" ws

array ::=
  "[" ws (
            value
    ("," ws value)*
  )? "]" ws

string ::=
  "\"" (
    [^"\\\x7F\x00-\x1F] |
    "\\" (["\\bfnrt] | "u" [0-9a-fA-F]{4})
  )* "\"" ws

number ::= ("-"? ([0-9] | [1-9] [0-9]{0,15})) ("." [0-9]+)? ([eE] [-+]? [1-9] [0-9]{0,15})? ws

ws ::= | " " | "\n" [ \t]{0,20}
)gbnf";
