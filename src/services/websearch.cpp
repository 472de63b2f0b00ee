/*
 * Takes a query through one chain: websearch cleans it, looks into a cache of one entry, fetches
 * the results page, splits it into titles, addresses and snippets, and then looks for each snippet
 * in the visible text of its page. Both HTML readers are TagStream classes fed by walk, which
 * keeps tree traversal apart from what is collected. Position ties everything together: entry i of
 * the three lists and of the fetched pages belongs to the same result. The changing state that
 * outlives a call is the cache and the random generator.
 */
#include "services/websearch.h"

#include <gumbo.h>

#include <cctype>
#include <cstdlib>
#include <future>
#include <mutex>
#include <random>

#include "common/console.h"
#include "common/http_client.h"
#include "common/locked.h"
#include "common/project.h"
#include "common/utf8.h"
#include "settings/settings.h"

namespace {

const char *search_engine_url = "https://html.duckduckgo.com";
// What page fetches identify as: a crawler, as sites expect of automated readers.
const char *crawler_agent = "Mozilla/5.0 (compatible; OmbrelWebSearch/1.0; +" OBX_PROJECT_URL ")";
const char *browser_agents[] = {
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 13_2) Gecko/20100101 Firefox/114.0",
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/109.0.0.0 "
    "Safari/537.36",
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:133.0) Gecko/20100101 Firefox/133.0",
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/114.0.1823.79 "
    "Safari/537.36 Edg/114.0.1823.79",
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/117.0.5938.132 "
    "Safari/537.36",
};

// Limits of one fetch: pages are read up to this size (the rest is ignored).
const double fetch_timeout_s = 15;
// 2 shifted by 20 bits is 2097152 bytes, or 2 MiB.
const size_t page_limit = 2u << 20;

// Tests point the proxy at a results page on 127.0.0.1 and, since their
// result pages are there too, let page fetches reach this machine's loopback;
// nothing else sets these.
std::string search_base() {
    const char *v = getenv("OBX_TEST_SEARCH_URL");
    return v && *v ? std::string(v) : std::string(search_engine_url);
}
bool result_pages_on_loopback() {
    const char *v = getenv("OBX_TEST_SEARCH_LOOPBACK");
    return v && std::string(v) == "1";
}

// The generator is shared by all callers and changes with each draw, hence the mutex. The bounds 0
// and 4 are both inclusive and must follow the length of browser_agents, which has five entries.
const char *random_browser_agent() {
    static std::mutex mu;
    static std::mt19937 rng{std::random_device{}()};
    std::lock_guard<std::mutex> lock(mu);
    return browser_agents[std::uniform_int_distribution<int>(0, 4)(rng)];
}

// Every fetch of a search: bounded in time and size (a longer page is cut and
// used as far as it came), same-site redirects only.
FetchOptions search_fetch_options(const char *agent) {
    FetchOptions o;
    o.headers["User-Agent"] = agent;
    o.timeout_s = fetch_timeout_s;
    o.max_bytes = page_limit;
    o.truncate_ok = true;
    o.verify_certificates = !args.nocertify;
    o.redirects = RedirectPolicy::same_host;
    return o;
}

// The last successful search. The query is kept in its cleaned form, and an empty one means that
// nothing has been stored yet.
struct Cache {
    std::string query;
    json response = json::array();
};
Locked<Cache> websearch_cache;

// The parsed page as the stream of tags and text the parsers read, in document order.
struct TagStream {
    virtual ~TagStream() = default;
    virtual void start_tag(const std::string &tag, const GumboVector &attributes) = 0;
    virtual void end_tag(const std::string &tag) = 0;
    virtual void text(const std::string &data) = 0;
};

