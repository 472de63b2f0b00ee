/*
 * Flattens a message list into a single prompt string and writes it, with its media, stop strings
 * and tool settings, back into the same request object. assemble_chat resolves the instruct tags
 * and the tool offer, then walks the messages once, wrapping each in the tags of its role while
 * append_content adds text to the prompt and media to one shared list. Tools come in only at a
 * closing user message, where poll_tool_relevance may run a short generation on the prompt built
 * so far. Stop strings already in the request are kept, so dialect options must be applied before
 * this step.
 */
#include "translate/chat.h"

#include <algorithm>
#include <cctype>

#include "common/utf8.h"
#include "engine/records.h"
#include "translate/tools.h"

// An empty text counts as given, so an adapter can switch a tag off by setting it to "".
std::string adapter_tag(const json &adapter, const char *key, const char *def) {
    if (adapter.is_object()) {
        auto it = adapter.find(key);
        if (it != adapter.end() && it->is_string()) return it->get<std::string>();
    }
    return def;
}

namespace {

struct Tags {
    std::string start, end;
};

struct ChatTags {
    Tags system, user, assistant, tools;
    // A role outside these four yields null, and assemble_chat then adds the content without tags
    // instead of refusing the message. The pointer refers to a member of this object and must not
    // outlive it.
    const Tags *for_role(const json &role) const {
        if (!role.is_string()) return nullptr;
        const std::string &r = role.get_ref<const std::string &>();
        if (r == "system") return &system;
        if (r == "user") return &user;
        if (r == "assistant") return &assistant;
        if (r == "tool") return &tools;
        return nullptr;
    }
};

// Appends a message's content: a text as it is; a list of parts walked in
// order (text parts appended, "data:image" URLs collected as base64 images,
// input_audio data collected beside them as audio media entries).
void append_content(std::string &prompt, json &images, const json &content) {
    if (content.is_string()) {
        prompt += content.get_ref<const std::string &>();
        return;
    }
    // Content that is neither a text nor a list, such as a number, adds nothing and raises no
    // error.
    if (!content.is_array()) return;
    for (const auto &part : content) {
        // This check must precede the lookup below: operator[] on a const object requires the key
        // to exist.
        if (!part.is_object() || !request_value(part, "type"))
            throw TranslateError("A message content part has no \"type\".", false, 400, "bad_input", "messages");
        const json &type = part["type"];
        if (type == "text") {
            const json *text = request_value(part, "text");
            if (text && text->is_string()) prompt += text->get_ref<const std::string &>();
        } else if (type == "image_url") {
            const json *image = request_value(part, "image_url");
            const json *url = image && image->is_object() ? request_value(*image, "url") : nullptr;
            // A part without a usable URL is skipped, whereas a part without a type ends the whole
            // request.
            if (!url || !url->is_string()) continue;
            const std::string &u = url->get_ref<const std::string &>();
            // The payload starts after the first comma: "data:image/png;base64,AAAA" is stored as
            // "AAAA".
            size_t comma = u.find(',');
            // Only inline data is taken; remote addresses are never fetched.
            if (u.rfind("data:image", 0) == 0 && comma != std::string::npos) images.push_back(u.substr(comma + 1));
        } else if (type == "input_audio") {
            // Inline data only: {"data": base64, "format": "wav" or "mp3"}. The
            // bytes decide how it is read; the format only names the entry.
            const json *audio = request_value(part, "input_audio");
            const json *data = audio && audio->is_object() ? request_value(*audio, "data") : nullptr;
            if (!data || !data->is_string() || data->get_ref<const std::string &>().empty()) continue;
            const json *format = request_value(*audio, "format");
            std::string kind = format && format->is_string() ? format->get<std::string>() : "";
            // The format becomes part of the entry's header, so only a short alphanumeric word is
            // kept. "wav" becomes "/wav"; "audio/wav" fails on its slash and is dropped, leaving
            // the entry without a subtype.
            if (kind.size() > 16 || !std::all_of(kind.begin(), kind.end(), [](unsigned char c) { return std::isalnum(c); }))
                kind.clear();
            if (!kind.empty()) kind = "/" + kind;
            images.push_back(OBX_AUDIO_MEDIA_PREFIX + kind + ";base64," + data->get<std::string>());
        }
    }
}

} // namespace

