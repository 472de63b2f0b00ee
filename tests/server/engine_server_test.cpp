// The real program over the scriptable test engine: stream pieces, queueing,
// aborts, and the listener's families and TLS.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "server/server_test_util.h"

using ojson = nlohmann::ordered_json;
using obxtest::http;
using srvtest::EngineServer;
using srvtest::script_of;

namespace {

// Runs HTTP requests against a live server whose engine follows a JSON script, then checks both
// the answers and the calls the engine recorded. Most tests share one server through the
// EngineStream fixture, so each of them sets its own script first, and those that count new engine
// calls compare with a count taken beforehand. events_of cuts a streamed body into blocks, while
// perf reads the busy flag and the queue length, so tests can wait for a state instead of sleeping
// a fixed time. The mode and listener tests start their own servers, several with extra
// command-line options.
struct Event {
    std::string name; // "message" for the native stream, "" otherwise
    std::string data;
};

// Splits a server-sent-event body into its blocks.
std::vector<Event> events_of(const std::string &body) {
    std::vector<Event> out;
    size_t pos = 0;
    while (pos < body.size()) {
        // A blank line ends a block. In "data: a\n\ndata: b" the first end is 7, so pos moves to 9
        // and the rest forms the second block. A last block without a blank line after it runs to
        // the end of the body and still counts, which the closing "data: [DONE]" relies on.
        size_t end = body.find("\n\n", pos);
        std::string block = body.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? body.size() : end + 2;
        Event e;
        size_t lp = 0;
        while (lp < block.size()) {
            size_t le = block.find('\n', lp);
            std::string line = block.substr(lp, le == std::string::npos ? std::string::npos : le - lp);
            lp = le == std::string::npos ? block.size() : le + 1;
            // rfind with position 0 can match only at the start of the line, so it works as a
            // prefix test. The prefixes are 7 and 6 characters long, hence the two offsets. A
            // later data line in the same block replaces an earlier one.
            if (line.rfind("event: ", 0) == 0) e.name = line.substr(7);
            if (line.rfind("data: ", 0) == 0) e.data = line.substr(6);
        }
        // A block with neither field is recorded too, so stray blank lines in a body show up as
        // empty events and upset the counts the tests make.
        out.push_back(e);
    }
    return out;
}

// Asks the server afresh on every call, which makes it usable as a polling condition. The route
// answers while a generation holds the engine, as the tests waiting for idle to become 0 depend
// on.
ojson perf(const EngineServer &s) { return ojson::parse(http("GET", s.url("/api/extra/perf")).body); }

using obxtest::wait_until;

// The recorded engine calls can already hold those of earlier tests on the same server, so a test
// must never expect an absolute number of calls.
class EngineStream : public srvtest::SharedEngineServer {};

// The two bytes of one accented letter, C3 and A9, come in separate pieces, and the stop sequence
// comes one "#" at a time. The stream has to wait for the second byte before it can send the
// letter as valid UTF-8, and has to keep back a "#" that may still grow into "###".
TEST_F(EngineStream, NativeJoinsSplitCharactersAndHoldsBackStopSequence) {
    // (the engine script writes raw bytes as \xNN)
    server->set_script(script_of({"Hel", "lo \\xc3", "\\xa9", " wor", "ld", "#", "#", "#"}, 60));
    auto r = http("POST", server->url("/api/extra/generate/stream"),
                  R"({"prompt": "x", "max_length": 20, "stop_sequence": ["###"]})");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["content-type"], "text/event-stream");
    EXPECT_EQ(r.headers["x-accel-buffering"], "no");
    // The length of a stream is not known when its headers go out, so none may be announced.
    EXPECT_EQ(r.headers.count("content-length"), 0u);
    auto evs = events_of(r.body);
    ASSERT_GE(evs.size(), 2u) << r.body; // the pieces come over several polls
    std::string text;
    // Only the last event may carry a finish reason. A client that sees one earlier would stop
    // reading and lose the rest of the text.
    for (size_t i = 0; i < evs.size(); i++) {
        EXPECT_EQ(evs[i].name, "message");
        ojson d = ojson::parse(evs[i].data);
        text += d["token"].get<std::string>();
        if (i + 1 < evs.size()) { EXPECT_TRUE(d["finish_reason"].is_null()) << evs[i].data; }
        else EXPECT_EQ(d["finish_reason"], "stop");
    }
    EXPECT_EQ(text, "Hello \xc3\xa9 world");
    // The native stream closes its last event with a blank line, unlike the OpenAI routes tested
    // further down.
    EXPECT_EQ(r.body.substr(r.body.size() - 2), "\n\n");
}

TEST_F(EngineStream, AStreamThatNeverReachesTheEngineSendsNothingOfTheLastOne) {
    server->set_script(script_of({"sec", "ret"}, 0));
    // The whole answer must really hold "secret" first. Otherwise the later check that nothing of
    // it leaks would pass without proving anything.
    ASSERT_NE(http("POST", server->url("/api/v1/generate"), R"({"prompt": "a"})").body.find("secret"), std::string::npos);
    // A value the generation call refuses: the engine is never called for this one.
    auto r = http("POST", server->url("/api/extra/generate/stream"), R"({"prompt": "x", "max_length": "abc"})");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body.find("sec"), std::string::npos) << r.body;
    auto evs = events_of(r.body);
    // The refused value shows neither in the status nor as an error text: the client gets one
    // ordinary closing event with an empty token, so its reading loop ends in the usual way.
    ASSERT_EQ(evs.size(), 1u) << r.body;
    EXPECT_EQ(evs[0].data, R"({"token": "", "finish_reason": "length"})");
}

TEST_F(EngineStream, ASlowStartingGenerationNeverShowsTheLastOne) {
    server->set_script(script_of({"sec", "ret"}, 0));
    ASSERT_NE(http("POST", server->url("/api/v1/generate"), R"({"prompt": "a"})").body.find("secret"), std::string::npos);
    // The engine takes longer to start than the stream's first look at it.
    ojson slow = script_of({"new", " text"}, 0);
    // The delay goes into the script's "generate" object before the script is set. For 900 ms the
    // stream is open while the engine has produced nothing new, which is when the old text could
    // be picked up by mistake.
    slow["generate"]["start_delay_ms"] = 900;
    server->set_script(slow);
    auto r = http("POST", server->url("/api/extra/generate/stream"), R"({"prompt": "x"})");
    ASSERT_EQ(r.status, 200);
    // The search is for "sec" and not "secret" because a stream may split the text over events,
    // and then the full word would never appear in the body. "new" is looked for without " text"
    // for the same reason.
    EXPECT_EQ(r.body.find("sec"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("new"), std::string::npos) << r.body;
}

// The same "###" that the first test sees removed must arrive here as text, because trim_stop is
// false and there is no reason to wait for the end of a possible stop sequence.
TEST_F(EngineStream, NothingHeldBackWithoutTrimStop) {
    server->set_script(script_of({"a", "#", "#", "#"}, 30));
    auto r = http("POST", server->url("/api/extra/generate/stream"),
                  R"({"prompt": "x", "stop_sequence": ["###"], "trim_stop": false})");
    std::string text;
    for (auto &e : events_of(r.body)) text += ojson::parse(e.data)["token"].get<std::string>();
    EXPECT_EQ(text, "a###");
}

TEST_F(EngineStream, OpenAiTextAndChatEndWithDone) {
    server->set_script(script_of({"one", " two"}, 50, 2));
    struct Case {
        std::string path, body, object;
    };
    // Both routes run on one script and differ in where a chunk keeps its text: choices[0].text
    // for completions, choices[0].delta.content for chat.
    for (auto &c : std::vector<Case>{
             {"/v1/completions", R"({"prompt": "x", "stream": true})", "text_completion"},
             {"/v1/chat/completions", R"({"messages": [{"role": "user", "content": "x"}], "stream": true})",
              "chat.completion.chunk"}}) {
        auto r = http("POST", server->url(c.path), c.body);
        ASSERT_EQ(r.status, 200) << c.path;
        // "data: [DONE]" has 12 characters. A shorter body would make the unsigned subtraction
        // below wrap round and substr throw, so the test stops here instead.
        ASSERT_GE(r.body.size(), 12u);
        EXPECT_EQ(r.body.substr(r.body.size() - 12), "data: [DONE]") << c.path; // no blank line after it
        auto evs = events_of(r.body);
        ASSERT_GE(evs.size(), 2u);
        std::string text;
        // The last event is "[DONE]", which is not JSON, so the loop ends before it. With three
        // events i takes 0 and 1, and i + 2 == 3 picks event 1 as the last chunk, the one that
        // carries the finish reason.
        for (size_t i = 0; i + 1 < evs.size(); i++) {
            ojson d = ojson::parse(evs[i].data);
            EXPECT_EQ(d["object"], c.object);
            EXPECT_EQ(d["id"], "ombrel");
            auto &ch = d["choices"][0];
            text += c.object == "text_completion" ? ch["text"].get<std::string>()
                                                  : ch["delta"]["content"].get<std::string>();
            if (i + 2 == evs.size()) { EXPECT_EQ(ch["finish_reason"], "length"); }
            else EXPECT_TRUE(ch["finish_reason"].is_null());
        }
        EXPECT_EQ(text, "one two") << c.path;
        EXPECT_EQ(evs.back().data, "[DONE]");
    }
}

TEST_F(EngineStream, StreamedChatWithToolsSendsTheToolCallSequence) {
    std::string call = R"([{"id": "c1", "type": "function", "function": {"name": "f", "arguments": {"q": "yes"}}}])";
    // The only piece is "x" while the final text is the tool call. Exactly three events are
    // expected below, so the raw piece must not reach the client as an event of its own.
    server->set_script({{"generate", {{"pieces", {"x"}}, {"text", call}, {"stopreason", 1}}}});
    std::string body = R"({"messages": [{"role": "user", "content": "x"}], "stream": true, "tool_choice": "required",
        "tools": [{"type": "function", "function": {"name": "f", "parameters": {"type": "object"}}}]})";
    auto r = http("POST", server->url("/v1/chat/completions"), body);
    ASSERT_EQ(r.status, 200);
    auto evs = events_of(r.body);
    ASSERT_EQ(evs.size(), 3u) << r.body;
    ojson first = ojson::parse(evs[0].data);
    auto &calls = first["choices"][0]["delta"]["tool_calls"];
    ASSERT_EQ(calls.size(), 1u) << evs[0].data;
    // The scripted call has no index. The server adds it, and clients need it to put the parts of
    // a streamed call together.
    EXPECT_EQ(calls[0]["index"], 0);
    // The arguments are an object in the script but leave as a string holding JSON, the form the
    // OpenAI format uses.
    EXPECT_EQ(calls[0]["function"]["arguments"], "{\"q\": \"yes\"}");
    EXPECT_TRUE(first["choices"][0]["delta"]["content"].is_null());
    EXPECT_EQ(ojson::parse(evs[1].data)["choices"][0]["finish_reason"], "tool_calls");
    EXPECT_EQ(evs[2].data, "[DONE]");
}

TEST_F(EngineStream, LogprobsOnlyWhenNotStreamed) {
    server->set_script(ojson::parse(R"({"generate": {"pieces": ["a", "b"], "stopreason": 1},
        "logprobs": [{"token": "a", "logprob": -0.5, "alternatives": [["a", -0.5], ["b", -2.0]]}]})"));
    auto whole = ojson::parse(http("POST", server->url("/v1/completions"), R"({"prompt": "x", "logprobs": 2})").body);
    // lp refers into whole, so whole has to stay alive and unchanged while lp is read.
    auto &lp = whole["choices"][0]["logprobs"];
    ASSERT_TRUE(lp.is_object()) << whole.dump();
    EXPECT_EQ(lp["tokens"], ojson::array({"a"}));
    // The script lists the alternatives as pairs, and the answer turns them into an object keyed
    // by token, so "b" leads to -2.0.
    EXPECT_EQ(lp["top_logprobs"][0]["b"], -2.0);
    auto streamed = http("POST", server->url("/v1/completions"), R"({"prompt": "x", "logprobs": 2, "stream": true})");
    EXPECT_EQ(streamed.body.find("logprobs"), std::string::npos);
}

TEST_F(EngineStream, OllamaGenerateCarriesContextIds) {
    server->set_script(ojson::parse(R"({"generate": {"pieces": ["hi"], "stopreason": 1},
        "token_count": {"count": 3, "ids": [7, 8, 9]}})"));
    auto r = ojson::parse(http("POST", server->url("/api/generate"), R"({"prompt": "x"})").body);
    EXPECT_EQ(r["response"], "hi");
    // These are the scripted ids passed on unchanged. The checks that follow look at which text
    // the server sent to be counted.
    EXPECT_EQ(r["context"], ojson::parse("[7, 8, 9]"));
    // The ids cover the prompt body and the answer, without special tokens.
    auto counts = server->engine_calls("token_count");
    ASSERT_FALSE(counts.empty());
    std::string counted = counts.back()["text"].get<std::string>();
    EXPECT_NE(counted.find("x"), std::string::npos);
    EXPECT_EQ(counted.substr(counted.size() - 2), "hi");
    EXPECT_EQ(counts.back()["addspecial"], 0);
    EXPECT_EQ(r["done_reason"], "stop");
    std::string at = r["created_at"].get<std::string>();
    // The time ends in a numeric UTC offset of six characters, not in "Z".
    EXPECT_EQ(at.substr(at.size() - 6), "+00:00");
}

TEST_F(EngineStream, ClientDisconnectAbortsTheGeneration) {
    std::vector<std::string> many(200, "x");
    server->set_script(script_of(many, 50));
    std::string body = R"({"prompt": "x", "max_length": 200})";
    // The request is written by hand because http() reads an answer to its end, while this client
    // has to leave in the middle of one.
    std::string req = "POST /api/extra/generate/stream HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\n\r\n" + body;
    size_t before = server->engine_calls("abort_generate").size();
    // Close as soon as the first event has arrived.
    std::string got = srvtest::raw_exchange("127.0.0.1", server->port, req, 20, 1);
    // An empty answer would mean the client left before the stream had begun, and the test would
    // no longer be about a running stream.
    ASSERT_FALSE(got.empty());
    // The stream notices at its next write; the engine is asked to abort and
    // the busy lock comes free long before the 10 seconds of scripted pieces.
    EXPECT_TRUE(wait_until([&] { return server->engine_calls("abort_generate").size() > before; }, 8));
    // Asking for an abort is not enough: idle turns to 1 only when the job has let go of the lock,
    // and the next test needs a free engine.
    EXPECT_TRUE(wait_until([&] { return perf(*server)["idle"] == 1; }, 8));
}

// A whole answer is written only after the generation ends, so no failing write can reveal the
// closed connection in the meantime. The server has to notice it while the engine is still
// working.
TEST_F(EngineStream, ClientHangingUpDuringAWholeGenerationFreesTheEngine) {
    std::vector<std::string> many(200, "x");
    server->set_script(script_of(many, 50)); // ten seconds of pieces
    std::string body = R"({"prompt": "x", "max_length": 200})";
    std::string req = "POST /api/v1/generate HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    size_t before = server->engine_calls("abort_generate").size();
    size_t gens = server->engine_calls("generate").size();
    // The client gives up after 0.3 seconds, long before any answer.
    EXPECT_EQ(srvtest::raw_exchange("127.0.0.1", server->port, req, 0.3), "");
    // Exactly one new call shows that the job had reached the engine before the client left, so
    // what follows is the abort of a running job and not of a waiting one.
    EXPECT_EQ(server->engine_calls("generate").size(), gens + 1);
    // The clock starts once the client is gone. The two waits below allow 3 seconds each, but the
    // last check of the test holds the abort, the release of the lock and the next answer together
    // to under one second.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(wait_until([&] { return server->engine_calls("abort_generate").size() > before; }, 3));
    EXPECT_TRUE(wait_until([&] { return perf(*server)["idle"] == 1; }, 3));
    // The next request is served within a second of the hang-up.
    server->set_script(script_of({"y"}, 0));
    auto next = http("POST", server->url("/api/v1/generate"), R"({"prompt": "b"})");
    EXPECT_EQ(next.status, 200);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 1.0);
}

