// Chat adapters: the setting in each form, the standard adapter files, and
// AutoGuess on published chat templates.
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/textgen.h"
#include "support/test_support.h"
#include "translate/adapters.h"
#include "translate/dialects.h"
#include "translate_support.h"

namespace fs = std::filesystem;
using trtest::Script;

namespace {

std::string standard_dir() { return obxtest::source_dir() + "/obx_adapters"; }

std::string fixture(const std::string &name) {
    return obxtest::read_file(obxtest::source_dir() + "/tests/translate/templates/" + name);
}

// Loads the setting into the process state and returns what was printed.
std::string load(const json &setting, const std::string &dir) {
    testing::internal::CaptureStdout();
    load_chat_adapter(setting, dir);
    return testing::internal::GetCapturedStdout();
}

class AdapterState : public ::testing::Test {
  protected:
    void TearDown() override {
        chatcompl_adapter.set(json());
        chatcompl_adapter_list.set(json());
    }
};

TEST_F(AdapterState, SettingForms) {
    obxtest::TempDir tmp;
    std::string dir = tmp.file("obx_adapters");
    fs::create_directory(dir);
    obxtest::write_file(dir + "/ChatML.json", R"({"user_start": "<std>"})");
    obxtest::write_file(dir + "/List.json", R"([{"search": [], "name": "any", "adapter": {}}])");
    obxtest::write_file(dir + "/secret.json", R"({"user_start": "<secret>"})");
    obxtest::write_file(dir + "/Broken.json", R"({"user_start": )");
    obxtest::write_file(dir + "/Number.json", "42");
    obxtest::write_file(dir + "/Latin1.json", "{\"user_start\": \"caf\xe9\"}");
    obxtest::write_file(tmp.file("ChatML.json"), R"({"user_start": "<own>"})");

    struct {
        json setting;
        const char *adapter;   // expected chatcompl_adapter, or null
        bool list;             // expected a list loaded
        std::string printed;   // a line the console must show
    } rows[] = {
        {"ChatML", R"({"user_start": "<std>"})", false, "Chat Completions Adapter Loaded"},
        {"ChatML.json", R"({"user_start": "<std>"})", false, "Loading Chat Completions Adapter: " + dir + "/ChatML.json"},
        {tmp.file("ChatML.json"), R"({"user_start": "<own>"})", false, "Chat Completions Adapter Loaded"},
        {"../../secret", R"({"user_start": "<secret>"})", false, "Chat Completions Adapter Loaded"},
        {"List", nullptr, true, "Chat Completions Adapter Loaded"},
        {"{'user_start': '<u>', \"assistant_start\": '<a>',}", R"({"user_start": "<u>", "assistant_start": "<a>"})", false,
         "Chat Completions Adapter Loaded"},
        {json::parse(R"({"user_start": "<embedded>"})"), R"({"user_start": "<embedded>"})", false,
         "Chat Completions Adapter Loaded"},
        {"Latin1", "{\"user_start\": \"caf\xef\xbf\xbd\"}", false, "Chat Completions Adapter Loaded"},
        {"ChatMl", nullptr, false, "Warning: Chat Completions Adapter invalid or not found."},
        {"Broken", nullptr, false, "Warning: Chat Completions Adapter invalid or not found."},
        {"Number", nullptr, false, "Warning: Chat Completions Adapter invalid or not found."},
        {"'just a text'", nullptr, false, "Warning: Chat Completions Adapter invalid or not found."},
        {json(7), nullptr, false, "Warning: Chat Completions Adapter invalid or not found."},
    };
    for (auto &r : rows) {
        chatcompl_adapter.set(json::parse(R"({"stale": true})"));
        std::string out = load(r.setting, dir);
        std::string what = json_dumps(r.setting);
        EXPECT_NE(out.find(r.printed + "\n"), std::string::npos) << what << "\n" << out;
        EXPECT_EQ(chatcompl_adapter.get(), r.adapter ? json::parse(r.adapter) : json()) << what;
        EXPECT_EQ(chatcompl_adapter_list.get().is_array(), r.list) << what;
    }
}

TEST_F(AdapterState, FailuresPrintTheComplaintBeforeTheWarning) {
    obxtest::TempDir tmp;
    std::string out = load("ChatMl", tmp.path);
    auto complaint = out.find("Invalid object literal");
    auto warning = out.find("Warning: Chat Completions Adapter invalid or not found.");
    ASSERT_NE(complaint, std::string::npos) << out;
    EXPECT_LT(complaint, warning);
    EXPECT_EQ(out.find("Loading Chat Completions Adapter"), std::string::npos);
}

TEST_F(AdapterState, MissingFolderOnlyDisablesNames) {
    obxtest::TempDir tmp;
    obxtest::write_file(tmp.file("mine.json"), R"({"user_start": "<m>"})");
    std::string missing = tmp.file("no_such_folder");
    load("ChatML", missing);
    EXPECT_TRUE(chatcompl_adapter.get().is_null());
    load(tmp.file("mine.json"), missing);
    EXPECT_EQ(chatcompl_adapter.get()["user_start"], "<m>");
    load("{'user_start': '<i>'}", missing);
    EXPECT_EQ(chatcompl_adapter.get()["user_start"], "<i>");
}

TEST_F(AdapterState, EmptySettingClearsSilently) {
    chatcompl_adapter.set(json::parse(R"({"user_start": "<x>"})"));
    EXPECT_EQ(load("", standard_dir()), "");
    EXPECT_TRUE(chatcompl_adapter.get().is_null());
}

TEST(StandardAdapters, FilesAreAdaptersOfTexts) {
    const char *names[] = {"Alpaca", "ChatML", "Command-R", "DeepSeek-V2", "Gemma-2", "Llama-2-Chat", "Llama-3",
                           "Metharme", "Mistral-V1", "Mistral-V2-V3", "Mistral-V3-Tekken-V7", "Phi-3", "Vicuna"};
    for (const char *name : names) {
        AdapterSource src = read_chat_adapter_setting(name, standard_dir());
        ASSERT_TRUE(src.ok) << name << ": " << src.error;
        ASSERT_TRUE(src.value.is_object()) << name;
        for (const char *key : {"system_start", "user_start", "assistant_start", "assistant_end"})
            EXPECT_TRUE(src.value.contains(key) && src.value[key].is_string()) << name << " " << key;
    }
    AdapterSource list = read_chat_adapter_setting("AutoGuess", standard_dir());
    ASSERT_TRUE(list.ok) << list.error;
    ASSERT_TRUE(list.value.is_array());
    for (const auto &entry : list.value) {
        EXPECT_TRUE(entry["name"].is_string());
        EXPECT_FALSE(entry["search"].empty()) << entry["name"];
        EXPECT_TRUE(entry["adapter"].is_object()) << entry["name"];
    }
}

// Each standard adapter renders a short conversation the way the format's
// published template does (the engine adds the BOS token itself).
TEST(StandardAdapters, RenderThePublishedLayout) {
    struct {
        const char *name;
        bool system; // the format has a system turn
        const char *expected;
    } rows[] = {
        {"Alpaca", true, "S\n\n### Instruction:\nHello\n\n### Response:\nHi there\n\n### Instruction:\nWho are you\n\n### Response:\n"},
        {"ChatML", true,
         "<|im_start|>system\nS<|im_end|>\n<|im_start|>user\nHello<|im_end|>\n<|im_start|>assistant\nHi there<|im_end|>\n"
         "<|im_start|>user\nWho are you<|im_end|>\n<|im_start|>assistant\n"},
        {"Command-R", true,
         "<|START_OF_TURN_TOKEN|><|SYSTEM_TOKEN|>S<|END_OF_TURN_TOKEN|><|START_OF_TURN_TOKEN|><|USER_TOKEN|>Hello"
         "<|END_OF_TURN_TOKEN|><|START_OF_TURN_TOKEN|><|CHATBOT_TOKEN|>Hi there<|END_OF_TURN_TOKEN|>"
         "<|START_OF_TURN_TOKEN|><|USER_TOKEN|>Who are you<|END_OF_TURN_TOKEN|><|START_OF_TURN_TOKEN|><|CHATBOT_TOKEN|>"},
        {"DeepSeek-V2", true, "S\n\nUser: Hello\n\nAssistant:Hi there<\xef\xbd\x9c" "end\xe2\x96\x81of\xe2\x96\x81sentence\xef\xbd\x9c>"
                              "User: Who are you\n\nAssistant:"},
        {"Gemma-2", false,
         "<start_of_turn>user\nHello<end_of_turn>\n<start_of_turn>model\nHi there<end_of_turn>\n"
         "<start_of_turn>user\nWho are you<end_of_turn>\n<start_of_turn>model\n"},
        {"Llama-2-Chat", false, "[INST] Hello [/INST]Hi there </s>[INST] Who are you [/INST]"},
        {"Llama-3", true,
         "<|start_header_id|>system<|end_header_id|>\n\nS<|eot_id|><|start_header_id|>user<|end_header_id|>\n\nHello<|eot_id|>"
         "<|start_header_id|>assistant<|end_header_id|>\n\nHi there<|eot_id|><|start_header_id|>user<|end_header_id|>\n\n"
         "Who are you<|eot_id|><|start_header_id|>assistant<|end_header_id|>\n\n"},
        {"Metharme", true, "<|system|>S<|user|>Hello<|model|>Hi there<|user|>Who are you<|model|>"},
        {"Mistral-V1", false, " [INST] Hello [/INST]Hi there</s> [INST] Who are you [/INST]"},
        {"Mistral-V2-V3", false, "[INST] Hello[/INST]Hi there</s>[INST] Who are you[/INST]"},
        {"Mistral-V3-Tekken-V7", true,
         "[SYSTEM_PROMPT]S[/SYSTEM_PROMPT][INST]Hello[/INST]Hi there</s>[INST]Who are you[/INST]"},
        {"Phi-3", true,
         "<|system|>\nS<|end|>\n<|user|>\nHello<|end|>\n<|assistant|>\nHi there<|end|>\n<|user|>\nWho are you<|end|>\n"
         "<|assistant|>\n"},
        {"Vicuna", true, "S\n\nUSER: Hello\nASSISTANT:Hi there</s>\nUSER: Who are you\nASSISTANT:"},
    };
    for (auto &r : rows) {
        AdapterSource src = read_chat_adapter_setting(r.name, standard_dir());
        ASSERT_TRUE(src.ok) << r.name;
        json messages = json::parse(R"([{"role": "user", "content": "Hello"}, {"role": "assistant", "content": "Hi there"},
                                        {"role": "user", "content": "Who are you"}])");
        if (r.system) messages.insert(messages.begin(), json{{"role", "system"}, {"content", "S"}});
        json body = {{"messages", messages}};
        Script script;
        transform_genparams(body, Dialect::oai_chat, script.env(src.value));
        EXPECT_EQ(body["prompt"], r.expected) << r.name;
    }
}

