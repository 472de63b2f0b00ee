// The request frame served in memory: routing (with the media engine table),
// answers, headers, passwords, body limits, admission and the generation
// controls (no engine bound).
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "engine/loaded_models.h"
#include "engine/textgen.h"
#include "server/admission.h"
#include "server/generation.h"
#include "server/handler.h"
#include "server/media_engines.h"
#include "server/routes.h"
#include "server/server_state.h"
#include "server/shared_sessions.h"
#include "server/server_test_util.h"
#include "settings/settings.h"

using srvtest::get_request;
using srvtest::post_request;
using srvtest::serve_memory;

namespace {

// Passes raw request text to the server code through serve_memory and checks the status, headers
// and body of the reply. The tests set up a situation through the program's global state: args,
// the password, the modelbusy lock, the requestsinqueue counter, the abort keys and the save
// store. That state outlives a test, so whatever a test changes has to be put back before the next
// one runs. The admission and media engine tests also call the queue rules, the tickets and the
// routing tables directly.
const std::vector<std::string> cors_names = {"access-control-allow-origin", "access-control-allow-methods",
                                             "access-control-allow-headers", "cache-control"};

// The CORS and cache headers close every header block, in this order.
void expect_common_headers(const srvtest::Reply &r, const std::string &what) {
    auto names = r.header_names();
    // Six is server and date plus the four names above. A failing ASSERT leaves only this helper,
    // and the calling test goes on.
    ASSERT_GE(names.size(), 6u) << what;
    EXPECT_EQ(names[0], "server") << what;
    EXPECT_EQ(names[1], "date") << what;
    auto it = std::find(names.begin(), names.end(), "access-control-allow-origin");
    ASSERT_NE(it, names.end()) << what;
    for (size_t i = 0; i < cors_names.size(); i++) EXPECT_EQ(*(it + long(i)), cors_names[i]) << what;
    EXPECT_EQ(r.header("access-control-allow-origin"), "*") << what;
    EXPECT_EQ(r.header("cache-control"), "no-store") << what;
    // Replies carry version 1.0 even though the requests say 1.1.
    EXPECT_EQ(r.status_line.substr(0, 9), "HTTP/1.0 ") << what;
}

// Sets the global password for one test. The destructor clears it even when a failing ASSERT
// leaves the test early. It clears and does not restore, so two scopes must not be nested.
struct PasswordScope {
    explicit PasswordScope(const std::string &p) { password = p; }
    ~PasswordScope() { password.clear(); }
};

TEST(Frame, GetRouteTable) {
    struct Case {
        std::string path;
        int status;
        std::string body_or_location;
    };
    std::string not_found = "Error: Ombrel HTTP Server is running, but this endpoint does not exist. Please check the URL.";
    // The rows cover a trailing slash, a foreign prefix and a query, which must all reach the same
    // route. For a 302 the third column is the location, otherwise it is the whole body.
    std::vector<Case> cases = {
        {"/api/v1/model", 200, "{\"result\": \"inactive\"}"},
        {"/api/v1/model/", 200, "{\"result\": \"inactive\"}"},
        {"/some/prefix/api/latest/model", 200, "{\"result\": \"inactive\"}"},
        {"/api/v1/model?x=1", 200, "{\"result\": \"inactive\"}"}, // the query takes no part in routing
        {"/api/v1/info/version", 200, "{\"result\": \"1.2.5\"}"},
        {"/api/v1/config/soft_prompts_list", 200, "{\"values\": []}"},
        {"/api/v1", 302, "/api"},
        {"/anything/api", 302, "/api"},
        {"/nothing/here", 404, not_found},
    };
    for (auto &c : cases) {
        auto r = serve_memory(get_request(c.path));
        EXPECT_EQ(r.status, c.status) << c.path;
        if (c.status == 302) {
            EXPECT_EQ(r.header("location"), c.body_or_location) << c.path;
            // A redirect carries its target in the header alone.
            EXPECT_EQ(r.body, "") << c.path;
        } else {
            EXPECT_EQ(r.body, c.body_or_location) << c.path;
        }
        expect_common_headers(r, c.path);
    }
    // "/api" itself is the documentation page, not the redirect.
    EXPECT_NE(serve_memory(get_request("/api")).status, 302);
}

TEST(Frame, AQueryStringTakesNoPartInRouting) {
    // Each route answers a target with a query as it answers its bare path:
    // every route that matches an exact path, and some matched by their end
    // or start, GET and POST, immediate and generation routes alike.
    struct Case {
        const char *method, *path, *body;
    };
    const Case cases[] = {
        {"GET", "/", ""},
        {"GET", "/noscript", ""},
        {"GET", "/api", ""},
        {"GET", "/docs", ""},
        {"GET", "/v1", ""},
        {"GET", "/props", ""},
        {"GET", "/api/version", ""},
        {"GET", "/api/ps", ""},
        {"GET", "/api/extra/preloadstory", ""},
        {"GET", "/health", ""},
        {"GET", "/v1/health", ""},
        {"GET", "/favicon.ico", ""},
        {"GET", "/system_stats", ""},
        {"GET", "/api/object_info", ""},
        {"GET", "/view", ""},
        {"GET", "/api/view", ""},
        {"GET", "/history", ""},
        {"GET", "/api/history/12345678-0000-0000-0000-000000000001", ""},
        {"GET", "/prompt", ""},
        {"GET", "/api/queue", ""},
        {"GET", "/ws", ""}, // no upgrade asked for: 400 either way
        {"GET", "/api/v1/model", ""},
        {"GET", "/api/v1", ""},
        {"GET", "/sdui", ""},
        {"GET", "/models/checkpoints", ""},
        {"GET", "/no/such/route", ""},
        {"POST", "/prompt", "{}"},
        {"POST", "/api/queue", "{}"},
        {"POST", "/interrupt", ""},
        {"POST", "/api/show", "{}"},
        {"POST", "/api/extra/abort", "{}"},
        {"POST", "/api/extra/tokencount", "{not json"},
        {"POST", "/v1/chat/completions", "{not json"},
        {"POST", "/sdapi/v1/txt2img", "{}"},
        {"POST", "/no/such/route", "{}"},
    };
    for (const Case &c : cases) {
        // The second query contains a slash, which would mislead a match on the end of the whole
        // target. The third puts a slash before the question mark, turning "/api/version" into
        // "/api/version/?", so a trailing slash must not matter either.
        for (const char *query : {"?clientId=abc", "?x=1&y=/", "/?"}) {
            const std::string bare = c.path, with = std::string(c.path) + query;
            auto ask = [&](const std::string &target) {
                return std::string(c.method) == "GET" ? serve_memory(get_request(target))
                                                      : serve_memory(post_request(target, c.body));
            };
            // The bare path sets the expectation, so the table needs no expected answers and stays
            // right when a route's answer changes. Only the content type and the location are
            // compared among the headers, as others, such as the date, may differ between two
            // calls.
            const srvtest::Reply a = ask(bare), b = ask(with);
            EXPECT_EQ(b.status, a.status) << c.method << " " << with;
            EXPECT_EQ(b.body, a.body) << c.method << " " << with;
            EXPECT_EQ(b.header("content-type"), a.header("content-type")) << c.method << " " << with;
            EXPECT_EQ(b.header("location"), a.header("location")) << c.method << " " << with;
        }
    }
    // (the answers differ by route: the table is no list of 404s)
    EXPECT_EQ(serve_memory(get_request("/api/version?x=1")).status, 200);
    EXPECT_EQ(serve_memory(get_request("/api/v1?x=1")).status, 302);
    EXPECT_EQ(serve_memory(post_request("/prompt?clientId=a", "{}")).status, 503); // no image model here
}

TEST(Frame, MethodsAndMalformedRequests) {
    // The path has no route, so OPTIONS is answered without looking one up.
    auto opt = serve_memory("OPTIONS /whatever HTTP/1.1\r\n\r\n");
    EXPECT_EQ(opt.status, 200);
    EXPECT_EQ(opt.body, "");
    EXPECT_EQ(opt.header("content-type"), "text/html");
    expect_common_headers(opt, "OPTIONS");
    EXPECT_EQ(serve_memory("HEAD /api/v1/model HTTP/1.1\r\n\r\n").body, "");
    auto put = serve_memory("PUT /api/v1/model HTTP/1.1\r\n\r\n");
    // GET serves this same path, so the 501 comes from the method and not from the path.
    EXPECT_EQ(put.status, 501);
    expect_common_headers(put, "PUT");
    // A request line of a single word has neither target nor version.
    auto bad = serve_memory("NONSENSE\r\n\r\n");
    EXPECT_EQ(bad.status, 400);
    expect_common_headers(bad, "bad request");
    // The method name is not reflected into the page unescaped.
    EXPECT_EQ(serve_memory("<b>x</b> / HTTP/1.1\r\n\r\n").body.find("<b>"), std::string::npos);
}

TEST(Frame, PostNotFoundHasNoBodyAndPassesTheLock) {
    auto r = serve_memory(post_request("/no/such/route", "{}"));
    EXPECT_EQ(r.status, 404);
    // An unknown GET path gets an explaining text, an unknown POST path only the status.
    EXPECT_EQ(r.body, "");
    expect_common_headers(r, "POST 404");

    // With the lock held and queueing off, even an unknown path is turned away as busy.
    args.multiuser = 0;
    // Held by this thread in place of a running job. Queueing has to be off here: with it on, the
    // request would wait for a lock that this same thread releases only after the call returns.
    modelbusy.lock();
    auto busy = serve_memory(post_request("/no/such/route", "{}"));
    modelbusy.unlock();
    // Put back before the checks, so that a failing one cannot leave the setting to later tests.
    args.multiuser = 1;
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.body, "{\"detail\": {\"msg\": \"Server is busy; please try again later.\", \"type\": "
                         "\"service_unavailable\"}}");
}

