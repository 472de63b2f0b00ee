/*
 * Builds what the server shows to browsers: the client page, a form that works without scripts,
 * reference notices, the web manifest and the icon. The page builders return a PageAnswer, which
 * the serve functions at the end pass to send_page, to go out as a redirect or as bytes. Client,
 * docs and image pages come from embedded copies when these are loaded, otherwise from a short
 * notice. The script-free form keeps its state in the query string: a generate request runs the
 * generation, then redirects to the same page with the new prompt and status. The icon is drawn in
 * code once and shared by the manifest and the favicon.
 */
#include "server/pages.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "common/base64.h"
#include "common/html.h"
#include "common/png.h"
#include "common/project.h"
#include "common/utf8.h"
#include "server/server_state.h"

// Where a browser can fetch the client when this build ships without it.
static const char *hosted_client_url = "https://quessa.ai/lite/";
static const char *openai_reference_url = "https://platform.openai.com/docs/api-reference";

// ---------------------------------------------------------------- no-script client

namespace {

// The form's fields with the defaults shown on a first visit. A value that is missing or
// unreadable in the query keeps its default, which matters for ban_eos_token: browsers do not send
// an unticked checkbox, so absence has to mean 0.
struct NoscriptValues {
    std::string status = "Ready To Generate", prompt;
    long max_length = 100, top_k = 100, ban_eos_token = 0;
    double temperature = 0.75, top_p = 0.9, rep_pen = 1.0;
};

// Of duplicate keys the first wins. The result points into q, so q must outlive it; null means the
// key is absent, which differs from a key with an empty value.
const std::string *first_value(const std::vector<std::pair<std::string, std::string>> &q, const char *key) {
    for (auto &[k, v] : q)
        if (k == key) return &v;
    return nullptr;
}

// Changes out only when the whole trimmed text is a number that fits a long. "12.5" stops after 2
// of its 4 characters and is ignored; text without a number or out of range makes stol throw,
// which also keeps the old value. Negative numbers pass.
void read_whole(const std::vector<std::pair<std::string, std::string>> &q, const char *key, long &out) {
    if (const std::string *v = first_value(q, key)) {
        try {
            size_t used = 0;
            long n = std::stol(str_strip(*v), &used);
            if (used == str_strip(*v).size()) out = n;
        } catch (const std::exception &) {
        }
    }
}

// Works like read_whole, with one more test: stod also accepts "nan" and "inf", which JSON cannot
// express as numbers, so they are dropped before they can reach the generate request.
void read_real(const std::vector<std::pair<std::string, std::string>> &q, const char *key, double &out) {
    if (const std::string *v = first_value(q, key)) {
        try {
            size_t used = 0;
            double d = std::stod(str_strip(*v), &used);
            if (used == str_strip(*v).size() && std::isfinite(d)) out = d;
        } catch (const std::exception &) {
        }
    }
}

// Prompt, status and field values can come straight from the query, so each goes through
// html_escape before it enters the markup.
std::string render_noscript(const NoscriptValues &v) {
    // Only the value is escaped; label and name are inserted as they are and must stay literals
    // from this file.
    auto input = [](const char *label, const char *name, const std::string &value) {
        return std::string("<label>") + label + " <input type=\"text\" size=\"4\" name=\"" + name + "\" value=\"" +
               html_escape(value) + "\"></label> ";
    };
    // The forms name no method, so browsers submit them by GET and the fields arrive in the query
    // that noscript_webui parses. The Reset form has no named field, so it asks for the page with
    // an empty query and gets the defaults back.
    std::string page =
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        "<title>Ombrel NoScript Mode</title>\n"
        "<style>textarea{max-width:100%;box-sizing:border-box}</style>\n</head>\n<body>\n"
        "<h2>Ombrel NoScript Mode</h2>\n"
        "<p>Ombrel can be used without Javascript enabled, however this is not recommended.\n"
        "<br>If you have Javascript, please use <a href=\"/\">QuessaAI Lite WebUI</a> instead.</p>\n<hr>\n"
        "<form action=\"/noscript\">\nEnter Prompt:<br>\n"
        "<textarea name=\"prompt\" cols=\"60\" rows=\"8\" wrap=\"soft\" placeholder=\"Enter Prompt Here\">" +
        html_escape(v.prompt) + "</textarea>\n<hr>\n<b>" + html_escape(v.status) + "</b>\n<hr>\n" +
        input("Gen. Amount", "max_length", std::to_string(v.max_length)) +
        input("Temperature", "temperature", format_real(v.temperature)) +
        input("Top-K", "top_k", std::to_string(v.top_k)) + input("Top-P", "top_p", format_real(v.top_p)) +
        input("Rep. Pen", "rep_pen", format_real(v.rep_pen)) +
        "<label>Prevent EOS <input type=\"checkbox\" name=\"ban_eos_token\" value=\"1\"" +
        (v.ban_eos_token != 0 ? " checked" : "") + "></label>\n"
        "<input type=\"submit\" name=\"generate\" value=\"Generate\"> (Please be patient)\n</form>\n"
        "<form action=\"/noscript\">\n<input type=\"submit\" value=\"Reset\">\n</form>\n</body>\n</html>\n";
    return page;
}

} // namespace