TEST(AutoGuess, PublishedTemplatesPickTheirFamily) {
    AdapterSource list = read_chat_adapter_setting("AutoGuess", standard_dir());
    ASSERT_TRUE(list.ok);
    struct {
        const char *file;
        const char *entry;
        const char *user_start;
    } rows[] = {
        {"qwen2.5-instruct.jinja", "ChatML (Qwen 2.5 based)", "<|im_start|>user\n"},
        {"smollm3.jinja", "ChatML (Generic)", "<|im_start|>user\n"},
        {"openhermes-chatml.jinja", "ChatML (Generic)", "<|im_start|>user\n"},
        {"phi-4.jinja", "ChatML (Phi 4)", "<|im_start|>user<|im_sep|>"},
        {"llama-3.1-instruct.jinja", "Llama 3.x", "<|start_header_id|>user<|end_header_id|>\n\n"},
        {"gemma-2-it.jinja", "Google Gemma 2", "<start_of_turn>user\n"},
        {"phi-3.5-mini.jinja", "Phi 3.5", "<|user|>\n"},
        {"glm-4.6.jinja", "GLM-4", "<|user|>\n"},
        {"granite-3.3.jinja", "IBM Granite", "<|start_of_role|>user<|end_of_role|>"},
        {"command-r-plus.jinja", "Cohere (Command-R)", "<|START_OF_TURN_TOKEN|><|USER_TOKEN|>"},
        {"deepseek-r1-distill.jinja", "DeepSeek V3 / R1", "<\xef\xbd\x9cUser\xef\xbd\x9c>"},
        {"deepseek-v2.jinja", "DeepSeek V2", "User: "},
        {"mistral-small-3.2.jinja", "Mistral Tekken V7", "[INST]"},
        {"mistral-nemo.jinja", "Mistral V3 Tekken", "[INST]"},
        {"mistral-large-v3.jinja", "Mistral V2 / V3", "[INST] "},
        {"mistral-v1.jinja", "Mistral V1", " [INST] "},
        {"llama-2-vigogne.jinja", "Llama 2 Chat", "[INST] "},
        {"vicuna-13b.jinja", "Vicuna", "USER: "},
    };
    for (auto &r : rows) {
        json entry = find_autoguess_entry(list.value, fixture(r.file));
        ASSERT_TRUE(entry.is_object()) << r.file;
        EXPECT_EQ(entry["name"], r.entry) << r.file;
        EXPECT_EQ(entry["adapter"]["user_start"], r.user_start) << r.file;
    }
    EXPECT_TRUE(find_autoguess_entry(list.value, "{{ messages }}").is_null());
    EXPECT_TRUE(find_autoguess_entry(list.value, "").is_null());
}

