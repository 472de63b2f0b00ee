// Request bodies of every dialect and the native requests they become.
#include <gtest/gtest.h>

#include "translate/dialects.h"
#include "translate_support.h"

using trtest::Script;
using trtest::unordered;

namespace {

using D = Dialect;

// Adapter with start and end tags for the system, user, assistant and tool roles, loaded by the
// rows that need something other than the built-in ### tags. Its pieces surface in the
// expectations: the user and assistant start tags reappear as stop sequences without their final
// line break, and max_length 200 takes the place of 300 in the chat row that gives no length. Text
// completion ignores that length and still expects 300, while Ollama chat with num_predict 5
// expects 5.
const char *chatml = R"({"system_start": "<|im_start|>system\n", "system_end": "<|im_end|>\n",
    "user_start": "<|im_start|>user\n", "user_end": "<|im_end|>\n",
    "assistant_start": "<|im_start|>assistant\n", "assistant_end": "<|im_end|>\n",
    "tools_start": "<|im_start|>tool\n", "tools_end": "<|im_end|>\n", "max_length": 200})";

// One row of the table: a request in some dialect and the request it must turn into. Translation
// adds to the object it was given, so expected has to repeat the input's own fields too, such as
// max "20" beside the max_length 20 made from it in legacy_fields. A field that is missing or
// superfluous fails the row.
struct Case {
    // Becomes part of the gtest name, so it must be unique in the table and hold only letters,
    // digits and underscores.
    const char *name;
    Dialect dialect;
    const char *body;
    const char *expected; // the whole translated object
    // Left null, the row runs with a null JSON adapter and the built-in tags apply. An adapter
    // inside body is a separate matter: in OpenAI chat it replaces this one, while captioning and
    // Ollama generate pass over it.
    const char *adapter = nullptr;
};

// The OpenAI-common fields of a chat request without adapter, as a prefix of expectations.
#define OAI_DEFAULTS R"("rep_pen": 1.0, "presence_penalty": 0.0, "sampler_seed": -1, "mirostat": 0, "trim_stop": true)"