void assemble_chat(json &g, const json &adapter, const TranslateEnv &env) {
    ChatTags tags{
        {adapter_tag(adapter, "system_start", "\n### Instruction:\n"), adapter_tag(adapter, "system_end", "")},
        {adapter_tag(adapter, "user_start", "\n### Instruction:\n"), adapter_tag(adapter, "user_end", "")},
        {adapter_tag(adapter, "assistant_start", "\n### Response:\n"), adapter_tag(adapter, "assistant_end", "")},
        {adapter_tag(adapter, "tools_start", ""), adapter_tag(adapter, "tools_end", "")},
    };

    // Tools: an explicit null tool_choice offers none; an absent one is "auto".
    auto tc = g.find("tool_choice");
    bool choice_null = tc != g.end() && tc->is_null();
    json tool_choice = tc == g.end() ? json("auto") : *tc;
    const json *tools_in = request_value(g, "tools");
    ToolOffer offer;
    if (tools_in && tools_in->is_array() && !tools_in->empty() && !choice_null)
        offer = match_tool_choice(*tools_in, tool_choice);
    // A choice of "none" still passes through match_tool_choice and is discarded only here.
    bool offer_tools = !offer.tools.empty() && !choice_null && tool_choice != "none";

    json messages = json::array();
    if (const json *m = request_value(g, "messages")) {
        if (!m->is_array())
            throw TranslateError("\"messages\" must be a list of messages.", false, 400, "bad_input", "messages");
        messages = *m;
    }

    std::string prompt;
    json images = json::array();
    bool tools_used = false;
    // With the default tags, a lone user message "Hi" gives "\n### Instruction:\nHi", and the
    // assistant tag after the loop adds "\n### Response:\n".
    for (size_t n = 0; n < messages.size(); n++) {
        const json &msg = messages[n];
        if (!msg.is_object() || !request_value(msg, "role"))
            throw TranslateError("A chat message has no \"role\".", false, 400, "bad_input", "messages");
        const json &role = msg["role"];
        const Tags *t = tags.for_role(role);
        if (t) prompt += t->start;
        // A message without content, such as an assistant turn with null, still contributes its
        // role tags.
        if (const json *content = request_value(msg, "content")) append_content(prompt, images, *content);
        // Ollama's chat messages carry their images beside the text, as base64 texts.
        if (const json *own = request_value(msg, "images"); own && own->is_array())
            for (const auto &img : *own)
                if (img.is_string()) images.push_back(img);

        // Tools are offered only if the conversation ends with a user message; after a tool result
        // or an assistant turn the prompt carries no tool list.
        if (n + 1 == messages.size() && role == "user" && offer_tools) {
            std::string tools_json = prompt_json(offer.tools);
            // Any choice but "auto" skips the poll and forces the tools in. The poll sees the
            // prompt before the tool list and the end tag are added.
            tools_used = tool_choice != "auto" || poll_tool_relevance(prompt, tools_json, adapter, env);
            if (tools_used) prompt += tools_json + offer.instruction;
        }
        if (t) prompt += t->end;
    }
    // The assistant tag is left open, so the model continues as the assistant.
    prompt += tags.assistant.start;
    g["prompt"] = prompt;
    // Written only when something was collected, so an "images" member sent at the top level
    // otherwise survives.
    if (!images.empty()) g["images"] = images;

    json stops = g["stop_sequence"].is_array() ? g["stop_sequence"] : json::array();
    // The opening tags of both roles stop the generation, which keeps the model from writing the
    // next turn itself.
    stops.push_back(str_strip(tags.user.start));
    stops.push_back(str_strip(tags.assistant.start));
    g["stop_sequence"] = stops;
    g["trim_stop"] = true;

    if (tools_used) {
        // Replaces any temperature the client sent, since the answer now has to follow the grammar
        // for tool calls.
        g["temperature"] = 0.1;
        g["using_openai_tools"] = true;
        g["grammar"] = tool_call_grammar;
    }
}
