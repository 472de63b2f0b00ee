// What the usual client programs meet, over the scriptable test engine:
// Ollama's JSON-line streams and durations, OpenAI's refusals, usage chunk and
// tool streams, the probes, and a start on a port that is taken.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "server/server_test_util.h"

using ojson = nlohmann::ordered_json;
using obxtest::http;
using srvtest::EngineServer;
using srvtest::script_of;

namespace {

// Blank lines are skipped, but a line that is not JSON makes the parse throw, which gtest reports
// as a failure of the calling test.
std::vector<ojson> json_lines(const std::string &body) {
    std::vector<ojson> out;
    std::istringstream in(body);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) out.push_back(ojson::parse(line));
    return out;
}

// The data lines of a server-sent-event body, in order.
std::vector<std::string> event_data(const std::string &body) {
    std::vector<std::string> out;
    std::istringstream in(body);
    std::string line;
    // rfind with position 0 matches only at the start of the line, and 6 is the length of "data:
    // ". Event names, comments and the blank lines between events are dropped.
    while (std::getline(in, line))
        if (line.rfind("data: ", 0) == 0) out.push_back(line.substr(6));
    return out;
}

// The server outlives a single test, so a test that reads generated text sets its own script
// before it posts and does not depend on what an earlier one left behind.
class ClientShapes : public srvtest::SharedEngineServer {};

TEST_F(ClientShapes, OllamaStreamsJsonLinesOnlyWhenAsked) {
    // Four pieces at 120 ms each take about 480 ms, which is why the checks below can ask for more
    // than 300 ms. The token counts are set apart from the pieces: the answer must report the 5
    // given here, although there are 4 pieces.
    server->set_script(ojson::parse(R"({"generate": {"pieces": ["one", " tw", "o", "###"],
        "delay_ms": 120, "stopreason": 1, "prompt_tokens": 4, "completion_tokens": 5}})"));
    struct Case {
        const char *path, *body;
        bool chat;
    } cases[] = {
        {"/api/generate", R"({"prompt": "x", "stream": true, "options": {"stop": ["###"]}})", false},
        {"/api/chat", R"({"messages": [{"role": "user", "content": "x"}], "stream": true,
                          "options": {"stop": ["###"]}})", true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.path);
        auto r = http("POST", server->url(c.path), c.body);
        ASSERT_EQ(r.status, 200);
        EXPECT_EQ(r.headers["content-type"], "application/x-ndjson");
        auto lines = json_lines(r.body);
        // At least two lines with text and the closing one; fewer would mean that the answer was
        // gathered up before it was sent. The assertion also makes lines.back() below valid.
        ASSERT_GE(lines.size(), 3u) << r.body;
        std::string text;
        // The last line is left out, since it alone says "done": true and carries the counts.
        // Writing i + 1 < size() avoids the wrap-around that size() - 1 would give on an empty
        // list.
        for (size_t i = 0; i + 1 < lines.size(); i++) {
            EXPECT_EQ(lines[i]["done"], false);
            // The chat route nests its text in a message, the generate route has it in a plain
            // "response" field.
            text += c.chat ? lines[i]["message"]["content"].get<std::string>() : lines[i]["response"].get<std::string>();
        }
        // The stop sequence was held back and cut, as in the event streams.
        EXPECT_EQ(text, "one two");
        const ojson &last = lines.back();
        EXPECT_EQ(last["done"], true);
        EXPECT_EQ(last["done_reason"], "stop");
        EXPECT_EQ(last["eval_count"], 5);
        EXPECT_EQ(last["prompt_eval_count"], 4);
        // The text has been sent in full by now, so the closing line repeats none of it; a client
        // that appends every line would otherwise show text twice.
        EXPECT_EQ(c.chat ? last["message"]["content"] : last["response"], "");
        // Durations in nanoseconds that add up: the pieces alone took most of half a second.
        long long total = last["total_duration"], load = last["load_duration"];
        long long prompt = last["prompt_eval_duration"], eval = last["eval_duration"];
        EXPECT_GT(total, 300'000'000LL);
        // 5 tokens at 1.5 ms make 7,500,000 ns. The figure comes from the engine's own timing, not
        // from the 480 ms the pieces took to arrive.
        EXPECT_EQ(eval, 5 * 1'500'000LL); // the engine's 1.5 ms per generated token
        EXPECT_GT(prompt, 0);
        // The parts may add up to less than the total, because time such as the delay between
        // pieces belongs to none of them.
        EXPECT_LE(load + prompt + eval, total);
        // Only the generate route returns "context": it must be there for the first case and
        // absent for the chat case.
        EXPECT_EQ(c.chat, !last.contains("context"));
    }
    // Without "stream" (or with false) the answer stays one object.
    for (const char *body : {R"({"prompt": "x"})", R"({"prompt": "x", "stream": false})"}) {
        auto r = http("POST", server->url("/api/generate"), body);
        EXPECT_EQ(r.headers["content-type"], "application/json");
        auto one = ojson::parse(r.body);
        EXPECT_EQ(one["done"], true);
        EXPECT_EQ(one["response"], "one two###"); // no stop sequence asked
        // The pieces still arrive slowly when the answer is not streamed, so the same lower bound
        // holds for the whole object.
        EXPECT_GT(one["total_duration"].get<long long>(), 300'000'000LL);
    }
}

