// Escaping for HTML and the query strings of web forms.
#pragma once

#include <string>
#include <utility>
#include <vector>

// &, <, >, " and ' as character references.
std::string html_escape(const std::string &text);

// A query string (without "?"): pairs in order, "+" and %XX decoded, invalid
// UTF-8 dropped; a parameter with an empty value is left out, as forms send it.
std::vector<std::pair<std::string, std::string>> parse_query(const std::string &query);
// Pairs encoded as a form would send them (spaces as "+").
std::string encode_query(const std::vector<std::pair<std::string, std::string>> &params);