TEST(Frame, BodyLimitAnswers) {
    const std::string too_big = "{\"detail\": {\"msg\": \"Payload is too big. Max payload size is 48MB.\", \"type\": "
                                "\"bad_input\"}}";
    // 48 MB is 48 x 1048576 = 50331648 bytes, so this length is one byte too many. Only two bytes
    // follow, which shows that the announced length alone is enough for the refusal.
    auto over = serve_memory("POST /api/extra/tokencount HTTP/1.1\r\nContent-Length: 50331649\r\n\r\n{}");
    EXPECT_EQ(over.status, 500);
    EXPECT_EQ(over.body, too_big);
    expect_common_headers(over, "too big");
    std::string lines;
    // 512 chunks of one byte make only 512 bytes, so it is the number of chunks that gets refused
    // here, with the same message as a body that is too large.
    for (int i = 0; i < 512; i++) lines += "1\r\na\r\n";
    auto many = serve_memory("POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + lines + "0\r\n\r\n");
    EXPECT_EQ(many.status, 500);
    EXPECT_EQ(many.body, too_big);
    // A chunk size is a hexadecimal number, which "xyz" is not.
    auto badsize = serve_memory("POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nxyz\r\n");
    EXPECT_EQ(badsize.status, 500);
    EXPECT_EQ(badsize.body, "{\"detail\": {\"msg\": \"Failed to parse chunked request.\", \"type\": \"bad_input\"}}");
    // A content-length that is not a number abandons the request without an answer.
    EXPECT_EQ(serve_memory("POST /x HTTP/1.1\r\nContent-Length: ten\r\n\r\n").status, 0);
}

TEST(Frame, AmbiguousBodyLengthIsRefusedWith400) {
    // Two disagreeing lengths, or a length with chunked transfer, could be read
    // as two requests by a proxy in front: refused before any route runs.
    for (const char *framing : {"Content-Length: 2\r\nContent-Length: 20\r\n",
                                "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n",
                                "Transfer-Encoding: chunked\r\ncontent-length: 2\r\n"}) {
        auto r = serve_memory(std::string("POST /api/extra/tokencount HTTP/1.1\r\n") + framing + "\r\n{}");
        EXPECT_EQ(r.status, 400) << framing;
        // The connection must end here, because with an unclear length nobody can say where a next
        // request would begin.
        EXPECT_EQ(r.header("connection"), "close") << framing;
        // Every answer of this route holds "value", even the one for a bad body, so its absence
        // shows that the route did not run.
        EXPECT_EQ(r.body.find("value"), std::string::npos) << framing;
    }
    // The same length twice is unambiguous and served.
    auto same = serve_memory("POST /api/extra/abort HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\n{}");
    EXPECT_EQ(same.status, 200);
}

TEST(Frame, ABodyCutShortIsRefusedAndNothingIsStored) {
    obxtest::TempDir d;
    args.savedatafile = d.file("store.jsondb");
    obxtest::write_file(args.savedatafile, "{}");
    // An empty object switches the save store on; the nullopt at the end of the test switches it
    // off again.
    savedata_obj.set(json::object());
    const std::string save = "POST /api/extra/data/save HTTP/1.1\r\n";
    struct Case {
        const char *name;
        std::string raw;
        int status;
    };
    // The partial bodies are complete JSON texts. The JSON reader would accept them, so only the
    // check of the announced length or of the closing chunk can keep them out of the store.
    const std::vector<Case> cases = {
        {"whole", post_request("/api/extra/data/save", R"({"slot": 1, "data": "whole"})"), 200},
        {"length 200, 30 bytes, then the end", save + "Content-Length: 200\r\n\r\n" +
                                                   R"({"slot": 0, "data": "partial"})", 400},
        {"chunked, ended before the last chunk",
         save + "Transfer-Encoding: chunked\r\n\r\n1f\r\n" + R"({"slot": 2, "data": "partial"})" + "\r\n", 400},
    };
    for (const auto &c : cases) {
        auto r = serve_memory(c.raw);
        EXPECT_EQ(r.status, c.status) << c.name;
        if (c.status == 400) {
            EXPECT_EQ(r.header("connection"), "close") << c.name;
        }
    }
    // Only the whole body was stored.
    const json stored = json::parse(obxtest::read_file(args.savedatafile));
    EXPECT_EQ(stored.size(), 1u) << stored.dump();
    EXPECT_EQ(stored.value("1", json::object()).value("data", ""), "whole") << stored.dump();
    // Both the store and its file name are global and would otherwise reach later tests, by which
    // time the temporary directory is gone.
    savedata_obj.set(std::nullopt);
    args.savedatafile.clear();
}

TEST(Frame, PasswordOnTheRoutesThatAskForIt) {
    PasswordScope pw("s3cret");
    const std::string unauthorized = "{\"detail\": {\"error\": \"Unauthorized\", \"msg\": \"Authentication key is "
                                     "missing or invalid.\", \"type\": \"unauthorized\"}}";
    struct Case {
        std::string request;
        bool protected_route;
    };
    // Unprotected routes are listed too, since clients ask them before they know a key. For those
    // the test wants only "not 401", as their real answer depends on what is loaded.
    std::vector<Case> cases = {
        {get_request("/api/extra/generate/check"), true},
        {get_request("/api/extra/last_logprobs"), true},
        {get_request("/api/extra/version"), false},
        {get_request("/api/extra/perf"), false},
        {get_request("/v1/models"), false},
        {post_request("/api/extra/tokencount", "{}"), true},
        {post_request("/api/extra/detokenize", "{}"), true},
        {post_request("/api/extra/abort", "{}"), true},
        {post_request("/api/extra/generate/check", "{}"), true},
        {post_request("/api/extra/last_logprobs", "{}"), true},
        {post_request("/api/extra/data/list", "{}"), true},
        {post_request("/api/extra/websearch", "{}"), true},
        {post_request("/api/v1/generate", "{}"), true},
        {post_request("/v1/chat/completions", "{}"), true},
        {post_request("/v1/completions", "{}"), true},
        {post_request("/api/generate", "{}"), true},
        {post_request("/api/chat", "{}"), true},
        {post_request("/request", "{}"), true},
        {post_request("/api/extra/embeddings", "{}"), true},
        {post_request("/set_tts_settings", "{}"), false},
        {post_request("/sdapi/v1/txt2img", "{}"), false},
    };
    for (auto &c : cases) {
        std::string first_line = c.request.substr(0, c.request.find('\r'));
        auto r = serve_memory(c.request);
        if (c.protected_route) {
            EXPECT_EQ(r.status, 401) << first_line;
            EXPECT_EQ(r.body, unauthorized) << first_line;
            EXPECT_EQ(r.header("content-length"), "") << first_line;
        } else {
            EXPECT_NE(r.status, 401) << first_line;
        }
    }
    // The header rules: exact scheme word, rest stripped.
    struct Auth {
        std::string header;
        bool passes;
    };
    // One key is a character short and one a character long, so a comparison of prefixes in either
    // direction would show up.
    for (auto &a : std::vector<Auth>{{"Authorization: Bearer s3cret\r\n", true},
                                     {"Authorization: Bearer   s3cret  \r\n", true},
                                     {"Authorization: bearer s3cret\r\n", false},
                                     {"Authorization: Bearer s3cre\r\n", false},
                                     {"Authorization: Bearer s3cretX\r\n", false},
                                     {"Authorization: s3cret\r\n", false}}) {
        // The abort route serves as the probe because it answers 200 even with no engine bound, so
        // any other status comes from the key check.
        auto r = serve_memory(post_request("/api/extra/abort", "{}", a.header));
        EXPECT_EQ(r.status == 200, a.passes) << a.header;
    }
    // The model name is hidden, never refused.
    auto name = serve_memory(get_request("/api/v1/model"));
    EXPECT_EQ(name.status, 200);
    // Without the key the caller gets a placeholder name with status 200, so clients that merely
    // ask for the model keep working.
    EXPECT_EQ(name.body, "{\"result\": \"ombrel/protected-model\"}");
    EXPECT_EQ(serve_memory(get_request("/api/v1/model", "Authorization: Bearer s3cret\r\n")).body,
              "{\"result\": \"inactive\"}");
}

TEST(Frame, GenerationBodyThatIsNotJson) {
    auto r = serve_memory(post_request("/api/v1/generate", "{not json"));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "{\"detail\": {\"msg\": \"Error parsing input.\", \"type\": \"bad_input\"}}");
    // The body is parsed while the job holds the engines, so the error path has to release them. A
    // lock left behind would block every later generation.
    EXPECT_FALSE(modelbusy.locked());
    auto vision = serve_memory(post_request("/sdapi/v1/interrogate", "{}"));
    EXPECT_EQ(vision.status, 503);
    EXPECT_EQ(vision.body, "{\"detail\": {\"msg\": \"No Vision model loaded\", \"type\": \"service_unavailable\"}}");
}

