// The web search proxy against a fake results page and fake result pages on
// 127.0.0.1 (over TLS, as result addresses are always https).
#include <gtest/gtest.h>

#include <chrono>

#include "common/utf8.h"
#include "server/server_test_util.h"
#include "services/fake_http.h"
#include "services/websearch.h"
#include "settings/settings.h"
#include "support/test_support.h"

// Runs of white space, including the three-byte em space in the last case, shrink to one space,
// and the ends are trimmed. Operator characters vanish without leaving a space, so "a+b" becomes
// "ab", and a query of nothing else becomes empty. Accented letters pass through whole.
TEST(WebSearch, QueryCleaning) {
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"  what \t is   the\nweather?  ", "what is the weather?"},
        {"+-*", ""},
        {"a+b-c\"d\\e/f*g^h|i<j>k~l`m", "abcdefghijklm"},
        {"caf\xc3\xa9 \xe2\x80\x83 cr\xc3\xa8me", "caf\xc3\xa9 cr\xc3\xa8me"},
    };
    for (auto &c : cases) EXPECT_EQ(clean_search_query(c.in), c.out) << c.in;
    // 500 letters are cut to 300, counted with utf8_length.
    EXPECT_EQ(utf8_length(clean_search_query(std::string(500, 'q'))), 300u);
}

TEST(WebSearch, ResultsParser) {
    SearchResults r = parse_search_results(R"(<html><body>
      <div><a class="result__a other" href="x">First &amp; best</a>
      <a class="result__url" href="x"> example.com/one </a>
      <a class="result__snippet">Snippet <b>one</b> here</a></div>
      <a class>no value</a>
      <a class="result__a">Second</a><a class="result__url">example.org/two</a>
      <a class="result__snippetx">not a snippet</a>
    </body></html>)");
    EXPECT_EQ(r.titles, (std::vector<std::string>{"First & best", "Second"}));
    EXPECT_EQ(r.urls, (std::vector<std::string>{"https://example.com/one", "https://example.org/two"}));
    EXPECT_EQ(r.snippets, (std::vector<std::string>{"Snippet one here"}));
}

TEST(WebSearch, VisibleTextAndNormalising) {
    // Script and style contents are dropped but the title's text stays. The space before a comma
    // or exclamation mark is kept here, and normalize_search_text below is what removes it.
    EXPECT_EQ(visible_page_text("<html><head><style>p{}</style><script>var a=1;</script><title> T </title></head>"
                                "<body><p>Hello ,  <i>world</i> !</p>\n<script>x()</script>tail</body></html>"),
              "T Hello , world ! tail");
    EXPECT_EQ(visible_page_text("<script>only()</script><style>a{}</style>"), "");
    EXPECT_EQ(normalize_search_text("Hello , world ! Yes\n. Why ?"), "Hello, world! Yes. Why?");
}

TEST(WebSearch, PassageAroundSnippet) {
    std::string snippet = "The quick brown fox jumps over the lazy dog while the cat watches from the warm windowsill "
                          "and yawns.";
    // The snippet is 101 characters long. The partial match further down needs it to be longer
    // than 100, or its first 100 characters would be the whole snippet.
    ASSERT_GT(snippet.size(), 100u);
    // The filler on both sides is longer than the passage can take, so the size check is not
    // disturbed by the ends of the page.
    std::string before(300, 'a'), after(2000, 'z');
    std::string page = before + " " + snippet + " " + after;
    std::string p = passage_around_snippet(page, snippet, snippet.size());
    // The snippet's 101 characters plus 200 and 800 of surrounding text make 1101.
    EXPECT_EQ(p.size(), 200 + 800 + snippet.size());
    EXPECT_EQ(p.substr(0, 10), std::string(10, 'a'));
    EXPECT_NE(p.find(snippet), std::string::npos);
    // Case does not matter; the passage keeps the page's own letters.
    std::string upper = page;
    // The cast matters because toupper is undefined for negative char values.
    for (auto &c : upper) c = (char)toupper((unsigned char)c);
    EXPECT_NE(passage_around_snippet(upper, snippet, snippet.size()).find("THE QUICK BROWN"), std::string::npos);
    // Only 100 characters in common, or too much of the snippet missing: no passage.
    EXPECT_EQ(passage_around_snippet(before + snippet.substr(0, 100) + after, snippet, snippet.size()), "");
    // The snippet is now 221 characters, of which the page holds 101. That is over the 100 of the
    // case above, but 120 are missing, so the match is still turned down.
    std::string longer = snippet + std::string(120, 'k');
    EXPECT_EQ(passage_around_snippet(page, longer, longer.size()), "");
    EXPECT_EQ(passage_around_snippet("", snippet, snippet.size()), "");
}

