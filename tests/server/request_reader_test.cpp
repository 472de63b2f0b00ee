// The bounded request reader: head limits, body rules, path normalisation.
#include <gtest/gtest.h>

#include <tuple>

#include "server/http_request.h"

namespace {

struct HeadCase {
    const char *name;
    std::string input;
    HeadStatus want;
};

TEST(RequestHead, ParsesAndRefusesByLimits) {
    std::string many_headers = "GET / HTTP/1.1\r\n";
    // The loop runs through i == max_header_count, which gives exactly one header more than the
    // limit.
    for (size_t i = 0; i <= max_header_count; i++) many_headers += "X-H" + std::to_string(i) + ": v\r\n";
    many_headers += "\r\n";
    // Each padding line adds 8009 bytes, and the loop stops at the first size above
    // max_head_bytes, so the head is over the limit by less than one such line before the blank
    // line is added.
    std::string big_head = "GET / HTTP/1.1\r\n";
    while (big_head.size() <= max_head_bytes) big_head += "X-Pad: " + std::string(8000, 'a') + "\r\n";
    big_head += "\r\n";
    // The oversized inputs are built from the reader's own constants, so they stay over the limits
    // when those change. Input that ends before any byte is "closed", not "bad_request": a client
    // that connects and leaves has not sent a wrong request.
    std::vector<HeadCase> cases = {
        {"plain", "GET /a?b=1 HTTP/1.1\r\nHost: x\r\n\r\n", HeadStatus::ok},
        {"bare LF lines", "GET /a HTTP/1.0\nHost: x\n\n", HeadStatus::ok},
        {"empty input", "", HeadStatus::closed},
        {"one word", "GARBAGE\r\n\r\n", HeadStatus::bad_request},
        {"bad version", "GET / FTP/1.1\r\n\r\n", HeadStatus::bad_request},
        {"four words", "GET / HTTP/1.1 extra\r\n\r\n", HeadStatus::bad_request},
        {"request line too long", "GET /" + std::string(max_request_line, 'a') + " HTTP/1.1\r\n\r\n",
         HeadStatus::bad_request},
        {"header line too long", "GET / HTTP/1.1\r\nX: " + std::string(max_header_line, 'a') + "\r\n\r\n",
         HeadStatus::bad_request},
        {"header without colon", "GET / HTTP/1.1\r\nNoColonHere\r\n\r\n", HeadStatus::bad_request},
        {"too many headers", many_headers, HeadStatus::bad_request},
        {"head too large", big_head, HeadStatus::bad_request},
    };
    for (auto &c : cases) {
        Conn conn = conn_from_memory(c.input);
        HttpRequest req;
        std::string err;
        EXPECT_EQ(read_request_head(conn, req, err), c.want) << c.name;
    }
}

TEST(RequestHead, KeepsPathQueryAndLooksUpHeadersInAnyCase) {
    // The extra spaces are deliberate input: those around a value are expected to be dropped ("
    // 12 " gives "12"), while the two inside "Bearer  k" must stay.
    Conn conn = conn_from_memory("POST /v1/chat/completions/?x=1 HTTP/1.1\r\ncontent-LENGTH:  12 \r\n"
                                 "Authorization: Bearer  k \r\n\r\nrest");
    HttpRequest req;
    std::string err;
    ASSERT_EQ(read_request_head(conn, req, err), HeadStatus::ok);
    EXPECT_EQ(req.method, "POST");
    // The head reader keeps the target as sent, with its trailing slash and query; normalize_path
    // and query_string take it apart separately.
    EXPECT_EQ(req.path, "/v1/chat/completions/?x=1");
    // A missing header is a null pointer, so this has to stop the test before the next line
    // dereferences it.
    ASSERT_NE(req.header("Content-Length"), nullptr);
    EXPECT_EQ(*req.header("Content-Length"), "12");
    EXPECT_EQ(*req.header("authorization"), "Bearer  k");
    EXPECT_EQ(req.header("x-missing"), nullptr);
}

// Reads the head first because the body reader depends on it twice: it takes its rules from the
// headers in req, and it continues on the same connection where the head ended. Each line in
// `headers` must bring its own CRLF, as only the closing blank line is added here.
BodyStatus read_body(const std::string &headers, const std::string &rest, std::string &body) {
    Conn conn = conn_from_memory("POST / HTTP/1.1\r\n" + headers + "\r\n" + rest);
    HttpRequest req;
    std::string err;
    EXPECT_EQ(read_request_head(conn, req, err), HeadStatus::ok);
    return read_request_body(conn, req, body);
}

// `lines` counts size lines, including the final "0". chunked(512) therefore holds 511 data chunks
// and decodes to 511 bytes, and chunked(513) is the first to go over the limit on size lines.
std::string chunked(int lines) {
    std::string s;
    for (int i = 0; i < lines - 1; i++) s += "1\r\na\r\n";
    return s + "0\r\n\r\n";
}

TEST(RequestBody, ContentLengthAndChunkedRules) {
    struct Case {
        const char *name;
        std::string headers, rest;
        BodyStatus want;
        std::string body;
    };
    // Chunk sizes are hexadecimal: " a " announces ten bytes, and 3000001 is 50331649, one byte
    // over the limit. The two sizes past the range are chosen so that wrapping at 64 bits would go
    // unnoticed: 1000000000000000f is 2^64 + 15 and comes with 15 bytes of data, and
    // 18446744073709551621 is 2^64 + 5 and comes with "hello". A reader that wrapped would return
    // ok for both.
    std::vector<Case> cases = {
        {"content-length", "Content-Length: 5\r\n", "hello!!", BodyStatus::ok, "hello"},
        // A body the input ends inside is refused, never taken as the whole body.
        {"content-length short input", "Content-Length: 9\r\n", "abc", BodyStatus::short_body, ""},
        {"content-length, no body at all", "Content-Length: 200\r\n", "", BodyStatus::short_body, ""},
        {"at the limit is read", "Content-Length: 50331648\r\n", std::string(max_body_bytes, 'a'), BodyStatus::ok,
         std::string(max_body_bytes, 'a')},
        {"one byte over", "Content-Length: 50331649\r\n", "", BodyStatus::too_big, ""},
        {"huge", "Content-Length: 99999999999999999999999\r\n", "", BodyStatus::too_big, ""},
        {"not a number", "Content-Length: 12abc\r\n", "", BodyStatus::bad_length, ""},
        {"negative", "Content-Length: -1\r\n", "", BodyStatus::bad_length, ""},
        {"no body", "", "ignored", BodyStatus::absent, ""},
        {"empty content-length falls to chunked", "Content-Length: \r\nTransfer-Encoding: Chunked\r\n",
         "3\r\nabc\r\n0\r\n\r\n", BodyStatus::ok, "abc"},
        {"chunked", "Transfer-Encoding: chunked\r\n", "4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n", BodyStatus::ok,
         "Wikipedia"},
        {"chunk size in hex with spaces", "Transfer-Encoding: chunked\r\n", " a \r\n0123456789\r\n0\r\n\r\n",
         BodyStatus::ok, "0123456789"},
        {"negative chunk size counts as 0", "Transfer-Encoding: chunked\r\n", "-5\r\n\r\n", BodyStatus::ok, ""},
        {"first size line empty", "Transfer-Encoding: chunked\r\n", "\r\n3\r\nabc\r\n0\r\n\r\n", BodyStatus::too_big,
         ""},
        {"512 size lines", "Transfer-Encoding: chunked\r\n", chunked(512), BodyStatus::ok, std::string(511, 'a')},
        {"513 size lines", "Transfer-Encoding: chunked\r\n", chunked(513), BodyStatus::too_big, ""},
        {"total over the limit", "Transfer-Encoding: chunked\r\n", "3000001\r\n", BodyStatus::too_big, ""},
        {"size not hexadecimal", "Transfer-Encoding: chunked\r\n", "zz\r\nabc\r\n0\r\n\r\n", BodyStatus::chunk_error,
         ""},
        {"chunk extension", "Transfer-Encoding: chunked\r\n", "3;name=v\r\nabc\r\n0\r\n\r\n",
         BodyStatus::chunk_error, ""},
        {"input ends inside the body", "Transfer-Encoding: chunked\r\n", "3\r\nab", BodyStatus::short_body, ""},
        {"input ends before the last chunk", "Transfer-Encoding: chunked\r\n", "3\r\nabc\r\n", BodyStatus::short_body,
         ""},
        {"last chunk without its closing line", "Transfer-Encoding: chunked\r\n", "3\r\nabc\r\n0\r\n", BodyStatus::ok,
         "abc"},
        // Sizes past the range are refused, not wrapped round to a small size.
        {"chunk size past the range", "Transfer-Encoding: chunked\r\n", "1000000000000000f\r\n" + std::string(15, 'a') +
         "\r\n0\r\n\r\n", BodyStatus::too_big, ""},
        {"content-length past the range", "Content-Length: 18446744073709551621\r\n", "hello", BodyStatus::too_big, ""},
    };
    for (auto &c : cases) {
        std::string body;
        EXPECT_EQ(read_body(c.headers, c.rest, body), c.want) << c.name;
        // The body is compared only on success, since a refused request promises nothing about it.
        // Comparing down to a bool keeps a failure from printing two strings of 48 MB.
        if (c.want == BodyStatus::ok) { EXPECT_EQ(body.size() == c.body.size() && body == c.body, true) << c.name; }
    }
}

TEST(RequestPath, NormalisationDropsTheQueryAndTrailingSlashes) {
    // The query is cut at the first "?", and trailing slashes are dropped from what stands before
    // it. So "/api/v1/model?x=1/" keeps the slash in its query, "/api/v1/model/?x=1" loses the one
    // in its path, and a second "?" stays part of the query. The root becomes the empty path, with
    // or without a query.
    const std::tuple<std::string, std::string, std::string> cases[] = {
        // target, path as matched, query
        {"/", "", ""},
        {"/api/v1/model///", "/api/v1/model", ""},
        {"/api/v1/model?x=1/", "/api/v1/model", "x=1/"},
        {"/api/v1/model/?x=1", "/api/v1/model", "x=1"},
        {"/?", "", ""},
        {"?clientId=a", "", "clientId=a"},
        {"/view?filename=a.png&type=output?x", "/view", "filename=a.png&type=output?x"},
        {"/history/abc?max_items=2", "/history/abc", "max_items=2"},
    };
    // Both functions get the raw target; neither works on the other's result.
    for (const auto &[target, path, query] : cases) {
        EXPECT_EQ(normalize_path(target), path) << target;
        EXPECT_EQ(query_string(target), query) << target;
    }
}

} // namespace