TEST(Frame, DeeplyNestedBodiesAreRefusedNotRecursedInto) {
    // 200000 nested arrays would exhaust the stack of a parser that calls itself for each level.
    // The body is valid JSON, so it is the depth that gets refused.
    std::string deep = "{\"prompt\": \"x\", \"a\": " + std::string(200000, '[') + std::string(200000, ']') + "}";
    auto gen = serve_memory(post_request("/api/v1/generate", deep));
    EXPECT_EQ(gen.status, 500);
    EXPECT_EQ(gen.body, "{\"detail\": {\"msg\": \"Error parsing input.\", \"type\": \"bad_input\"}}");
    EXPECT_EQ(serve_memory(post_request("/api/extra/tokencount", deep)).status, 400);
    // Brackets inside strings do not count.
    std::string quoted = "{\"genkey\": \"" + std::string(1000, '[') + "\"}";
    // With one request counted as waiting, an abort for a key that is not running is noted for
    // later, which gives success "true". That answer proves that the body was parsed and its key
    // read.
    requestsinqueue = 1;
    EXPECT_EQ(serve_memory(post_request("/api/extra/abort", quoted)).body, "{\"success\": \"true\", \"done\": \"false\"}");
    requestsinqueue = 0;
    // The abort has stored the thousand brackets as the pending key, which would otherwise stay
    // for the tests that follow.
    pendingabortkey.set("");
}