namespace {

const std::string snippet_text =
    "Ombrel serves language models over HTTP in several dialects , and this sentence is long enough to be found "
    "again in the page";

// Wraps the text in a page with a script and with paragraphs before and after. Tests look for
// "Intro text." to see that a passage was taken from the page, and for "hidden" to see that the
// script was not.
std::string result_page(const std::string &body_text) {
    return "<html><head><script>var hidden = 1;</script></head><body><h1>Page</h1><p>Intro text.</p><p>" + body_text +
           "</p><p>More text after the passage.</p></body></html>";
}

// The fake pages are on this machine, which result pages may only be on when
// the test setting allows loopback (inherited by programs the tests start).
struct SearchWorld {
    // Set for the life of the world. A test may put a second ScopedEnv over it for a while, as the
    // loopback test does with "0".
    fake::ScopedEnv loopback{"OBX_TEST_SEARCH_LOOPBACK", "1"};
    obxtest::TempDir certs;
    std::unique_ptr<fake::Server> pages, search;
    std::vector<std::string> paths{"/good", "/slow", "/huge"};
    std::string result_host; // the host:port the results name (empty: the pages server's 127.0.0.1:port)
    explicit SearchWorld(std::vector<std::string> result_paths = {"/good", "/slow", "/huge"})
        : paths(std::move(result_paths)) {
        obxtest::make_test_certificate(certs.file("cert.pem"), certs.file("key.pem"));
        // The path picks the behaviour: /slow answers after 30 seconds, /huge keeps sending,
        // /invalid mixes broken tags with bytes that are not UTF-8, and three paths redirect to
        // another host, to a file address and to the same site. Anything else is a 404. The
        // certificate makes this server speak TLS.
        pages = std::make_unique<fake::Server>(
            [](const fake::Request &r) {
                fake::Reply rep;
                if (r.path == "/good") rep.body = result_page(snippet_text);
                else if (r.path == "/slow") rep.delay_s = 30, rep.body = result_page(snippet_text);
                else if (r.path == "/huge") rep.endless = true, rep.body = "<p>" + std::string(4096, 'h') + " </p>";
                else if (r.path == "/invalid") rep.body = "<p \x01\xff\xfe<<<" + snippet_text + "</scr<ipt>\xc3";
                else if (r.path == "/offsite") rep = fake::Reply::redirect("https://localhost:1/good");
                else if (r.path == "/filescheme") rep = fake::Reply::redirect("file:///etc/passwd");
                else if (r.path == "/samesite") rep = fake::Reply::redirect("/good");
                else rep.status = 404;
                return rep;
            },
            certs.file("cert.pem"), certs.file("key.pem"));
        // The handler reads paths and result_host at each request, so a test can change them
        // between searches. It captures this, so the object must not be copied or moved, and it
        // needs pages to exist already.
        search = std::make_unique<fake::Server>([this](const fake::Request &) {
            std::string html = "<html><body>";
            for (size_t i = 0; i < paths.size(); i++)
                html += "<div><a class=\"result__a\">Result " + std::to_string(i) + "</a><a class=\"result__url\">" +
                        (result_host.empty() ? pages->host_port() : result_host) + paths[i] +
                        "</a><a class=\"result__snippet\">" + snippet_text +
                        "</a></div>";
            // Three paths are the full number of results, so the extra entry appears in that case
            // alone. Its address is counted later to prove it was not fetched.
            if (paths.size() == 3) // a fourth result is never taken
                html += "<div><a class=\"result__a\">Fourth</a><a class=\"result__url\">" + pages->host_port() +
                        "/fourth</a><a class=\"result__snippet\">never fetched</a></div>";
            html += "</body></html>";
            fake::Reply rep;
            rep.body = html;
            return rep;
        });
    }
};

// The fake pages have a self-signed certificate, so a test that wants their content must switch
// checking off. The flag sits in the global args, and putting the old value back keeps
// CertificatesAreCheckedByDefault meaningful whatever ran before it.
struct NoCertify {
    bool old = args.nocertify;
    NoCertify() { args.nocertify = true; }
    ~NoCertify() { args.nocertify = old; }
};

} // namespace