const Case cases[] = {
    // ---- native and legacy
    {"native_penalty_names_take_the_largest", D::native, R"({"repetition_penalty": 1.2, "rep_pen": 1.1})",
     R"({"repetition_penalty": 1.2, "rep_pen": 1.2})"},
    {"native_penalty_text_and_floor_of_one", D::native, R"({"repeat_penalty": "0.8", "prompt": "x"})",
     R"({"repeat_penalty": "0.8", "prompt": "x", "rep_pen": 1.0})"},
    {"native_badwords_fill_ban_eos", D::native, R"({"use_default_badwordsids": true})",
     R"({"use_default_badwordsids": true, "rep_pen": 1.0, "ban_eos_token": true})"},
    {"native_badwords_do_not_override_ban_eos", D::native, R"({"use_default_badwordsids": true, "ban_eos_token": false})",
     R"({"use_default_badwordsids": true, "ban_eos_token": false, "rep_pen": 1.0})"},
    {"native_null_ban_eos_counts_as_absent", D::native, R"({"use_default_badwordsids": 1, "ban_eos_token": null})",
     R"({"use_default_badwordsids": 1, "ban_eos_token": 1, "rep_pen": 1.0})"},
    {"legacy_fields", D::legacy, R"({"text": "Hi", "max": "20", "top_k": 7.9})",
     R"({"text": "Hi", "max": "20", "top_k": 7, "rep_pen": 1.0, "prompt": "Hi", "max_length": 20})"},
    {"legacy_defaults", D::legacy, R"({})", R"({"rep_pen": 1.0, "prompt": "", "top_k": 100, "max_length": 300})"},

    // ---- OpenAI text completion
    {"text_lengths_penalties_seed", D::oai_text,
     R"({"prompt": "Once", "max_tokens": 10.7, "frequency_penalty": 0.5, "seed": 7.9, "stop": "END",
         "mirostat": 1, "mirostat_mode": 2, "max_length": 999})",
     R"({"prompt": "Once", "max_tokens": 10.7, "frequency_penalty": 0.5, "seed": 7.9, "stop": "END",
         "mirostat": 2, "mirostat_mode": 2, "max_length": 10, "rep_pen": 1.0, "presence_penalty": 0.5,
         "stop_sequence": ["END"], "sampler_seed": 7})"},
    {"text_presence_beats_frequency_and_seed_text_stays", D::oai_text,
     R"({"prompt": "a", "presence_penalty": 0.2, "frequency_penalty": 0.9, "seed": "abc",
         "max_completion_tokens": "300", "stop": ["x", "y"]})",
     R"({"prompt": "a", "presence_penalty": 0.2, "frequency_penalty": 0.9, "seed": "abc",
         "max_completion_tokens": "300", "stop": ["x", "y"], "rep_pen": 1.0, "max_length": 300,
         "stop_sequence": ["x", "y"], "sampler_seed": "abc", "mirostat": 0})"},
    {"text_ignores_adapter_length_and_takes_one_prompt_of_a_list", D::oai_text, R"({"prompt": ["only"], "seed": null})",
     R"({"prompt": "only", "seed": null, "rep_pen": 1.0, "max_length": 300, "presence_penalty": 0.0,
         "stop_sequence": [], "sampler_seed": -1, "mirostat": 0})",
     chatml},

    // ---- OpenAI chat
    {"chat_empty_messages", D::oai_chat, R"({"messages": []})",
     R"({"messages": [], "max_length": 300, "stop_sequence": ["### Instruction:", "### Response:"],
         "prompt": "\n### Response:\n", )" OAI_DEFAULTS "}"},
    {"chat_default_tags", D::oai_chat,
     R"({"messages": [{"role": "system", "content": "S"}, {"role": "user", "content": "Hi"}]})",
     R"({"messages": [{"role": "system", "content": "S"}, {"role": "user", "content": "Hi"}], "max_length": 300,
         "stop_sequence": ["### Instruction:", "### Response:"],
         "prompt": "\n### Instruction:\nS\n### Instruction:\nHi\n### Response:\n", )" OAI_DEFAULTS "}"},
    {"chat_stop_merging_and_native_prompt_overwritten", D::oai_chat,
     R"({"messages": [{"role": "user", "content": "Hi"}], "stop": "END", "prompt": "ignored", "stop_sequence": ["old"]})",
     R"({"messages": [{"role": "user", "content": "Hi"}], "stop": "END", "max_length": 300,
         "stop_sequence": ["END", "### Instruction:", "### Response:"],
         "prompt": "\n### Instruction:\nHi\n### Response:\n", )" OAI_DEFAULTS "}"},
    {"chat_adapter_tags_roles_and_length", D::oai_chat,
     R"({"messages": [{"role": "system", "content": "S"}, {"role": "user", "content": "Q"},
         {"role": "assistant", "content": "A"}, {"role": "tool", "content": "T"}, {"role": "narrator", "content": "N"},
         {"role": "user", "content": null}]})",
     R"({"messages": [{"role": "system", "content": "S"}, {"role": "user", "content": "Q"},
         {"role": "assistant", "content": "A"}, {"role": "tool", "content": "T"}, {"role": "narrator", "content": "N"},
         {"role": "user", "content": null}], "max_length": 200,
         "stop_sequence": ["<|im_start|>user", "<|im_start|>assistant"],
         "prompt": "<|im_start|>system\nS<|im_end|>\n<|im_start|>user\nQ<|im_end|>\n<|im_start|>assistant\nA<|im_end|>\n<|im_start|>tool\nT<|im_end|>\nN<|im_start|>user\n<|im_end|>\n<|im_start|>assistant\n", )" OAI_DEFAULTS "}",
     chatml},
    {"chat_request_adapter_replaces_loaded_one", D::oai_chat,
     R"({"messages": [{"role": "user", "content": "Hi"}], "adapter": {"user_start": "<u>", "assistant_start": " <a> "}})",
     R"({"messages": [{"role": "user", "content": "Hi"}], "adapter": {"user_start": "<u>", "assistant_start": " <a> "},
         "max_length": 300, "stop_sequence": ["<u>", "<a>"], "prompt": "<u>Hi <a> ", )" OAI_DEFAULTS "}",
     chatml},
    {"chat_parts_text_and_inline_images_only", D::oai_chat,
     R"({"messages": [{"role": "user", "content": [{"type": "text", "text": "What is "},
         {"type": "image_url", "image_url": {"url": "data:image/png;base64,AAAA"}}, {"type": "text", "text": "this?"},
         {"type": "image_url", "image_url": {"url": "https://example.com/cat.png"}}, {"type": "input_audio"}]},
         {"role": "user", "content": [{"type": "image_url", "image_url": {"url": "data:image/jpeg;base64,BBBB"}}]}]})",
     R"({"messages": [{"role": "user", "content": [{"type": "text", "text": "What is "},
         {"type": "image_url", "image_url": {"url": "data:image/png;base64,AAAA"}}, {"type": "text", "text": "this?"},
         {"type": "image_url", "image_url": {"url": "https://example.com/cat.png"}}, {"type": "input_audio"}]},
         {"role": "user", "content": [{"type": "image_url", "image_url": {"url": "data:image/jpeg;base64,BBBB"}}]}],
         "max_length": 300, "stop_sequence": ["### Instruction:", "### Response:"],
         "prompt": "\n### Instruction:\nWhat is this?\n### Instruction:\n\n### Response:\n", "images": ["AAAA", "BBBB"], )" OAI_DEFAULTS "}"},
    {"chat_audio_parts_beside_images_in_order", D::oai_chat,
     R"({"messages": [{"role": "user", "content": [{"type": "input_audio", "input_audio": {"data": "UklG", "format": "wav"}},
         {"type": "image_url", "image_url": {"url": "data:image/png;base64,AAAA"}},
         {"type": "input_audio", "input_audio": {"data": "SUQz", "format": "mp3"}},
         {"type": "input_audio", "input_audio": {"data": "QQ==", "format": "x,y"}},
         {"type": "input_audio", "input_audio": {"data": ""}}, {"type": "input_audio", "input_audio": "UklG"}]}]})",
     R"({"messages": [{"role": "user", "content": [{"type": "input_audio", "input_audio": {"data": "UklG", "format": "wav"}},
         {"type": "image_url", "image_url": {"url": "data:image/png;base64,AAAA"}},
         {"type": "input_audio", "input_audio": {"data": "SUQz", "format": "mp3"}},
         {"type": "input_audio", "input_audio": {"data": "QQ==", "format": "x,y"}},
         {"type": "input_audio", "input_audio": {"data": ""}}, {"type": "input_audio", "input_audio": "UklG"}]}],
         "max_length": 300, "stop_sequence": ["### Instruction:", "### Response:"],
         "prompt": "\n### Instruction:\n\n### Response:\n",
         "images": ["data:audio/wav;base64,UklG", "AAAA", "data:audio/mp3;base64,SUQz", "data:audio;base64,QQ=="], )" OAI_DEFAULTS "}"},
    {"chat_native_images_kept_without_image_parts", D::oai_chat,
     R"({"messages": [{"role": "user", "content": [{"type": "image_url", "image_url": {"url": "http://x/y.png"}}]}], "images": ["ZZ"]})",
     R"({"messages": [{"role": "user", "content": [{"type": "image_url", "image_url": {"url": "http://x/y.png"}}]}], "images": ["ZZ"],
         "max_length": 300, "stop_sequence": ["### Instruction:", "### Response:"],
         "prompt": "\n### Instruction:\n\n### Response:\n", )" OAI_DEFAULTS "}"},

    // ---- Ollama chat reads OpenAI names, and its options as /api/generate does
    {"ollama_chat_honours_options", D::ollama_chat,
     R"({"messages": [{"role": "user", "content": "Hi"}], "options": {"temperature": 0.1, "num_predict": 5}, "stream": false})",
     R"({"messages": [{"role": "user", "content": "Hi"}], "options": {"temperature": 0.1, "num_predict": 5}, "stream": false,
         "max_length": 5, "temperature": 0.1, "stop_sequence": ["<|im_start|>user", "<|im_start|>assistant"],
         "prompt": "<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\n", )" OAI_DEFAULTS "}",
     chatml},

    // ---- image captioning
    {"caption_default_tags", D::interrogate, R"({"image": "QUJD", "adapter": {"user_start": "no"}})",
     R"({"image": "QUJD", "adapter": {"user_start": "no"}, "rep_pen": 1.0, "images": ["QUJD"], "max_length": 42,
         "prompt": "### Instruction: In one sentence, write a descriptive caption for this image.\n### Response:"})"},
    {"caption_loaded_adapter", D::interrogate, R"({})",
     R"({"rep_pen": 1.0, "images": [""], "max_length": 42,
         "prompt": "<|im_start|>user\n In one sentence, write a descriptive caption for this image.\n<|im_start|>assistant\n"})",
     chatml},

    // ---- Ollama generate
    // (num_predict -1: the room the context leaves after the prompt; this env counts no tokens)
    {"ollama_generate_context_options_and_prompts", D::ollama_gen,
     R"({"prompt": "Hi", "system": "Sys", "context": [1, 2], "stop": ["A"],
         "options": {"num_predict": -1, "num_ctx": 2048, "temperature": 0.5, "top_k": 5, "top_p": "0.9", "seed": "12"}})",
     R"({"prompt": "Sys<1><2>\n\n### Instruction:\nHi\n\n### Response:\n", "system": "Sys", "context": [1, 2], "stop": ["A"],
         "options": {"num_predict": -1, "num_ctx": 2048, "temperature": 0.5, "top_k": 5, "top_p": "0.9", "seed": "12"},
         "rep_pen": 1.0, "stop_sequence": ["A", "### Instruction:", "### Response:"], "max_length": 2048,
         "max_context_length": 2048, "temperature": 0.5, "top_k": 5, "top_p": "0.9", "sampler_seed": 12, "trim_stop": true,
         "ollamasysprompt": "Sys", "ollamabodyprompt": "<1><2>\n\n### Instruction:\nHi\n\n### Response:\n"})"},
    {"ollama_generate_option_stop_replaces_body_stop_and_adapter_tags", D::ollama_gen,
     R"({"prompt": "Hi", "stop": ["A"], "options": {"stop": ["B"], "seed": "x"}, "adapter": {"user_start": "no"}})",
     R"({"prompt": "<|im_start|>user\nHi<|im_start|>assistant\n", "stop": ["A"], "options": {"stop": ["B"], "seed": "x"},
         "adapter": {"user_start": "no"}, "rep_pen": 1.0, "stop_sequence": ["B", "<|im_start|>user", "<|im_start|>assistant"],
         "sampler_seed": "x", "trim_stop": true, "ollamasysprompt": "",
         "ollamabodyprompt": "<|im_start|>user\nHi<|im_start|>assistant\n"})",
     chatml},
};