TEST(Admission, QueuePlacesFollowMultiuser) {
    // (effective multiuser, queue limit)
    EXPECT_EQ(queue_limits(1, false), std::make_pair(1, 6));
    EXPECT_EQ(queue_limits(3, false), std::make_pair(3, 2));
    EXPECT_EQ(queue_limits(0, false), std::make_pair(0, 6));
    EXPECT_EQ(queue_limits(0, true), std::make_pair(2, 1));
}

TEST(Admission, ATicketHoldsTheEnginesUntilItEnds) {
    args.multiuser = 0; // no queue: a job finding the engines busy is refused at once
    {
        // Both tickets live only inside this block. Its end is what frees the engines, with no
        // explicit release call.
        AdmissionTicket first;
        ASSERT_TRUE(first.admitted());
        EXPECT_TRUE(modelbusy.locked());
        AdmissionTicket second;
        EXPECT_FALSE(second.admitted());
    }
    EXPECT_FALSE(modelbusy.locked()); // the engines are free again
    AdmissionTicket again;
    EXPECT_TRUE(again.admitted());
    args.multiuser = 1;
}

TEST(Admission, FullQueueIsTurnedAwayAndAWaiterGetsTheLock) {
    modelbusy.lock();
    // The counter is set by hand, so the queue looks full without six real threads waiting.
    requestsinqueue = 6;
    auto full = serve_memory(post_request("/api/v1/generate", "{not json"));
    EXPECT_EQ(full.status, 503);
    // A refused request must leave the counter as it found it, neither taking a place nor giving
    // one back.
    EXPECT_EQ(requestsinqueue, 6);
    requestsinqueue = 5;
    srvtest::Reply waited;
    // One place is free now, so this request waits and raises the counter from 5 to 6. The loop
    // below watches for that, so the lock is released only once the request is really waiting.
    // waited is read after the join.
    std::thread t([&] { waited = serve_memory(post_request("/api/v1/generate", "{not json")); });
    while (requestsinqueue != 6) std::this_thread::yield();
    modelbusy.unlock();
    t.join();
    EXPECT_EQ(waited.status, 500); // it got through to the body check
    // The waiter gave its place back, and the counter returns to the 5 set by hand.
    EXPECT_EQ(requestsinqueue, 5);
    requestsinqueue = 0;
}