// Has two outcomes: a generate command on a free server ends in a redirect, and everything else
// renders the form. The thread waits here while the text is generated.
PageAnswer noscript_webui(const std::string &query) {
    auto q = parse_query(query);
    NoscriptValues v;
    if (auto *s = first_value(q, "status")) v.status = *s;
    if (auto *p = first_value(q, "prompt")) v.prompt = *p;
    read_whole(q, "max_length", v.max_length);
    read_real(q, "temperature", v.temperature);
    read_whole(q, "top_k", v.top_k);
    read_real(q, "top_p", v.top_p);
    read_real(q, "rep_pen", v.rep_pen);
    read_whole(q, "ban_eos_token", v.ban_eos_token);
    const std::string *gen = first_value(q, "generate");
    // Must equal the value of the submit button in render_noscript.
    bool generate_command = gen && *gen == "Generate";

    PageAnswer a;
    // A result page (it carries its status) shows that status: it is asked for
    // right after the generation, while the busy lock may still be releasing.
    const bool result_page = first_value(q, "status") != nullptr && !generate_command;
    // Tested before the generate command, so pressing Generate on a busy server returns the form
    // with the prompt kept and starts nothing.
    if (modelbusy.locked() && !result_page) {
        v.status = "Model is currently busy, try again later.";
    } else if (generate_command) {
        // Such input asks for no generation but still takes the redirect below, which carries this
        // message as the status.
        if (v.prompt.empty() || v.max_length <= 0) {
            v.status = "Need a valid prompt and length to generate.";
        } else {
            // The cap applies to the request only: with 2000 in the form, 512 is sent, while the
            // redirect copies 2000 back from the query.
            json request = {{"prompt", v.prompt},           {"max_length", std::min(v.max_length, 512L)},
                            {"temperature", v.temperature}, {"top_k", v.top_k},
                            {"top_p", v.top_p},             {"rep_pen", v.rep_pen},
                            {"ban_eos_token", v.ban_eos_token}};
            // The page asks the server's own generate route, without any API key:
            // on a protected server it fails and says so instead of bypassing the key.
            auto answer = ask_own_server("/api/v1/generate", request, 300);
            const json *text = nullptr;
            // The tests run left to right, each making the next one valid; the first element is
            // read only once the array is known not to be empty.
            if (answer && answer->is_object() && answer->contains("results") && (*answer)["results"].is_array() &&
                !(*answer)["results"].empty() && (*answer)["results"][0].contains("text"))
                text = &(*answer)["results"][0]["text"];
            if (text && text->is_string()) {
                // The new text is appended, so pressing Generate again continues from the whole
                // text.
                v.prompt += text->get<std::string>();
                v.status = "Generation Completed";
            } else {
                v.status = "Generation Failed! The server did not complete the request"
                           " (a server protected with an API key cannot be used from this page).";
            }
        }
        // Redirect back to the page with the new prompt and status, without the command.
        std::vector<std::pair<std::string, std::string>> params;
        // The flags make sure that only the first prompt and the first status are replaced, the
        // same ones first_value reads; later duplicates are copied unchanged. The generate key is
        // dropped, or following the redirect would start another generation.
        bool has_prompt = false, has_status = false;
        for (auto &[k, val] : q) {
            if (k == "generate") continue;
            if (k == "prompt") { params.emplace_back(k, has_prompt ? val : v.prompt); has_prompt = true; continue; }
            if (k == "status") { params.emplace_back(k, has_status ? val : v.status); has_status = true; continue; }
            params.emplace_back(k, val);
        }
        // The form has no status field, so the status is normally added here. For example,
        // prompt=Hi, max_length=20, generate=Generate becomes prompt with the longer text,
        // max_length=20 and the status, and that status marks the next request as a result page.
        if (!has_prompt) params.emplace_back("prompt", v.prompt);
        if (!has_status) params.emplace_back("status", v.status);
        a.status = 302;
        a.location = "/noscript?" + encode_query(params);
        return a;
    }
    a.content_type = "text/html; charset=utf-8";
    a.body = render_noscript(v);
    return a;
}

