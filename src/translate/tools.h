// Tool-call prompting for the chat dialects: the tool list and instruction
// written into the prompt, the named-tool match, the relevance poll and the
// grammar that holds the answer to a JSON array of calls.
#pragma once

#include <string>

#include "common/json.h"
#include "translate/dialects.h"

// JSON as it is written into prompts: a line break after every opening bracket
// and separating comma and before every closing one, no indentation, ": "
// after keys, non-ASCII as \u escapes.
std::string prompt_json(const json &v);

// The instruction that follows the tool list; names the function when one was chosen.
std::string tool_instruction(const std::string &function_name = "");

// The tools offered for this request and the instruction that goes with them.
struct ToolOffer {
    json tools = json::array();
    std::string instruction;
};

// Narrows the list to the tool named by tool_choice (a name, or an object with
// "function": {"name"}) when one matches; otherwise the whole list and the
// general instruction.
ToolOffer match_tool_choice(const json &tools, const json &tool_choice);

// Asks the model whether a listed tool answers the request. prompt_so_far ends
// with the last user message's content. Prints the verdict unless quiet.
bool poll_tool_relevance(const std::string &prompt_so_far, const std::string &tools_json, const json &adapter,
                         const TranslateEnv &env);

// GBNF grammar (root rule "root") for an array of tool calls.
extern const char *const tool_call_grammar;
