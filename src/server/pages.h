// The served pages: the browser client, the no-script client, the web-app
// manifest, the API documentation, the image UI, and the notice pages shown
// when a page file is missing.
#pragma once

#include <string>
#include <vector>

#include "common/json.h"
#include "server/handler.h"

struct PageAnswer {
    int status = 200;
    std::string content_type = "text/html";
    std::string body;
    std::string location; // for a 302
};

// GET "/noscript[?query]" (query without the leading "?").
PageAnswer noscript_webui(const std::string &query);

// The manifest of the browser client, with its 150x150 icon inline.
json web_manifest();
// The icon itself (a PNG image).
const std::string &manifest_icon_png();

// The browser client, the API documentation and the image UI, or their notices.
PageAnswer browser_client_page(int port);
PageAnswer api_docs_page();
PageAnswer sdui_page();
PageAnswer openai_notice_page();

// Endpoints.
void serve_browser_client(ObxServerRequestHandler &h);
void serve_noscript(ObxServerRequestHandler &h);
void serve_manifest(ObxServerRequestHandler &h);
void serve_api_docs(ObxServerRequestHandler &h);
void serve_sdui(ObxServerRequestHandler &h);
void serve_openai_notice(ObxServerRequestHandler &h);
void serve_favicon(ObxServerRequestHandler &h);