TEST_F(EngineStream, AClientThatEndsItsSendingSideStillGetsItsAnswer) {
    // Ending the sending side after a whole request is legal HTTP: the client
    // still reads. Only a client that is really gone stops its job (above).
    server->set_script(script_of({"a", "b", "c"}, 300)); // a generation of about a second
    struct Case {
        const char *name;
        std::string path, body, expect_in_body;
    };
    // The first route answers at once, while the second works for about 900 ms (three pieces, 300
    // ms apart), long enough for the server to mistake the half-closed client for one that has
    // gone.
    const std::vector<Case> cases = {
        {"immediate route", "/api/extra/tokencount", R"({"prompt": "abc"})", "\"value\""},
        {"whole generation", "/api/v1/generate", R"({"prompt": "x", "max_length": 3})", "abc"},
    };
    for (const auto &c : cases) {
        const std::string req = "POST " + c.path + " HTTP/1.1\r\nContent-Length: " +
                                std::to_string(c.body.size()) + "\r\n\r\n" + c.body;
        std::string got = srvtest::raw_exchange("127.0.0.1", server->port, req, 20, 0, true);
        // An interim answer may come first: it is how a closed client is told from a half-closed one.
        const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
        // Only this exact text at the very start is removed, so that the status line can then be
        // checked at position 0. An answer without it stays as it is.
        if (got.rfind(interim, 0) == 0) got.erase(0, interim.size());
        EXPECT_EQ(got.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << c.name << ": " << got;
        EXPECT_NE(got.find(c.expect_in_body), std::string::npos) << c.name << ": " << got;
    }
    EXPECT_TRUE(wait_until([&] { return perf(*server)["idle"] == 1; }, 3));
}

TEST_F(EngineStream, LongTextIsCountedInBoundedPiecesUpToTheCap) {
    // Every piece reports 30000 tokens: three pieces are past the 50000 cap, so
    // the answer is the capped one and the whole text never reaches the engine.
    server->set_script({{"token_count", {{"count", 30000}}}});
    size_t before = server->engine_calls("token_count").size();
    std::string prompt(3 << 20, 'a');
    // The prompt is 3 MiB, 3145728 letters, with a space at every thousandth position so that it
    // does not consist of one endless word.
    for (size_t i = 1000; i < prompt.size(); i += 1000) prompt[i] = ' ';
    auto r = http("POST", server->url("/api/extra/tokencount"), ojson{{"prompt", prompt}}.dump());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"value": 0, "ids": []})");
    auto calls = server->engine_calls("token_count");
    ASSERT_GT(calls.size(), before);
    // The last call counts "": the engine keeps a thread's ids until its next
    // count, and server threads live as long as the program.
    EXPECT_EQ(calls.back()["text"], "");
    // The closing count of "" is taken off so that the checks below see just the real pieces. The
    // loop starts at before because earlier calls come first in the list.
    calls.pop_back();
    for (size_t i = before; i < calls.size(); i++) EXPECT_LE(calls[i]["text"].get<std::string>().size(), 1u << 20);
    EXPECT_LE(calls.size() - before, 3u);
    // A short text is still counted whole, in one call.
    server->set_script({{"token_count", {{"ids", {5, 6}}}}});
    before = server->engine_calls("token_count").size();
    EXPECT_EQ(http("POST", server->url("/api/extra/tokencount"), R"({"prompt": "ab"})").body, R"({"value": 2, "ids": [5, 6]})");
    // Exactly one more call, so a short text does not get the extra count of "" either.
    EXPECT_EQ(server->engine_calls("token_count").size(), before + 1);
}