// Gumbo has no name for tags it does not know, so the name is cut from the source text: "<My-Tag
// a=1>" gives "my-tag". The call shortens the piece in place, which is why it works on a copy. The
// piece points into the parsed html, so that string must stay alive during the walk.
std::string tag_name(const GumboElement &e) {
    if (e.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(e.tag);
    GumboStringPiece piece = e.original_tag;
    gumbo_tag_from_original_text(&piece);
    return str_lower(std::string(piece.data, piece.length));
}

// Feeds the parsed tree to out depth first. Since it walks the repaired tree and not the raw text,
// each start_tag gets its matching end_tag, even where the page left the closing tag out. When no
// tree can be made, out receives no calls.
void walk(const std::string &html, TagStream &out) {
    GumboOutput *doc = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
    if (!doc) return;
    // Iterative walk: a page of deeply nested tags must not exhaust the stack.
    struct Frame {
        const GumboNode *node;
        size_t next_child;
    };
    std::vector<Frame> stack{{doc->root, 0}};
    out.start_tag(tag_name(doc->root->v.element), doc->root->v.element.attributes);
    while (!stack.empty()) {
        Frame &f = stack.back();
        const GumboVector &children = f.node->v.element.children;
        // All children are done, so the element is closed here; this is also how elements without
        // children get their end_tag.
        if (f.next_child >= children.length) {
            out.end_tag(tag_name(f.node->v.element));
            stack.pop_back();
            continue;
        }
        // The position advances before the child is pushed, so the walk resumes at the next
        // sibling. After the push_back below, f may point to freed memory and must not be used
        // again in this round.
        const auto *child = static_cast<const GumboNode *>(children.data[f.next_child++]);
        switch (child->type) {
        case GUMBO_NODE_ELEMENT:
        case GUMBO_NODE_TEMPLATE:
            out.start_tag(tag_name(child->v.element), child->v.element.attributes);
            stack.push_back({child, 0});
            break;
        case GUMBO_NODE_TEXT:
        case GUMBO_NODE_WHITESPACE:
        case GUMBO_NODE_CDATA:
            out.text(child->v.text.text);
            break;
        // Comments carry no visible text and are dropped.
        default:
            break;
        }
    }
    gumbo_destroy_output(&kGumboDefaultOptions, doc);
}

// Matches one whole word of a class attribute: "result__a" is found in "big result__a" but not in
// "result__a2", which a plain substring search would accept.
bool has_class(const std::string &value, const char *cls) {
    size_t i = 0;
    while (i < value.size()) {
        while (i < value.size() && isspace((unsigned char)value[i])) i++;
        size_t j = i;
        while (j < value.size() && !isspace((unsigned char)value[j])) j++;
        if (j > i && value.compare(i, j - i, cls) == 0) return true;
        i = j;
    }
    return false;
}

// Collects the text of links whose class marks them as title, address or snippet. A flag is set
// while such a link is open, text adds to the buffer only under a flag, and the closing tag moves
// the buffer to the matching list. Markup inside the link, such as bold words, does not interrupt
// the collecting, because tags other than "a" are ignored.
struct ResultsParser : TagStream {
    SearchResults res;
    bool title = false, url = false, snippet = false;
    std::string buffer;
    void start_tag(const std::string &tag, const GumboVector &attributes) override {
        if (tag != "a") return;
        for (unsigned i = 0; i < attributes.length; i++) {
            auto *a = static_cast<const GumboAttribute *>(attributes.data[i]);
            if (std::string(a->name) != "class" || !a->value) continue;
            std::string v = a->value;
            if (has_class(v, "result__a") && !title) {
                title = true;
                buffer.clear();
            }
            if (has_class(v, "result__url") && !url) {
                url = true;
                buffer.clear();
            }
            if (has_class(v, "result__snippet") && !snippet) {
                snippet = true;
                buffer.clear();
            }
        }
    }
    void end_tag(const std::string &tag) override {
        if (tag != "a") return;
        if (title) {
            title = false;
            res.titles.push_back(str_strip(buffer));
            buffer.clear();
        }
        if (url) {
            url = false;
            res.urls.push_back("https://" + str_strip(buffer));
            buffer.clear();
        }
        if (snippet) {
            snippet = false;
            res.snippets.push_back(str_strip(buffer));
            buffer.clear();
        }
    }
    void text(const std::string &data) override {
        if (title || url || snippet) buffer += data;
    }
};

// Joins the text pieces outside script and style with single spaces. The space also lands between
// a word and punctuation that follows a tag: "<b>Hi</b>!" gives "Hi !", which
// normalize_search_text later turns into "Hi!".
struct VisibleTextParser : TagStream {
    bool in_script_or_style = false;
    std::string out;
    void start_tag(const std::string &tag, const GumboVector &) override {
        if (tag == "script" || tag == "style") in_script_or_style = true;
    }
    void end_tag(const std::string &tag) override {
        if (tag == "script" || tag == "style") in_script_or_style = false;
    }
    void text(const std::string &data) override {
        if (in_script_or_style) return;
        std::string piece = str_strip(data);
        if (piece.empty()) return;
        if (!out.empty()) out += ' ';
        out += piece;
    }
};

// Works on bytes, so a character outside ASCII becomes several escapes: "é" in UTF-8 gives
// "%C3%A9", and a space gives "%20". The loop variable has to be unsigned, or the shift could
// yield a negative index into hex.
std::string percent_encode(const std::string &s) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (isalnum(c) || c == '_' || c == '.' || c == '-' || c == '~') {
            out += (char)c;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Works on whole code points, so it also finds spaces that a test of single bytes would miss, such
// as the no-break space 0xa0 and the ideographic space 0x3000.
bool is_space_cp(uint32_t c) {
    return c == ' ' || (c >= 9 && c <= 13) || c == 0x1c || c == 0x1d || c == 0x1e || c == 0x1f || c == 0x85 ||
           c == 0xa0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 ||
           c == 0x202f || c == 0x205f || c == 0x3000;
}

} // namespace

// Drops the listed characters without leaving a gap, then shrinks each run of white space to one
// space and trims both ends: "c++  tips " becomes "c tips", and "a-b" becomes "ab". The result
// also serves as the cache key, so queries that differ only in these points share one entry.
std::string clean_search_query(const std::string &query) {
    static const std::string removed = "+-\"\\/*^|<>~`";
    std::string kept;
    for (char c : utf8_drop_invalid(query))
        if (removed.find(c) == std::string::npos) kept += c;
    std::string out;
    bool space = false;
    for (size_t i = 0; i < kept.size();) {
        uint32_t cp;
        size_t n = utf8_decode_one(kept, i, cp);
        // An undecodable byte is taken as one character, so that i moves forward in each round and
        // the loop ends.
        if (n == 0) n = 1, cp = (unsigned char)kept[i];
        if (is_space_cp(cp)) {
            space = true;
        } else {
            // The space is written only once a further character follows, which keeps spaces off
            // both ends.
            if (space && !out.empty()) out += ' ';
            space = false;
            out.append(kept, i, n);
        }
        i += n;
    }
    return utf8_prefix(out, 300);
}

SearchResults parse_search_results(const std::string &html) {
    ResultsParser p;
    walk(html, p);
    return p.res;
}

std::string visible_page_text(const std::string &html) {
    VisibleTextParser p;
    walk(html, p);
    return p.out;
}

// websearch applies this to the page text and the snippet alike, so that spacing before
// punctuation cannot break up the common block that passage_around_snippet looks for.
std::string normalize_search_text(const std::string &text) {
    std::u32string cps = utf8_to_u32(text);
    std::u32string out;
    out.reserve(cps.size());
    for (uint32_t c : cps) {
        if (c == '.' || c == ',' || c == '!' || c == '?')
            while (!out.empty() && is_space_cp(out.back())) out.pop_back();
        out.push_back(c);
    }
    std::string s;
    for (uint32_t c : out) utf8_append(s, c);
    return s;
}

// Compares in lower case but cuts from the original page text, so indexes must mean the same in
// both. The work grows with page length times snippet length, while memory stays at two rows of
// the snippet's length.
std::string passage_around_snippet(const std::string &page_text, const std::string &snippet, size_t snippet_length) {
    std::u32string page = utf8_to_u32(page_text);
    std::u32string low_page = utf8_to_u32(str_lower(page_text));
    std::u32string low_snip = utf8_to_u32(str_lower(snippet));
    if (low_page.size() != page.size()) return ""; // lower-casing changed the length: no safe mapping
    if (low_snip.size() > snippet_length) low_snip.resize(snippet_length);
    // Longest common block: dynamic programming over the snippet (short) for
    // each page position; the first block found of the greatest length starts
    // earliest in the page, and among those earliest in the snippet.
    const size_t m = low_snip.size();
    std::vector<uint32_t> prev(m + 1, 0), cur(m + 1, 0);
    size_t best = 0, best_page_end = 0;
    for (size_t i = 0; i < low_page.size(); i++) {
        for (size_t j = 0; j < m; j++) {
            // The length of the common run that ends at page position i and snippet position j:
            // one more than the run ending one step earlier in both, or 0 where the characters
            // differ.
            cur[j + 1] = low_page[i] == low_snip[j] ? prev[j] + 1 : 0;
            if (cur[j + 1] > best) {
                best = cur[j + 1];
                best_page_end = i + 1;
            }
        }
        std::swap(prev, cur);
    }
    // The block must be longer than 100 characters and miss fewer than 100 of the snippet. For a
    // snippet of 250 that means at least 151 matching characters, for one of 150 at least 101; a
    // snippet of 100 or fewer never yields a passage.
    if (!(best > 100 && snippet_length - std::min(snippet_length, best) < 100)) return "";
    size_t start = best_page_end - best;
    // The passage runs from 200 characters before the block to 800 plus the snippet length after
    // its start, clipped to the page. With start at 500 and a snippet of 250, that is 300 up to
    // 1550; with start at 150, it begins at 0.
    size_t from = start > 200 ? start - 200 : 0;
    size_t to = std::min(page.size(), start + 800 + snippet_length);
    std::string s;
    for (size_t i = from; i < to; i++) utf8_append(s, page[i]);
    return str_strip(s);
}

std::string fetch_searched_webpage(const std::string &url, bool random_agent) {
    if (args.debugmode != 0) utfprint("WebSearch URL: " + url);
    FetchOptions o = search_fetch_options(random_agent ? random_browser_agent() : crawler_agent);
    // A result names any address it likes: never one of this machine or of a
    // private network behind it.
    o.public_peers_only = true;
    o.loopback_ok = result_pages_on_loopback();
    FetchResult r = http_fetch(url, o);
    // An error status gets one second try under a browser agent. A failed transfer does not, and
    // the second try reuses o, so the same address rules and limits apply to it.
    if (r.ok && r.status >= 400) {
        o.headers["User-Agent"] = browser_agents[1];
        r = http_fetch(url, o);
    }
    if (!r.ok || r.status >= 400) {
        std::string why = !r.ok ? r.error : "HTTP Error " + std::to_string(r.status);
        utfprint("Error fetching text from URL " + url + ": " + why, 1);
        return "";
    }
    // A redirect status left over here was not followed under the same-host policy, so the body is
    // not the page that was asked for.
    if (r.status >= 300) {
        utfprint("Error fetching text from URL " + url + ": redirect not followed", 1);
        return "";
    }
    // A body cut at the size limit can end in the middle of a character, which is dropped here.
    return utf8_drop_invalid(r.body);
}

std::vector<std::string> fetch_webpages_parallel(const std::vector<std::string> &urls) {
    std::vector<std::future<std::string>> jobs;
    // The async policy gives each fetch a thread of its own; a deferred one would run only inside
    // get, one after the other. Collecting in the order of jobs keeps page i with address i,
    // whichever finishes first.
    for (const auto &u : urls) jobs.push_back(std::async(std::launch::async, fetch_searched_webpage, u, false));
    std::vector<std::string> pages;
    for (auto &j : jobs) pages.push_back(j.get());
    return pages;
}

json websearch(const std::string &query) {
    std::string q = clean_search_query(query);
    if (q.empty()) return json::array();
    {
        Cache c = websearch_cache.get();
        // A hit needs the same cleaned query as the last stored search. An entry has no expiry; it
        // stays until another search succeeds.
        if (!c.query.empty() && c.query == q) {
            utfprint("Returning cached websearch...");
            return c.response;
        }
    }
    utfprint("Performing new websearch...", 1);
    const std::string search_url = search_base() + "/html/?q=" + percent_encode(q);
    json output = json::array();
    try {
        FetchResult r = http_fetch(search_url, search_fetch_options(random_browser_agent()));
        if (!r.ok) throw std::runtime_error(r.error);
        // Redirects count as failures too, since one still visible here was not followed.
        if (r.status >= 300) throw std::runtime_error("HTTP Error " + std::to_string(r.status));
        SearchResults res = parse_search_results(utf8_drop_invalid(r.body));
        auto first3 = [](std::vector<std::string> &v) {
            if (v.size() > 3) v.resize(3);
        };
        first3(res.titles);
        first3(res.urls);
        first3(res.snippets);
        if (res.titles.empty() || res.urls.empty() || res.snippets.empty()) {
            utfprint("No results found! Maybe something went wrong...", 1);
            return json::array();
        }
        // The loop below indexes titles and urls by snippet number, so shorter lists would be read
        // past their end. The throw ends in the catch below and gives an empty array.
        if (res.titles.size() < res.snippets.size() || res.urls.size() < res.snippets.size())
            throw std::runtime_error("fewer titles or addresses than snippets");
        std::vector<std::string> pages = fetch_webpages_parallel(res.urls);
        for (size_t i = 0; i < res.snippets.size() && i < pages.size(); i++) {
            std::string desc = res.snippets[i], content;
            try {
                std::string text = normalize_search_text(str_strip(visible_page_text(pages[i])));
                // The length is taken before normalising, as passage_around_snippet expects: its
                // limits refer to the snippet as the search engine gave it.
                size_t n = utf8_length(desc);
                desc = normalize_search_text(desc);
                // A page that could not be fetched is an empty string and matches nothing, so its
                // result keeps title, address and snippet with empty content.
                content = passage_around_snippet(text, desc, n);
            } catch (const std::exception &) {
                content.clear();
            }
            output.push_back({{"title", res.titles[i]}, {"url", res.urls[i]}, {"desc", desc}, {"content", content}});
        }
    } catch (const std::exception &e) {
        utfprint("Error fetching URL " + search_url + ": " + e.what(), 1);
        return json::array();
    }
    // Failed and empty searches are not stored, so asking again repeats the search.
    if (!output.empty()) websearch_cache.set(Cache{q, output});
    return output;
}