// ---------------------------------------------------------------- icon and manifest

namespace {

// Our icon: an umbrella canopy over a handle, on a dark rounded tile.
std::string draw_icon() {
    // The size must agree with "150x150" in web_manifest, and the coordinates below are laid out
    // for it.
    const int n = 150;
    // Four bytes per pixel, all zero at first: pixels that are never set keep alpha 0, so the
    // tile's corners stay transparent.
    std::string px((size_t)n * n * 4, '\0');
    auto set = [&](int x, int y, uint8_t r, uint8_t g, uint8_t b) {
        size_t i = ((size_t)y * n + x) * 4;
        px[i] = (char)r, px[i + 1] = (char)g, px[i + 2] = (char)b, px[i + 3] = (char)255;
    };
    for (int y = 0; y < n; y++)
        for (int x = 0; x < n; x++) {
            // Clamping gives the nearest point of an inner square, and a pixel belongs to the tile
            // when it lies within 24 of that point. Pixel (0,0) has its centre at 0.5, is 33.2
            // away from (24,24) and is skipped; (0,75) is 23.5 away and is painted.
            double cx = std::clamp(x + 0.5, 24.0, 126.0), cy = std::clamp(y + 0.5, 24.0, 126.0);
            if (std::hypot(x + 0.5 - cx, y + 0.5 - cy) > 24) continue; // outside the rounded tile
            set(x, y, 0x30, 0x30, 0x30);
            // Offsets from the middle of the canopy's base; dy is negative above it. The canopy is
            // the upper half of a disc of radius 52.
            double dx = x + 0.5 - 75, dy = y + 0.5 - 78;
            bool canopy = dy <= 0 && std::hypot(dx, dy) <= 52;
            // Scalloped lower edge of the canopy.
            if (canopy && dy > -10) {
                // Here k is the signed distance to the nearest multiple of 26, and a bite of
                // radius 10 is cut around each. For dx 29.5, k is 3.5; at dy -4.5 the distance is
                // 5.7, so the pixel leaves the canopy.
                double k = std::fmod(std::fabs(dx) + 13, 26) - 13;
                canopy = std::hypot(k, dy) > 10 || dy < -9;
            }
            bool shaft = std::fabs(dx) <= 3.5 && dy > -4 && dy <= 34;
            // The lower half of a ring centred 10 to the left of the shaft, so its right end meets
            // the shaft's foot.
            bool hook = dy > 26 && dy < 46 && std::fabs(std::hypot(dx + 10, dy - 34) - 10) <= 3.5 && dy >= 34;
            // A pixel in none of the shapes keeps the tile colour set above.
            if (canopy) set(x, y, 0x33, 0x7a, 0xb7);
            else if (shaft || hook) set(x, y, 0xe8, 0xe8, 0xe8);
        }
    return encode_png(n, n, px);
}

} // namespace