TEST_F(EngineStream, ValidJsonWithLoneSurrogateOrHugeIntegerIsServed) {
    // Valid JSON that a plain reader refuses is served, not answered "Error parsing input.".
    server->set_script({{"token_count", {{"ids", {7}}}}, {"generate", {{"pieces", {"fine"}}}}});
    // A 1 followed by 399 zeros fits neither a 64-bit integer nor a double, whose largest value is
    // about 1.8e308.
    std::string big = "1" + std::string(399, '0');
    auto count = http("POST", server->url("/api/extra/tokencount"), R"({"prompt": "a\ud800", "n": )" + big + "}");
    EXPECT_EQ(count.status, 200);
    EXPECT_EQ(count.body, R"({"value": 1, "ids": [7]})");
    auto calls = server->engine_calls("token_count");
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back()["text"], "a\xef\xbf\xbd"); // the lone surrogate became U+FFFD
    auto gen = http("POST", server->url("/api/v1/generate"), R"({"prompt": "\udfff", "n": -)" + big + "}");
    EXPECT_EQ(gen.status, 200);
    EXPECT_NE(gen.body.find("fine"), std::string::npos) << gen.body;
}

TEST_F(EngineStream, QueueWaitsSixAndRefusesTheSeventh) {
    std::vector<std::string> slow(40, "x");
    server->set_script(script_of(slow, 50)); // two seconds per generation
    // Atomic because seven client threads add to it.
    std::atomic<int> ok{0};
    std::vector<std::thread> ts;
    ts.emplace_back([&] {
        if (http("POST", server->url("/api/v1/generate"), R"({"prompt": "a"})").status == 200) ok++;
    });
    // The first request must hold the engine before the others start, or thread timing would
    // decide which one runs and which ones wait.
    ASSERT_TRUE(wait_until([&] { return perf(*server)["idle"] == 0; }));
    for (int i = 0; i < 6; i++)
        ts.emplace_back([&] {
            if (http("POST", server->url("/api/v1/generate"), R"({"prompt": "b"})").status == 200) ok++;
        });
    // All six places are taken while the first job still runs, so the request from this thread is
    // the seventh that would have to wait.
    ASSERT_TRUE(wait_until([&] { return perf(*server)["queue"] == 6; }));
    auto refused = http("POST", server->url("/api/v1/generate"), R"({"prompt": "c"})");
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body, R"({"detail": {"msg": "Server is busy; please try again later.", "type": "service_unavailable"}})");
    server->set_script(script_of({"y"}, 0)); // the waiting ones finish quickly
    for (auto &t : ts) t.join();
    // One running and six waiting requests make seven. The count can be read plainly because the
    // threads have been joined.
    EXPECT_EQ(ok, 7);
    EXPECT_EQ(perf(*server)["queue"], 0);
}