TEST_F(AdapterState, GuessTakesTheFirstMatchingEntry) {
    chatcompl_adapter_list.set(json::parse(R"([
        {"search": ["<m>", "<n>"], "name": "Marked", "adapter": {"user_start": "<m>"}},
        {"search": [], "name": "Anything", "adapter": {"user_start": "<any>"}}])"));
    struct {
        const char *tmpl;
        const char *printed;
        json adapter;
    } rows[] = {
        {"x<n>y<m>", "Chat completion heuristic: Marked\n", json::parse(R"({"user_start": "<m>"})")},
        {"only <m>", "Chat completion heuristic: Anything\n", json::parse(R"({"user_start": "<any>"})")},
        {"", "Chat template heuristics failed to identify chat completions format. Alpaca will be used.\n", json()},
    };
    for (auto &r : rows) {
        chatcompl_adapter.set(json());
        testing::internal::CaptureStdout();
        autoguess_chat_adapter(r.tmpl);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), r.printed) << r.tmpl;
        EXPECT_EQ(chatcompl_adapter.get(), r.adapter) << r.tmpl;
    }
}

TEST_F(AdapterState, NoListMeansNoGuessAndNoMessage) {
    testing::internal::CaptureStdout();
    autoguess_chat_adapter(fixture("qwen2.5-instruct.jinja"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(chatcompl_adapter.get().is_null());
}

// The whole road at start: the default setting loads the list, the model's
// ChatML template picks the ChatML adapter, and chat requests get its tags.
TEST_F(AdapterState, ChatAfterGuessOnChatMLTemplateUsesChatMLTags) {
    std::string out = load("AutoGuess", standard_dir());
    EXPECT_NE(out.find("Chat Completions Adapter Loaded"), std::string::npos);
    EXPECT_TRUE(chatcompl_adapter.get().is_null());
    testing::internal::CaptureStdout();
    autoguess_chat_adapter(fixture("openhermes-chatml.jinja"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Chat completion heuristic: ChatML (Generic)\n");

    json body = json::parse(R"({"messages": [{"role": "system", "content": "Be brief."}, {"role": "user", "content": "Hi"}]})");
    transform_genparams(body, Dialect::oai_chat);
    EXPECT_EQ(body["prompt"], "<|im_start|>system\nBe brief.<|im_end|>\n<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\n");
    EXPECT_EQ(body["stop_sequence"], json::parse(R"(["<|im_start|>user", "<|im_start|>assistant"])"));
}

} // namespace