TEST(Admission, TheKeyIsCheckedBeforeAQueuePlace) {
    // Requests without the key never take a place: a full queue still tells
    // them 401, and a client with the key meets only the real queue.
    PasswordScope pw("s3cret");
    modelbusy.lock();
    requestsinqueue = 6;
    for (const char *path : {"/api/v1/generate", "/v1/chat/completions", "/api/extra/embeddings"}) {
        // The queue is the same for both calls. Without the key the answer is 401, with it 503, so
        // the key check has to come first.
        EXPECT_EQ(serve_memory(post_request(path, "{}")).status, 401) << path;
        EXPECT_EQ(serve_memory(post_request(path, "{}", "Authorization: Bearer s3cret\r\n")).status, 503) << path;
    }
    EXPECT_EQ(serve_memory(post_request("/sdapi/v1/txt2img", "{}")).status, 503); // a route without the key
    // None of the refused requests, with or without the key, has changed the counter.
    EXPECT_EQ(requestsinqueue, 6);
    requestsinqueue = 0;
    modelbusy.unlock();
}

TEST(MediaEngines, JobPathsReachTheirEngineWithTheirPasswordMark) {
    struct Case {
        const char *path;
        const char *engine; // nullptr: a text route; "" no generation route at all
        bool password;
    };
    const Case cases[] = {
        {"/prompt", "", false}, // queued by an immediate route (comfyui_endpoints.h)
        {"/sdapi/v1/txt2img", "image", false},
        {"/x/sdapi/v1/img2img", "image", false},
        {"/prompt/x", "", false},
        {"/api/extra/transcribe", "transcription", true},
        {"/v1/audio/transcriptions", "transcription", true},
        {"/api/extra/tts", "speech", true},
        {"/v1/audio/speech", "speech", true},
        {"/tts_to_audio", "speech", false},
        {"/api/extra/embeddings", "embeddings", true},
        {"/v1/embeddings", "embeddings", true},
        {"/api/embed", "embeddings", true},
        {"/api/embeddings", "embeddings", true},
        {"/api/generate", nullptr, true},
        {"/sdapi/v1/interrogate", nullptr, false},
    };
    for (const Case &c : cases) {
        GenerationRoute g = classify_generation_route(c.path);
        // The null test has to come first, since the second part reads the first character. An
        // empty name means no generation route at all, and then neither engine nor password mark
        // is looked at.
        if (c.engine && !*c.engine) {
            EXPECT_EQ(g.kind, JobKind::none) << c.path;
            continue;
        }
        EXPECT_EQ(g.needs_password, c.password) << c.path;
        if (!c.engine) {
            EXPECT_EQ(g.kind, JobKind::text) << c.path;
            EXPECT_EQ(g.engine, nullptr) << c.path;
            continue;
        }
        EXPECT_EQ(g.kind, JobKind::media) << c.path;
        // Stops the test before a null engine would be read on the next line.
        ASSERT_NE(g.engine, nullptr) << c.path;
        EXPECT_STREQ(g.engine->name, c.engine) << c.path;
    }
}