// Three results, three pages fetched at once: a good page gives its passage,
// a stalled page and an endless page are cut off by their limits. The query
// is cached; an empty answer is not.
TEST(WebSearch, ThreeResultsWithBoundedFetchesAndTheCache) {
    SearchWorld world;
    fake::ScopedEnv base("OBX_TEST_SEARCH_URL", world.search.get()->url(""));
    NoCertify nocert;
    auto t0 = std::chrono::steady_clock::now();
    json r = websearch("  ombrel   search ");
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The slow page would take 30 seconds, so finishing under 25 shows that its fetch was cut off
    // and not waited for.
    EXPECT_LT(took, 25.0);
    ASSERT_EQ(r.size(), 3u) << r.dump();
    // The query is cleaned before it is encoded: the outer spaces are gone and the inner run of
    // three became one %20.
    EXPECT_EQ(world.search->requests().at(0).target, "/html/?q=ombrel%20search");
    std::string normalised = normalize_search_text(snippet_text);
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(r[i]["title"], "Result " + std::to_string(i));
        EXPECT_EQ(r[i]["url"], "https://" + world.pages->host_port() + world.paths[i]);
        // The description is normalised too: snippet_text has " ," in it and the result has ",".
        EXPECT_EQ(r[i]["desc"], normalised);
    }
    EXPECT_NE(r[0]["content"].get<std::string>().find(normalised), std::string::npos);
    EXPECT_NE(r[0]["content"].get<std::string>().find("Intro text."), std::string::npos);
    EXPECT_EQ(r[0]["content"].get<std::string>().find("hidden"), std::string::npos);
    // A page that could not be read in time still leaves its result in the list with title,
    // address and description. Just the content is empty.
    EXPECT_EQ(r[1]["content"], "");
    EXPECT_EQ(r[2]["content"], "");
    EXPECT_EQ(world.pages->count("/fourth"), 0u);
    // Page fetches identify as the crawler; the results page as a browser.
    for (auto &q : world.pages->requests()) EXPECT_NE(q.header("user-agent").find("OmbrelWebSearch"), std::string::npos);
    EXPECT_NE(world.search->requests().at(0).header("user-agent").find("Mozilla/5.0 ("), std::string::npos);

    testing::internal::CaptureStdout();
    // The spacing differs from the first call, but both clean to the same query, so the stored
    // answer is returned and the results server still has one request.
    EXPECT_EQ(websearch("ombrel search"), r);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Returning cached websearch..."), std::string::npos);
    EXPECT_EQ(world.search->requests().size(), 1u);
}

// Hostile and odd result pages end in empty passages, never in a failure.
TEST(WebSearch, HostilePagesAndRedirects) {
    SearchWorld world({"/invalid", "/offsite", "/samesite"});
    fake::ScopedEnv base("OBX_TEST_SEARCH_URL", world.search->url(""));
    NoCertify nocert;
    json r = websearch("hostile pages");
    // Nothing is asserted about the content of r[0], the page with broken tags and bytes. What
    // counts is that the search came through it with three results.
    ASSERT_EQ(r.size(), 3u) << r.dump();
    EXPECT_EQ(r[1]["content"], "");                        // another host: not followed
    EXPECT_EQ(world.pages->count("/good"), 1u);           // only the same-site redirect reached it
    EXPECT_NE(r[2]["content"].get<std::string>().find("Intro text."), std::string::npos);

    // The handler picks up the new paths at the next request. The query must be new as well, or
    // the cached answer to the first one would come back.
    world.paths = {"/filescheme", "/missing", "/good"};
    json s = websearch("other pages");
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[0]["content"], "");
    EXPECT_EQ(s[1]["content"], "");
}

// Certificates are checked unless nocertify is set: the self-signed pages then give nothing.
TEST(WebSearch, CertificatesAreCheckedByDefault) {
    // No NoCertify here, so args.nocertify keeps its value and the self-signed certificate is
    // turned down.
    SearchWorld world({"/good"});
    fake::ScopedEnv base("OBX_TEST_SEARCH_URL", world.search->url(""));
    json r = websearch("checked certificates");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]["content"], "");
    // The connection ends during the TLS handshake, so the page server does not get to see a
    // request.
    EXPECT_TRUE(world.pages->requests().empty());
}

