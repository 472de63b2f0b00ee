// Web search proxy: asks a search engine's HTML results page for a query,
// takes the first three results, fetches their pages in parallel and cuts
// from each the passage around the result's snippet. Every fetch is bounded
// in time and size, result pages are fetched only from public addresses (never
// this machine or a private network), and every failure ends in an empty
// result, never an error.
#pragma once

#include <string>
#include <vector>

#include "common/json.h"

// The result array: up to three {"title", "url", "desc", "content"} objects.
json websearch(const std::string &query);

// One page's text (UTF-8, invalid bytes dropped), or "" on failure.
std::string fetch_searched_webpage(const std::string &url, bool random_agent);
// The pages' texts in the order of the addresses, fetched at the same time.
std::vector<std::string> fetch_webpages_parallel(const std::vector<std::string> &urls);

// The pieces, for tests.
std::string clean_search_query(const std::string &query);
struct SearchResults {
    std::vector<std::string> titles, urls, snippets;
};
SearchResults parse_search_results(const std::string &html);
std::string visible_page_text(const std::string &html);
// Removes the white space in front of each ".", ",", "!" and "?".
std::string normalize_search_text(const std::string &text);
// The passage of page_text around snippet (both already normalised), or "";
// snippet_length is the snippet's length in characters before normalising.
std::string passage_around_snippet(const std::string &page_text, const std::string &snippet, size_t snippet_length);