TEST_F(EngineStream, AbortByKeyAndDeferredAbortOfAQueuedKey) {
    std::vector<std::string> slow(100, "x");
    server->set_script(script_of(slow, 50));
    size_t gens_at_start = server->engine_calls("generate").size();
    // Written by the client thread and read only after its join, as is queued below.
    ojson first;
    std::thread running([&] {
        first = ojson::parse(http("POST", server->url("/api/v1/generate"), R"({"prompt": "a", "genkey": "KA"})").body);
    });
    // An idle of 0 would say only that the lock is taken. A new generate call shows that the
    // engine is really working on KA.
    ASSERT_TRUE(wait_until([&] { return server->engine_calls("generate").size() > gens_at_start; }));
    ojson queued;
    std::thread waiting([&] {
        queued = ojson::parse(http("POST", server->url("/api/v1/generate"), R"({"prompt": "b", "genkey": "KB"})").body);
    });
    ASSERT_TRUE(wait_until([&] { return perf(*server)["queue"] == 1; }));
    // Taken while KA runs, so a call made for KB would show as one more at the end of the test.
    size_t gens_before = server->engine_calls("generate").size();

    // A key-less abort while someone waits does nothing.
    EXPECT_EQ(http("POST", server->url("/api/extra/abort"), "{}").body, R"({"success": "false", "done": "false"})");
    // The queued key is marked for later.
    EXPECT_EQ(http("POST", server->url("/api/extra/abort"), R"({"genkey": "KB"})").body,
              R"({"success": "true", "done": "false"})");
    // The running key aborts at once.
    EXPECT_EQ(http("POST", server->url("/api/extra/abort"), R"({"genkey": "KA"})").body,
              R"({"success": "true", "done": "true"})");
    running.join();
    waiting.join();
    ASSERT_TRUE(first.contains("results")) << first.dump();
    EXPECT_LT(first["results"][0]["text"].get<std::string>().size(), 100u);
    // The aborted waiter gets an ordinary result with empty text, not an error.
    EXPECT_EQ(queued["results"][0]["text"], "");
    EXPECT_EQ(server->engine_calls("generate").size(), gens_before); // KB never reached the engine
}