TEST(MediaEngines, ImmediateRoutesSitAmongTheOthers) {
    // Every GET and POST route of a row is reachable, with its guard.
    for (const MediaEngine &e : media_engines()) {
        for (const Route &r : e.get_routes) {
            // A route matched by its start is tried with an extra "x", which tests it as a prefix
            // and not as a complete path. Other routes are tried with their text as it stands.
            const std::string path = r.tests.front().kind == Match::starts ? std::string(r.tests.front().text) + "x"
                                                                            : r.tests.front().text;
            RouteHit hit = match_get_route(path);
            // Comparing the serve member shows that this very route won and that no route earlier
            // in the table took the path.
            EXPECT_EQ(hit.serve, r.serve) << e.name << " " << path;
            EXPECT_EQ(hit.guard, r.guard) << e.name << " " << path;
        }
        for (const Route &r : e.post_routes) EXPECT_EQ(match_post_route(r.tests.front().text).serve, r.serve);
    }
    // The routes on either side of the media engines' place keep theirs.
    EXPECT_NE(match_get_route("/v1/models").serve, nullptr);
    EXPECT_NE(match_get_route("/api/tags").serve, nullptr);
    EXPECT_EQ(match_post_route("/api/show").guard, Guard::password);
    EXPECT_EQ(match_post_route("/api/admin/reload_config").guard, Guard::admin);
    // Sharing its first letters with "/view" does not make a path that route.
    EXPECT_EQ(match_get_route("/view-source").serve, nullptr);
}