TEST_F(ClientShapes, OllamaChatHonoursOptions) {
    // One piece without delay is enough, because this test looks at what the engine was asked and
    // not at what it answered.
    server->set_script(script_of({"a"}, 0));
    struct Case {
        const char *options;
        bool fills_context; // -1 and -2 run until a stop or the end of the context
        int max_length;
    } cases[] = {
        {R"({"num_predict": 5, "temperature": 0.25, "top_k": 7, "seed": 11})", false, 5},
        {R"({"num_predict": -1, "num_ctx": 1024})", true, 0},
        {R"({"num_predict": -2})", true, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.options);
        std::string body = std::string(R"({"messages": [{"role": "user", "content": "x"}], "options": )") +
                           c.options + "}";
        ASSERT_EQ(http("POST", server->url("/api/chat"), body).status, 200);
        // The engine's calls pile up over the requests, so the last one belongs to the post just
        // made. The status is asserted first, since a refused request would leave an older call in
        // that place.
        ojson call = server->engine_calls("generate").back();
        // max_length in the table is read only for a fixed num_predict. The two negative values
        // are checked against a lower bound, as the room they fill depends on the context and the
        // prompt.
        if (c.fills_context) {
            EXPECT_GT(call["max_length"].get<int>(), 256) << call.dump();
        } else {
            EXPECT_EQ(call["max_length"], c.max_length);
            EXPECT_EQ(call["temperature"], 0.25);
            EXPECT_EQ(call["top_k"], 7);
            EXPECT_EQ(call["seed"], 11);
        }
    }
}