TEST(EngineServerModes, SingleUserRefusesTheSecondRequest) {
    std::vector<std::string> slow(40, "x");
    EngineServer s(script_of(slow, 50), {"--multiuser", "0"});
    std::thread t([&] { http("POST", s.url("/api/v1/generate"), R"({"prompt": "a"})"); });
    ASSERT_TRUE(wait_until([&] { return perf(s)["idle"] == 0; }));
    EXPECT_EQ(http("POST", s.url("/api/v1/generate"), R"({"prompt": "b"})").status, 503);
    s.set_script(script_of({"y"}, 0));
    // The thread uses s by reference, so it has to end before s is destroyed.
    t.join();
}

TEST(Listener, BothFamiliesAnswerOnTheSamePort) {
    if (!srvtest::ipv6_loopback_works()) GTEST_SKIP() << "no IPv6 loopback on this host";
    EngineServer s(script_of({}, 0));
    EXPECT_EQ(http("GET", s.url("/api/extra/version", "127.0.0.1")).status, 200);
    EXPECT_EQ(http("GET", s.url("/api/extra/version", "::1")).status, 200);
}

TEST(Listener, IPv4HostLeavesIPv6Unbound) {
    EngineServer s(script_of({}, 0), {"--host", "127.0.0.1"});
    EXPECT_EQ(http("GET", s.url("/api/extra/version")).status, 200);
    // A failed IPv6 bind is only logged; the request above shows that the server goes on serving
    // IPv4.
    EXPECT_NE(s.proc->log().find("IPv6 Socket Failed to Bind. IPv6 will be unavailable."), std::string::npos);
}