TEST(MediaEngines, AnyConfiguredModelCountsForTheQueue) {
    Settings s;
    EXPECT_FALSE(media_configured(s));
    for (const MediaEngine &e : media_engines()) {
        Settings one;
        // e.model is a pointer to a member of Settings, so each row names the field that holds its
        // model. A fresh Settings object is used per row, so one engine's model alone has to be
        // enough.
        one.*e.model = "m.gguf";
        EXPECT_TRUE(media_configured(one)) << e.name;
    }
    s.model_param = "text.gguf";
    s.mmproj = "proj.gguf";
    // The text model and its projector are set here and still do not count as a media engine.
    EXPECT_FALSE(media_configured(s));
}

TEST(Controls, AbortAndCheckFollowTheKeyRules) {
    struct Case {
        int queue;
        std::string current, body, want;
    };
    // The columns are the number of waiters, the running key, the body and the answer. With two
    // waiting and "other" running, the key "queued" could belong to a waiter, so it is noted:
    // success "true", done "false". With nobody waiting the unknown key has nothing to stop, and
    // both are "false". A body that is not JSON acts like one without a key.
    std::vector<Case> cases = {
        // no key, nobody waiting: aborts (no engine bound, so "success" is "false")
        {0, "", "{}", "{\"success\": \"false\", \"done\": \"true\"}"},
        {2, "", "{}", "{\"success\": \"false\", \"done\": \"false\"}"},
        {2, "mine", "{\"genkey\": \"mine\"}", "{\"success\": \"false\", \"done\": \"true\"}"},
        {2, "other", "{\"genkey\": \"queued\"}", "{\"success\": \"true\", \"done\": \"false\"}"},
        {0, "other", "{\"genkey\": \"unknown\"}", "{\"success\": \"false\", \"done\": \"false\"}"},
        {0, "", "not json", "{\"success\": \"false\", \"done\": \"true\"}"},
    };
    for (auto &c : cases) {
        // All three values are set again for each row, because a row that notes a key would
        // otherwise influence the next.
        requestsinqueue = c.queue;
        currentusergenkey.set(c.current);
        pendingabortkey.set("");
        auto r = serve_memory(post_request("/api/extra/abort", c.body));
        EXPECT_EQ(r.status, 200) << c.body;
        EXPECT_EQ(r.body, c.want) << c.queue << " " << c.body;
    }
    EXPECT_EQ(pendingabortkey.get(), "");
    // The noting case runs once more outside the loop, since the loop clears the pending key
    // before each row and checks only the answers.
    requestsinqueue = 2;
    currentusergenkey.set("other");
    serve_memory(post_request("/api/extra/abort", "{\"genkey\": \"queued\"}"));
    EXPECT_EQ(pendingabortkey.get(), "queued");
    requestsinqueue = 0;
    currentusergenkey.set("");
    pendingabortkey.set("");
    EXPECT_EQ(serve_memory(get_request("/api/extra/generate/check")).body, "{\"results\": [{\"text\": \"\"}]}");
    EXPECT_EQ(serve_memory(post_request("/api/extra/last_logprobs", "{}")).body, "{\"logprobs\": null}");
}