// Each case is sound JSON with one field of the wrong type, or a message without its role, so the
// refusal comes from reading the fields and not from the JSON parser.
TEST_F(ClientShapes, RefusalsAreAnsweredInTheDialectsShape) {
    struct Case {
        const char *path, *body, *shape;
    } cases[] = {
        {"/v1/chat/completions", R"({"messages": "nope"})", "openai"},
        {"/v1/completions", R"({"prompt": "x", "max_tokens": "ten"})", "openai"},
        {"/v1/completions", R"({"prompt": [1, 2]})", "openai"},
        {"/api/chat", R"({"messages": [{"content": "no role"}]})", "ollama"},
        {"/api/generate", R"({"prompt": "x", "options": {"num_predict": "many"}})", "ollama"},
        {"/api/v1/generate", R"({"prompt": "x", "rep_pen": "strong"})", "detail"},
        {"/api/v1/generate", R"({"prompt": "x", "max_length": "long"})", "detail"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.body);
        auto r = http("POST", server->url(c.path), c.body);
        EXPECT_EQ(r.status, 400);
        ojson e = ojson::parse(r.body);
        if (std::string(c.shape) == "openai") {
            ASSERT_TRUE(e["error"].is_object()) << r.body;
            EXPECT_EQ(e["error"]["type"], "invalid_request_error");
            EXPECT_TRUE(e["error"]["message"].is_string());
            // param and code must be present, but contains is also true for a null value, so a
            // refusal that can name no field may still leave them null.
            EXPECT_TRUE(e["error"].contains("param"));
            EXPECT_TRUE(e["error"].contains("code"));
        } else if (std::string(c.shape) == "ollama") {
            EXPECT_TRUE(e["error"].is_string()) << r.body;
        } else {
            EXPECT_EQ(e["detail"]["type"], "bad_input") << r.body;
        }
    }
    auto r = ojson::parse(http("POST", server->url("/v1/chat/completions"), R"({"messages": "nope"})").body);
    // Here the refusal can name the field at fault, and param has to carry it.
    EXPECT_EQ(r["error"]["param"], "messages");
    // The server goes on serving.
    server->set_script(script_of({"fine"}, 0));
    EXPECT_EQ(http("POST", server->url("/api/v1/generate"), R"({"prompt": "x"})").status, 200);
}

// The order at the end of the stream is fixed: the chunk with the finish reason, the usage chunk,
// then [DONE]. The test therefore counts from the back, so the number of text chunks before them
// does not matter.
TEST_F(ClientShapes, OpenAiUsageChunkBeforeDone) {
    server->set_script(ojson::parse(R"({"generate": {"pieces": ["a", "b"], "delay_ms": 50, "stopreason": 1,
        "prompt_tokens": 6, "completion_tokens": 2}})"));
    for (const char *path : {"/v1/chat/completions", "/v1/completions"}) {
        SCOPED_TRACE(path);
        std::string body = std::string(path) == "/v1/completions"
                               ? R"({"prompt": "x", "stream": true, "stream_options": {"include_usage": true}})"
                               : R"({"messages": [{"role": "user", "content": "x"}], "stream": true,
                                    "stream_options": {"include_usage": true}})";
        auto data = event_data(http("POST", server->url(path), body).body);
        // This guards the size() - 2 and size() - 3 below, which would wrap around on a shorter
        // stream.
        ASSERT_GE(data.size(), 3u);
        EXPECT_EQ(data.back(), "[DONE]");
        ojson usage = ojson::parse(data[data.size() - 2]);
        // The usage chunk has an empty choices array and not a missing one, so clients that loop
        // over choices in each chunk need no special case.
        EXPECT_EQ(usage["choices"], ojson::array());
        // The total is 6 + 2 = 8. The comparison covers the order of the three keys too.
        EXPECT_EQ(usage["usage"], ojson::parse(R"({"prompt_tokens": 6, "completion_tokens": 2, "total_tokens": 8})"));
        EXPECT_EQ(ojson::parse(data[data.size() - 3])["choices"][0]["finish_reason"], "stop");
    }
    // Not asked: no usage chunk.
    auto plain = event_data(
        http("POST", server->url("/v1/completions"), R"({"prompt": "x", "stream": true})").body);
    // The search runs over the raw text, so the closing [DONE], which is not JSON, needs no
    // exception.
    for (auto &d : plain) EXPECT_EQ(d.find("\"usage\""), std::string::npos);
}

