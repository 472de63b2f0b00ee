// The real program with the tiny model, over real sockets: the frame as a
// client sees it, and the official OpenAI client.
#include <gtest/gtest.h>

#include "server/server_test_util.h"

using srvtest::get_request;
using srvtest::post_request;

namespace {

// One server process serves the whole suite: it starts before the first test and is deleted after
// the last, so a test must not leave state behind that would change another's answers. It runs
// with the password "pw", which is why the tests of guarded routes send a Bearer header.
class RealProgram : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        server = new obxtest::Server({"--model", obxtest::tiny_model(), "--skiplauncher", "--password", "pw"});
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    // Takes the request as raw bytes, so that a test can send what an HTTP client would refuse to
    // build, such as a bad chunk size or a body that never comes.
    static srvtest::Reply send(const std::string &raw) {
        return srvtest::parse_reply(srvtest::raw_exchange("127.0.0.1", server->port, raw, 60));
    }
    static obxtest::Server *server;
};
obxtest::Server *RealProgram::server = nullptr;

TEST_F(RealProgram, AnswersCarryTheCommonHeaders) {
    const std::string auth = "Authorization: Bearer pw\r\n";
    // Builds 513 chunks of one byte each, a size line "1" and the data "a", with no closing chunk.
    // The count of size lines is what gets refused, since 513 bytes are far below the 48 MB limit.
    std::string lines;
    for (int i = 0; i < 513; i++) lines += "1\r\na\r\n";
    struct Case {
        std::string name, request;
        int status;
        std::string body; // "*" for any
    };
    // The limit is 48 * 1024 * 1024 = 50331648 bytes, so 50331649 is the first length refused.
    // That case sends no body at all: the answer has to come from the declared length alone. The
    // two chunked cases carry no password and still expect 500, not 401, so an unreadable body is
    // reported ahead of the missing password.
    std::vector<Case> cases = {
        {"trailing slash", get_request("/api/v1/model/"), 200, "{\"result\": \"ombrel/protected-model\"}"},
        {"query string", get_request("/api/extra/version?x=1"), 200, "*"},
        {"redirect", get_request("/api/v1"), 302, ""},
        {"options", "OPTIONS /v1/chat/completions HTTP/1.1\r\n\r\n", 200, ""},
        {"POST 404", post_request("/no/route", "{}", auth), 404, ""},
        {"no password", post_request("/v1/completions", "{\"prompt\": \"a\", \"max_tokens\": 2}"), 401, "*"},
        {"password", post_request("/v1/completions", "{\"prompt\": \"a\", \"max_tokens\": 2}", auth), 200, "*"},
        {"open route", get_request("/api/extra/perf"), 200, "*"},
        {"one byte over",
         "POST /api/v1/generate HTTP/1.1\r\n" + auth + "Content-Length: 50331649\r\n\r\n", 500,
         "{\"detail\": {\"msg\": \"Payload is too big. Max payload size is 48MB.\", \"type\": \"bad_input\"}}"},
        {"513 chunk lines", "POST /api/v1/generate HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + lines, 500,
         "{\"detail\": {\"msg\": \"Payload is too big. Max payload size is 48MB.\", \"type\": \"bad_input\"}}"},
        {"bad chunk size", "POST /api/v1/generate HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nq\r\n", 500,
         "{\"detail\": {\"msg\": \"Failed to parse chunked request.\", \"type\": \"bad_input\"}}"},
    };
    for (auto &c : cases) {
        auto r = send(c.request);
        EXPECT_EQ(r.status, c.status) << c.name;
        if (c.body != "*") { EXPECT_EQ(r.body, c.body) << c.name; }
        // The answer is HTTP/1.0 even though the requests say HTTP/1.1. Searching backwards from
        // position 0 can only match at the start of the line.
        EXPECT_EQ(r.status_line.rfind("HTTP/1.0 ", 0), 0u) << c.name;
        // The trailing space belongs to the expected value; parse_reply does not trim header
        // values.
        EXPECT_EQ(r.header("server"), "TobrinLlamaForQuessaServer ") << c.name;
        EXPECT_FALSE(r.header("date").empty()) << c.name;
        EXPECT_EQ(r.header("access-control-allow-origin"), "*") << c.name;
        EXPECT_EQ(r.header("access-control-allow-methods"), "*") << c.name;
        EXPECT_EQ(r.header("cache-control"), "no-store") << c.name;
    }
}

TEST_F(RealProgram, OfficialOpenAiClient) {
    auto r = obxtest::run({"/usr/bin/env", "node", obxtest::source_dir() + "/tests/node/openai_client.mjs",
                           server->url()},
                          "", 120, {{"OBX_API_KEY", "pw"}});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

TEST_F(RealProgram, TokenCountWithTheRealTokenizer) {
    const std::string auth = "Authorization: Bearer pw\r\n";
    // "special" is read as a condition: 0 switches the start token off like false does.
    for (std::string special : {"false", "0"}) {
        // With the start token off, an empty prompt has nothing left to count, so any id here
        // would mean that "special" was ignored.
        auto empty = send(post_request("/api/extra/tokencount", "{\"prompt\": \"\", \"special\": " + special + "}", auth));
        EXPECT_EQ(empty.status, 200) << special;
        EXPECT_EQ(empty.body, "{\"value\": 0, \"ids\": []}") << special;
    }
    auto some = nlohmann::ordered_json::parse(
        send(post_request("/api/extra/tokenize", "{\"prompt\": \"hello world\"}", auth)).body);
    // The ids are fed back to the detokenizer below, so an empty list would make the round trip
    // meaningless.
    ASSERT_GT(some["value"].get<int>(), 0);
    EXPECT_EQ(some["ids"].size(), some["value"].get<size_t>());
    auto text = nlohmann::ordered_json::parse(
        send(post_request("/api/extra/detokenize", "{\"ids\": " + some["ids"].dump() + "}", auth)).body);
    EXPECT_EQ(text["success"], true);
    // Looks for one word only, so the text may differ at its start, for example by a start token
    // or a space.
    EXPECT_NE(text["result"].get<std::string>().find("world"), std::string::npos);
}

} // namespace