// A result naming this machine, under any spelling, is not fetched unless
// the test setting allows loopback; the results page itself is not limited.
TEST(WebSearch, ResultsOnThisMachineAreNotFetched) {
    SearchWorld world({"/good"});
    fake::ScopedEnv base("OBX_TEST_SEARCH_URL", world.search->url(""));
    NoCertify nocert;
    const std::string port = std::to_string(world.pages->port());
    // Makes each query different so that the cache cannot answer it, and counts the searches for
    // the check at the end.
    int n = 0;
    for (const std::string host : {"127.0.0.1", "localhost", "[::1]", "[::ffff:127.0.0.1]", "127.1.2.3"}) {
        SCOPED_TRACE(host);
        world.result_host = host + ":" + port;
        const size_t before = world.pages->requests().size();
        {
            // Overrides the "1" set by the world for this block alone. The allowed search further
            // down relies on the old value coming back at the closing brace.
            fake::ScopedEnv refuse("OBX_TEST_SEARCH_LOOPBACK", "0");
            testing::internal::CaptureStdout();
            json r = websearch("refused " + std::to_string(n++));
            std::string out = testing::internal::GetCapturedStdout();
            ASSERT_EQ(r.size(), 1u) << r.dump();
            EXPECT_EQ(r[0]["url"], "https://" + world.result_host + "/good");
            EXPECT_EQ(r[0]["content"], "");
            // An unchanged count shows that the refusal happened before a request was made, not
            // after the answer arrived.
            EXPECT_EQ(world.pages->requests().size(), before);
            EXPECT_NE(out.find("Error fetching text from URL https://" + world.result_host +
                               "/good: refused to connect to "),
                      std::string::npos)
                << out;
        }
        if (host == "[::1]" || host == "127.1.2.3") continue; // the pages server listens on 127.0.0.1 only
        json r = websearch("allowed " + std::to_string(n++));
        ASSERT_EQ(r.size(), 1u) << r.dump();
        EXPECT_NE(r[0]["content"].get<std::string>().find("Intro text."), std::string::npos);
        EXPECT_EQ(world.pages->requests().size(), before + 1);
    }
    // Five refused and three allowed searches give eight. Each reached the results server, which
    // is on this machine too but is not held to the rule.
    EXPECT_EQ(world.search->requests().size(), (size_t)n);
}

TEST(WebSearch, NoResultsAndEmptyQueries) {
    int hits = 0;
    // This result has a title and an address but no snippet, and the search gives an empty array
    // for it.
    fake::Server search([&](const fake::Request &) {
        hits++;
        fake::Reply rep;
        rep.body = "<html><body><a class=\"result__a\">Title</a><a class=\"result__url\">u</a></body></html>";
        return rep;
    });
    fake::ScopedEnv base("OBX_TEST_SEARCH_URL", search.url(""));
    // The query cleans to empty text, so no request is sent and hits stays 0.
    EXPECT_EQ(websearch("+ - *"), json::array());
    EXPECT_EQ(hits, 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(websearch("nothing here"), json::array());
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(websearch("nothing here"), json::array()); // not cached: asked again
    EXPECT_EQ(hits, 2);
}

// The route of the real program: off gives [], on gives the proxy's array, a bad body 400 [].
TEST(WebSearch, ServerRoute) {
    SearchWorld world({"/good"});
    // Started without --websearch: the route still answers, with an empty array, and the version
    // reply tells clients that the feature is off.
    srvtest::EngineServer off(json::object());
    EXPECT_EQ(obxtest::http("POST", off.url("/api/extra/websearch"), R"({"q": "x"})").body, "[]");
    EXPECT_EQ(json::parse(obxtest::http("GET", off.url("/api/extra/version")).body)["websearch"], false);

    // The server is a separate process, so NoCertify in this one would not reach it and
    // --nocertify is passed instead. The world must exist first, because its address goes into the
    // server's environment and its loopback setting is inherited.
    srvtest::EngineServer on({{{"OBX_TEST_SEARCH_URL", world.search->url("")}}, ""}, json::object(),
                             {"--websearch", "--nocertify"});
    EXPECT_EQ(json::parse(obxtest::http("GET", on.url("/api/extra/version")).body)["websearch"], true);
    auto r = obxtest::http("POST", on.url("/api/extra/websearch"), R"({"q": "through the server"})");
    EXPECT_EQ(r.status, 200);
    json arr = json::parse(r.body);
    ASSERT_EQ(arr.size(), 1u) << r.body;
    EXPECT_NE(arr[0]["content"].get<std::string>().find("Intro text."), std::string::npos);
    auto bad = obxtest::http("POST", on.url("/api/extra/websearch"), "not json");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, "[]");
}