TEST_F(ClientShapes, AStreamedToolRequestWithoutACallSaysWhatTheWholeAnswerSays) {
    // Stop reason 2 must come out as "length", where the value 1 in the tests above comes out as
    // "stop".
    server->set_script(ojson::parse(R"({"generate": {"pieces": ["no call here"], "stopreason": 2}})"));
    // The object is left open on purpose: the first request closes it with a brace, the second
    // adds "stream" before closing it. Both requests are otherwise the same, so their answers can
    // be compared.
    std::string base = R"({"messages": [{"role": "user", "content": "x"}], "tool_choice": "required",
        "tools": [{"type": "function", "function": {"name": "f", "parameters": {"type": "object"}}}])";
    auto whole = ojson::parse(http("POST", server->url("/v1/chat/completions"), base + "}").body);
    auto &choice = whole["choices"][0];
    EXPECT_EQ(choice["message"]["content"], "no call here");
    // Even with tool_choice "required", text that holds no call is returned as content, beside an
    // empty list of calls.
    EXPECT_EQ(choice["message"]["tool_calls"], ojson::array());
    EXPECT_EQ(choice["finish_reason"], "length");

    auto data = event_data(http("POST", server->url("/v1/chat/completions"), base + R"(, "stream": true})").body);
    // Exactly three events: the text in one chunk, the finish reason and [DONE].
    ASSERT_EQ(data.size(), 3u);
    ojson first = ojson::parse(data[0]), second = ojson::parse(data[1]);
    EXPECT_EQ(first["choices"][0]["delta"]["content"], "no call here");
    // The streamed delta leaves the key out altogether, while the whole answer has an empty array.
    EXPECT_FALSE(first["choices"][0]["delta"].contains("tool_calls"));
    EXPECT_EQ(second["choices"][0]["finish_reason"], "length");
    EXPECT_EQ(data[2], "[DONE]");
}

