// The API page (pages/obx_docs.embd) against the route tables: every path the
// server answers is on the page, and every path the page names is answered,
// with the access mark the page gives it.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "server/media_engines.h"
#include "server/routes.h"
#include "support/test_support.h"

namespace {

// One path of a route entry of the page, as written there ("…" stands for any text).
struct PagePath {
    std::string method; // "GET" or "POST"
    std::string path;
    std::string access; // "open", "key" or "admin"
};

// The route entries of the page's table: { m: "GET", p: ["/a", "/b"], a: "open", … };
// an entry marked "GET / POST" names each path for both methods.
std::vector<PagePath> page_paths() {
    const std::string page = obxtest::read_file(obxtest::source_dir() + "/pages/obx_docs.embd");
    static const std::regex entry(R"re(\{\s*m:\s*"([^"]+)",\s*p:\s*\[([^\]]*)\],\s*a:\s*"([^"]+)")re");
    static const std::regex quoted(R"re("([^"]*)")re");
    std::vector<PagePath> out;
    for (std::sregex_iterator e(page.begin(), page.end(), entry), end; e != end; ++e) {
        const std::string methods = (*e)[1], paths = (*e)[2], access = (*e)[3];
        for (const char *m : {"GET", "POST"}) {
            if (methods.find(m) == std::string::npos) continue;
            for (std::sregex_iterator q(paths.begin(), paths.end(), quoted); q != end; ++q)
                out.push_back({m, (*q)[1], access});
        }
    }
    return out;
}

// A page path as a client would send it: "…" becomes some text, trailing slashes go
// (the handler drops them too, so "/" is the empty path).
std::string as_sent(const std::string &written) {
    const std::string ellipsis = "…";
    std::string p;
    for (size_t i = 0; i < written.size();) {
        if (written.compare(i, ellipsis.size(), ellipsis) == 0) {
            p += 'x';
            i += ellipsis.size();
        } else {
            p += written[i++];
        }
    }
    while (!p.empty() && p.back() == '/') p.pop_back();
    return p;
}

// A row of one of the server's tables, and what a path sent to it reaches.
struct Row {
    enum Kind { get, immediate, text, media } kind;
    const std::vector<PathTest> *tests;
    Endpoint serve = nullptr;              // get, immediate
    const TextRoute *text_route = nullptr; // text
    const MediaEngine *engine = nullptr;   // media
    std::string access;                    // the page's mark for it
    const char *method() const { return kind == get ? "GET" : "POST"; }
    // Whether the server hands this path to this row.
    bool serves(const std::string &path) const {
        if (kind == get) return match_get_route(path).serve == serve;
        if (kind == immediate) return match_post_route(path).serve == serve;
        if (match_post_route(path).serve) return false;
        const GenerationRoute g = classify_generation_route(path);
        if (kind == text)
            return g.kind == JobKind::text && g.dialect == text_route->dialect && g.stream == text_route->stream;
        return g.kind == JobKind::media && g.engine == engine;
    }
};

std::string mark_of(Guard g) { return g == Guard::none ? "open" : g == Guard::password ? "key" : "admin"; }

std::vector<Row> server_rows() {
    std::vector<Row> rows;
    for (const Route &r : get_route_table()) rows.push_back({Row::get, &r.tests, r.serve, nullptr, nullptr, mark_of(r.guard)});
    for (const Route &r : post_route_table())
        rows.push_back({Row::immediate, &r.tests, r.serve, nullptr, nullptr, mark_of(r.guard)});
    for (const TextRoute &r : text_routes())
        rows.push_back({Row::text, &r.tests, nullptr, &r, nullptr, r.needs_password ? "key" : "open"});
    for (const MediaEngine &e : media_engines())
        for (const JobRoute &j : e.jobs)
            rows.push_back({Row::media, &j.tests, nullptr, nullptr, &e, j.needs_password ? "key" : "open"});
    return rows;
}

std::string describe(const char *method, const PathTest &t) {
    std::string p = t.text;
    if (t.kind == Match::ends) p = "…" + p;
    if (t.kind == Match::starts) p += "…";
    return std::string(method) + " " + p;
}

TEST(ApiPage, EveryPathTheServerAnswersIsOnThePage) {
    const std::vector<PagePath> page = page_paths();
    ASSERT_FALSE(page.empty()) << "no route entries found in pages/obx_docs.embd";
    // Each path test of each row must meet a page path of its method that the
    // server hands to that row. Tests for a query form ("/?…", "/view?…") are
    // the same page as the path beside them and need no entry of their own.
    for (const Row &row : server_rows()) {
        for (const PathTest &t : *row.tests) {
            if (std::string(t.text).find('?') != std::string::npos) continue;
            bool found = false;
            for (const PagePath &p : page) {
                const std::string sent = as_sent(p.path);
                if (p.method == row.method() && path_matches({t}, sent) && row.serves(sent)) found = true;
            }
            if (!found) ADD_FAILURE() << describe(row.method(), t) << " is served but missing from the API page";
        }
    }
}

TEST(ApiPage, EveryPathOnThePageIsServedWithItsAccessMark) {
    const std::vector<PagePath> page = page_paths();
    ASSERT_FALSE(page.empty()) << "no route entries found in pages/obx_docs.embd";
    const std::vector<Row> rows = server_rows();
    for (const PagePath &p : page) {
        const std::string sent = as_sent(p.path);
        const Row *hit = nullptr;
        for (const Row &row : rows)
            if (row.method() == p.method && path_matches(*row.tests, sent) && row.serves(sent)) hit = &row;
        if (!hit) {
            ADD_FAILURE() << p.method << " " << p.path << " is on the API page but the server does not answer it";
            continue;
        }
        EXPECT_EQ(p.access, hit->access) << p.method << " " << p.path << ": the page's access mark is wrong";
    }
}

} // namespace