// Drawn on the first call and kept; threads calling at the same time wait for that one drawing.
const std::string &manifest_icon_png() {
    static const std::string png = draw_icon();
    return png;
}

// The icon is embedded as a data URI, so the browser needs no second request for it. The two
// colours repeat the tile and canopy colours of draw_icon.
json web_manifest() {
    return {{"name", "QuessaAI Lite"},
            {"short_name", "QuessaAI Lite"},
            {"description", "Progressive Web App for QuessaAI Lite"},
            {"start_url", "./"},
            {"scope", "."},
            {"display", "standalone"},
            {"background_color", "#303030"},
            {"theme_color", "#337ab7"},
            {"orientation", "portrait-primary"},
            {"icons", json::array({{{"src", "data:image/png;base64," + base64_encode(manifest_icon_png())},
                                    {"type", "image/png"},
                                    {"sizes", "150x150"}}})}};
}

// ---------------------------------------------------------------- pages and notices

static PageAnswer html(std::string body) {
    // Status and content type stay at PageAnswer's defaults.
    PageAnswer a;
    a.body = std::move(body);
    return a;
}

// The port matters only for the fallback link, where it tells the hosted client which port to use;
// 5001 gives "?local=1&port=5001".
PageAnswer browser_client_page(int port) {
    if (embedded_qailite) return html(*embedded_qailite);
    return html(std::string("Embedded QuessaAI Lite is not found.<br>You will have to connect via the main QuessaAI "
                            "client, or <a href='") +
                hosted_client_url + "?local=1&port=" + std::to_string(port) + "'>use this URL</a> to connect.");
}

PageAnswer api_docs_page() {
    if (embedded_obx_docs) return html(*embedded_obx_docs);
    return html(std::string("Ombrel API is running!\n\nAPI usage reference can be found at the wiki: <a href='") +
                project_wiki_url + "'>" + project_wiki_url + "</a>");
}

PageAnswer sdui_page() {
    if (embedded_obx_sdui) return html(*embedded_obx_sdui);
    return html("Ombrel API is running, but OBX SDUI is not loaded");
}

PageAnswer openai_notice_page() {
    return html(std::string("Ombrel OpenAI compatible endpoint is running!\n\nFor usage reference, see <a href='") +
                openai_reference_url + "'>" + openai_reference_url + "</a>");
}

// ---------------------------------------------------------------- endpoints

static void send_page(ObxServerRequestHandler &h, const PageAnswer &a) {
    // For a redirect only the location is used; body and content type are ignored.
    if (a.status == 302) h.send_redirect(a.location);
    else h.send_bytes(a.status, a.body, a.content_type);
}

void serve_browser_client(ObxServerRequestHandler &h) { send_page(h, browser_client_page(h.port)); }
void serve_noscript(ObxServerRequestHandler &h) { send_page(h, noscript_webui(h.query)); }
// The manifest is JSON rather than a PageAnswer, so it bypasses send_page.
void serve_manifest(ObxServerRequestHandler &h) { h.send_json(200, web_manifest()); }
void serve_api_docs(ObxServerRequestHandler &h) { send_page(h, api_docs_page()); }
void serve_sdui(ObxServerRequestHandler &h) { send_page(h, sdui_page()); }
void serve_openai_notice(ObxServerRequestHandler &h) { send_page(h, openai_notice_page()); }
// Browsers ask for it on their own; the manifest's icon serves (they read PNG here).
void serve_favicon(ObxServerRequestHandler &h) { h.send_bytes(200, manifest_icon_png(), "image/png"); }