TEST(Listener, TlsOnBothFamiliesWithASelfSignedPair) {
    // Declared before the server and so destroyed after it, which keeps the certificate and key
    // files in place for as long as the server runs.
    obxtest::TempDir d;
    obxtest::make_test_certificate(d.file("cert.pem"), d.file("key.pem"));
    EngineServer s(script_of({"ok"}, 0), {"--ssl", d.file("cert.pem"), d.file("key.pem")});
    auto r = http("POST", s.url("/api/v1/generate"), R"({"prompt": "x"})");
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("\"ok\""), std::string::npos);
    if (srvtest::ipv6_loopback_works()) { EXPECT_EQ(http("GET", s.url("/api/extra/version", "::1")).status, 200); }
    // A plain HTTP client gets no HTTP answer.
    std::string plain = srvtest::raw_exchange("127.0.0.1", s.port, "GET /api/extra/version HTTP/1.0\r\n\r\n", 15);
    // The plain request is no TLS handshake, so the client may read nothing or some non-HTTP
    // bytes, but no HTTP success line.
    EXPECT_EQ(plain.find("HTTP/1.0 200"), std::string::npos);
    // A silent client is dropped after the handshake time limit and the server still answers.
    EXPECT_EQ(http("GET", s.url("/api/extra/version")).status, 200);
}

TEST(Listener, InterruptEndsWithStatusZero) {
    EngineServer s(script_of({}, 0));
    // SIGINT is what Ctrl+C sends. A status of 0 means the program ended by its own orderly exit.
    EXPECT_EQ(s.proc->stop(SIGINT), 0);
}

} // namespace