// Adds nothing to the parameterised fixture; the suite needs a type of its own through which
// TEST_P and the instantiation below are tied together.
class DialectTable : public ::testing::TestWithParam<Case> {};

// Runs a row through transform_genparams with a fresh Script and environment, so nothing recorded
// or loaded for one row reaches the next. The result is compared as a complete object, which also
// catches fields that a dialect should not have set.
TEST_P(DialectTable, TranslatesToTheNativeRequest) {
    const Case &c = GetParam();
    Script script;
    // The 300 is the length that rows without one of their own expect back as max_length, for
    // example legacy_defaults. The caption rows expect 42 instead, and the Ollama generate row
    // without num_predict expects no max_length at all.
    TranslateEnv env = script.env(c.adapter ? json::parse(c.adapter) : json(), 300);
    json body = json::parse(c.body);
    // This has to stay a reference: a copy would have an address of its own and the identity check
    // that follows would fail.
    json &out = transform_genparams(body, c.dialect, env);
    EXPECT_EQ(&out, &body) << "translation works in place";
    // Both sides pass through the same helper, so a row may list its fields in another order than
    // the translation adds them. The failure text prints the object as it really came out.
    EXPECT_EQ(unordered(out), unordered(json::parse(c.expected))) << json_dumps(out);
    EXPECT_TRUE(script.polls.empty()) << "no tools offered, so no poll";
}