TEST(Probes, HealthMetricsAndIconAreOpenAndHoldNoPromptText) {
    // The password is set so that the probes below, which send no Authorization header, show that
    // they are open even on a protected server.
    EngineServer s(script_of({"fine"}, 0), {"--password", "pw"});
    for (const char *path : {"/health", "/v1/health"}) {
        auto r = http("GET", s.url(path));
        EXPECT_EQ(r.status, 200) << path;
        EXPECT_EQ(r.body, R"({"status": "ok"})");
    }
    // The marker in the prompt is an unusual word, so finding it in the metrics text further down
    // could only mean that prompt text had leaked into them.
    auto gen = http("POST", s.url("/api/v1/generate"), R"({"prompt": "secret-marker-4711"})",
                    {{"Authorization", "Bearer pw"}});
    ASSERT_EQ(gen.status, 200);
    http("POST", s.url("/api/v1/generate"), R"({"prompt": "x"})"); // 401, without a queue place

    // The generation's answer arrives before its busy lock is let go (50 ms
    // later): read the counters once the engines are free again.
    auto m = http("GET", s.url("/metrics"));
    // At most 100 rounds of 20 ms, about 2 seconds. The newline in the search text ties the match
    // to the start of a line, so a comment line that mentions the name does not count. If the time
    // runs out, the check of ombrel_busy below reports it.
    for (int i = 0; i < 100 && m.body.find("\nombrel_busy 0") == std::string::npos; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        m = http("GET", s.url("/metrics"));
    }
    ASSERT_EQ(m.status, 200);
    EXPECT_EQ(m.headers["content-type"].rfind("text/plain", 0), 0u);
    EXPECT_EQ(m.body.find("secret-marker"), std::string::npos);
    // Every line is a comment or "name{labels} value" with a number.
    std::map<std::string, double> values;
    std::istringstream in(m.body);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        // The value stands after the last space; searching from the end keeps a space inside a
        // label value from splitting the line too early.
        size_t sp = line.rfind(' ');
        ASSERT_NE(sp, std::string::npos) << line;
        size_t used = 0;
        double v = std::stod(line.substr(sp + 1), &used);
        // stod stops quietly at the first character it cannot use, so the length it consumed must
        // equal everything after the space; "12abc" would use 2 of 5 and fail.
        EXPECT_EQ(used, line.size() - sp - 1) << line;
        values[line.substr(0, sp)] = v;
    }
    EXPECT_EQ(values["ombrel_requests_total{group=\"generation\",status=\"200\"}"], 1);
    EXPECT_EQ(values["ombrel_requests_total{group=\"generation\",status=\"401\"}"], 1);
    // This can only be a lower bound: the two health probes give 2, and the number of metrics
    // reads depends on how long the wait above took.
    EXPECT_GE(values["ombrel_requests_total{group=\"get\",status=\"200\"}"], 2); // and the start-up probes
    // The refused request appears under its status 401 but does not count as a generation.
    EXPECT_EQ(values["ombrel_generations_total"], 1);
    EXPECT_EQ(values["ombrel_prompt_tokens_total"], 3);
    EXPECT_EQ(values["ombrel_generated_tokens_total"], 1);
    // The seconds vary from run to run, so only the presence of the name is checked. count is used
    // because reading through [] would insert a missing name.
    EXPECT_EQ(values.count("ombrel_generation_seconds_total"), 1u);
    EXPECT_EQ(values["ombrel_queue_length"], 0);
    EXPECT_EQ(values["ombrel_busy"], 0);

    auto icon = http("GET", s.url("/favicon.ico"));
    EXPECT_EQ(icon.status, 200);
    EXPECT_EQ(icon.headers["content-type"], "image/png");
    // The first 8 bytes are the PNG signature, compared by explicit length.
    EXPECT_EQ(icon.body.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

// Holds a port on every family the program would bind.
struct PortHolder {
    // The sockets stay open as long as the object lives, and that is what keeps the port taken;
    // the destructor closes them.
    std::vector<int> fds;
    int port = 0;
    PortHolder() {
        // free_port only names a number; the port is held once bind and listen below succeed. A
        // failure on IPv4 throws, so the test cannot go on with a port that nobody holds.
        port = obxtest::free_port();
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        // The zeroed address is the wildcard, so the port is taken on every IPv4 interface and not
        // just on loopback.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        if (bind(fd, (sockaddr *)&a, sizeof a) != 0 || listen(fd, 4) != 0) throw std::runtime_error("cannot hold port");
        fds.push_back(fd);
        int fd6 = socket(AF_INET6, SOCK_STREAM, 0);
        // On a machine without IPv6 the socket call fails, and holding IPv4 alone is enough.
        if (fd6 >= 0) {
            int one = 1;
            // Without this option an IPv6 wildcard socket on Linux also claims the IPv4 side, and
            // the bind would collide with the socket opened above.
            setsockopt(fd6, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
            sockaddr_in6 b{};
            b.sin6_family = AF_INET6;
            b.sin6_port = htons(uint16_t(port));
            if (bind(fd6, (sockaddr *)&b, sizeof b) == 0 && listen(fd6, 4) == 0) fds.push_back(fd6);
            else close(fd6);
        }
    }
    ~PortHolder() {
        for (int fd : fds) close(fd);
    }
};

TEST(Listener, ATakenPortEndsTheStartWithTheReason) {
    PortHolder taken;
    auto t0 = std::chrono::steady_clock::now();
    // The limit of 60 seconds catches a program that starts serving after all or hangs; such a run
    // shows as exit code -1, which the checks below tell apart from an ordinary failure.
    auto r = obxtest::run_ombrel({"--model", obxtest::tiny_model(), "--port", std::to_string(taken.port), "--quiet"},
                                 "", 60);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.exit_code, -1) << "killed by the time limit";
    EXPECT_LT(secs, 20);
    std::string port = std::to_string(taken.port);
    // Two messages are expected: the warning about the port, and then the failure to listen with
    // the system's own reason.
    EXPECT_NE(r.out.find("Warning: Port " + port + " already appears to be in use by another program."),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Could not listen on port " + port + ": Address already in use"), std::string::npos)
        << r.out;
}

} // namespace