TEST(Info, TokenCountAndDetokenizeRefuseBadBodies) {
    auto t = serve_memory(post_request("/api/extra/tokencount", "nope"));
    EXPECT_EQ(t.status, 400);
    EXPECT_EQ(t.body, "{\"value\": -1}");
    auto d = serve_memory(post_request("/api/extra/detokenize", "nope"));
    EXPECT_EQ(d.status, 400);
    EXPECT_EQ(d.body, "{\"result\": \"\", \"success\": false}");
    // This body is valid JSON, but ids is a string and not a list, and it is refused with the same
    // status.
    auto d2 = serve_memory(post_request("/api/extra/detokenize", "{\"ids\": \"x\"}"));
    EXPECT_EQ(d2.status, 400);
}

TEST(Info, CapabilitiesAndLimits) {
    // The admin value has three levels, two of them seen here: 1 when admin is on without a
    // password of its own, 2 once adminpassword is set.
    args.admin = true;
    args.admindir = "/tmp";
    auto v = nlohmann::ordered_json::parse(serve_memory(get_request("/api/extra/version")).body);
    EXPECT_EQ(v["admin"], 1);
    args.adminpassword = "a";
    v = nlohmann::ordered_json::parse(serve_memory(get_request("/api/extra/version")).body);
    EXPECT_EQ(v["admin"], 2);
    args.admin = false;
    args.admindir.clear();
    args.adminpassword.reset();
    std::vector<std::string> keys;
    // ordered_json keeps the keys in the order they were sent, so comparing the lists checks the
    // order as well as the names.
    for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"result", "version", "protected", "llm", "txt2img", "vision",
                                              "audio", "transcribe", "multiplayer", "websearch", "tts", "embeddings",
                                              "savedata", "admin"}));

    // Whether there is a save store is known without waiting for the store,
    // however long a save holds it.
    savedata_obj.set(json::object());
    // Declared outside the callback on purpose: a future from std::async waits for its task when
    // destroyed, and inside the callback that wait would happen while the store is still held.
    std::future<srvtest::Reply> version;
    // The callback runs while the store is held, and the request goes out from a second thread. If
    // that request needed the store, the wait would give up after 20 seconds and return false, so
    // the test fails instead of hanging.
    bool answered = savedata_obj.with([&](std::optional<json> &) {
        version = std::async(std::launch::async, [] { return serve_memory(get_request("/api/extra/version")); });
        return version.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    });
    EXPECT_TRUE(answered) << "the version answer waited for the save store's lock";
    EXPECT_EQ(nlohmann::json::parse(version.get().body)["savedata"], true);
    savedata_obj.set(std::nullopt);
    EXPECT_EQ(nlohmann::json::parse(serve_memory(get_request("/api/extra/version")).body)["savedata"], false);

    // The first route reports the lower limit, 2048 here, while the second reports the full 8192
    // regardless of it.
    int saved = maxhordectx;
    maxctx = 8192;
    maxhordectx = 2048;
    EXPECT_EQ(serve_memory(get_request("/api/v1/config/max_context_length")).body, "{\"value\": 2048}");
    EXPECT_EQ(serve_memory(get_request("/api/extra/true_max_context_length")).body, "{\"value\": 8192}");
    maxctx = 4096;
    maxhordectx = saved;
    // The perf route must answer while the engines are busy, so it may not wait for this lock.
    // Being idle is simply the lock being free, as the second call shows after the release.
    modelbusy.lock();
    auto perf = nlohmann::ordered_json::parse(serve_memory(get_request("/api/extra/perf")).body);
    modelbusy.unlock();
    EXPECT_EQ(perf["idle"], 0);
    EXPECT_EQ(nlohmann::ordered_json::parse(serve_memory(get_request("/api/extra/perf")).body)["idle"], 1);
}

} // namespace