// The lambda turns the row's name into the test suffix, giving for instance
// Dialects/DialectTable.TranslatesToTheNativeRequest/legacy_fields. Without it gtest would number
// the rows, and inserting one would rename those after it.
INSTANTIATE_TEST_SUITE_P(Dialects, DialectTable, ::testing::ValuesIn(cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Two requests share one environment. The first brings its own adapter, which must apply to it and
// then be forgotten, so that the second is tagged by the loaded one again.
TEST(Dialects, RequestAdapterLastsForOneRequestOnly) {
    Script script;
    TranslateEnv env = script.env(json::parse(chatml));
    json first = json::parse(R"({"messages": [{"role": "user", "content": "Hi"}], "adapter": {"user_start": "<u>"}})");
    json second = json::parse(R"({"messages": [{"role": "user", "content": "Hi"}]})");
    // The order matters: the request with its own adapter has to go first, or a translation that
    // overwrote the environment's adapter would go unnoticed.
    transform_genparams(first, D::oai_chat, env);
    transform_genparams(second, D::oai_chat, env);
    // The request's adapter replaces the loaded one as a whole instead of being merged with it. It
    // names only user_start, so the user end tag is empty and the assistant tag falls back to the
    // built-in ### Response: form, with no tag of the loaded adapter left.
    EXPECT_EQ(first["prompt"], "<u>Hi\n### Response:\n");
    EXPECT_EQ(second["prompt"], "<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\n");
}

// A bad context does not refuse the request, unlike a bad prompt. The whole list is dropped, the
// translation goes on without it and one line tells why.
TEST(Dialects, OllamaContextThatCannotBeDecodedIsDroppedWithAMessage) {
    struct {
        // JSON text pasted into the body as it is, so the last row needs its inner quotes to
        // arrive as a string rather than as the number 12.
        const char *context;
        const char *message_part;
    } bad[] = {{"[-1]", "bad token id"}, {"[1, \"x\"]", "not a token id"}, {"\"12\"", "list of token ids"}};
    for (auto &b : bad) {
        Script script;
        json body = json::parse(std::string(R"({"prompt": "Hi", "context": )") + b.context + "}");
        transform_genparams(body, D::ollama_gen, script.env());
        // The body prompt starts directly with the instruction tag. For [1, "x"] this shows that
        // the valid id 1 is dropped along with the bad entry, since a decoded 1 would put <1> in
        // front.
        EXPECT_EQ(body["ollamabodyprompt"], "\n\n### Instruction:\nHi\n\n### Response:\n") << b.context;
        // Ends the test here if no line was recorded, because the checks after it read lines[0].
        ASSERT_EQ(script.lines.size(), 1u) << b.context;
        // rfind with position 0 can match only at the very start, which makes this a prefix test.
        EXPECT_EQ(script.lines[0].rfind("Ollama Context Error: ", 0), 0u) << script.lines[0];
        EXPECT_NE(script.lines[0].find(b.message_part), std::string::npos) << script.lines[0];
    }
}

// An empty list counts as no context rather than as a bad one: the detokenizer is not called and
// no error line is written.
TEST(Dialects, EmptyOllamaContextNeedsNoTokenizer) {
    Script script;
    json body = json::parse(R"({"prompt": "Hi", "context": []})");
    transform_genparams(body, D::ollama_gen, script.env());
    EXPECT_TRUE(script.detokenized.empty());
    EXPECT_TRUE(script.lines.empty());
}

// The flag separates two kinds of refusal. Numbers that cannot be read and malformed messages are
// abandoned, whereas a prompt of the wrong shape, an adapter given as a bare word or a body that
// is not an object gets an answer. Some rows sit right beside accepted input: max_tokens "3.5" is
// refused although the number 10.7 and the text "300" are taken as lengths in the table above, and
// a prompt list of two is refused although a list of one is unwrapped.
TEST(Dialects, RefusedRequests) {
    struct {
        Dialect dialect;
        const char *body;
        bool answered; // answered with a 400 body, rather than abandoned
    } bad[] = {
        {D::native, R"({"rep_pen": "strong"})", false},
        {D::native, R"({"repetition_penalty": [1]})", false},
        {D::legacy, R"({"max": "many"})", false},
        {D::legacy, R"({"top_k": {"a": 1}})", false},
        {D::oai_chat, R"({"max_tokens": "ten"})", false},
        {D::oai_chat, R"({"max_tokens": "3.5"})", false},
        {D::oai_text, R"({"presence_penalty": "high"})", false},
        {D::oai_text, R"({"frequency_penalty": "high"})", false},
        {D::ollama_chat, R"({"messages": [{"content": "no role"}]})", false},
        {D::oai_chat, R"({"messages": [{"role": null, "content": "null role"}]})", false},
        {D::oai_chat, R"({"messages": ["just text"]})", false},
        {D::oai_chat, R"({"messages": [{"role": "user", "content": [{"text": "no type"}]}]})", false},
        {D::oai_chat, R"({"messages": "Hi"})", false},
        {D::oai_text, R"({"prompt": [1, 2, 3]})", true},
        {D::oai_text, R"({"prompt": ["a", "b"]})", true},
        {D::oai_text, R"({"prompt": {"text": "a"}})", true},
        {D::oai_chat, R"({"messages": [], "adapter": "ChatML"})", true},
        {D::ollama_gen, R"({"prompt": 5})", true},
        {D::native, R"([1, 2])", true},
    };
    for (auto &b : bad) {
        Script script;
        // Parsed outside the try, so a typo in a row surfaces as a parse exception and cannot pass
        // for a refusal. The extra arguments keep exceptions on and comments disallowed.
        json body = json::parse(b.body, nullptr, true, false);
        try {
            transform_genparams(body, b.dialect, script.env());
            // Reached only if nothing was thrown. ADD_FAILURE records the failure without leaving
            // the loop, so the remaining rows still run.
            ADD_FAILURE() << "accepted: " << b.body;
        } catch (const TranslateError &e) {
            // Only TranslateError is caught. An exception of another type, say one from the JSON
            // library, escapes the loop and fails the test.
            EXPECT_EQ(e.answer, b.answered) << b.body;
            // The status is 400 for abandoned requests as well, so of the fields checked here only
            // answer tells the two kinds apart.
            EXPECT_EQ(e.status, 400) << b.body;
            EXPECT_EQ(e.type, "bad_input");
            EXPECT_FALSE(std::string(e.what()).empty());
        }
        // A refusal must not have cost a poll of the engine either.
        EXPECT_TRUE(script.polls.empty());
    }
}

} // namespace
