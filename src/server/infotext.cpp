// A1111 infotexts (see infotext.h).
#include "server/infotext.h"

#include <vector>

#include "common/utf8.h"

namespace {

// A value of an infotext's last line, quoted as JSON text when it holds a
// separator.
std::string infotext_value(const std::string &v) {
    // A comma or colon would split the pair, a newline would end the settings line, and a quote
    // would look like the start of JSON text. "Euler a" passes unchanged.
    return v.find_first_of(",:\n\"") == std::string::npos ? v : json_dumps(v);
}

// The "Key: value" pairs of an infotext's settings line, values as text (a
// value in double quotes is JSON text).
json infotext_settings(const std::string &line) {
    json out = json::object();
    size_t at = 0;
    while (at < line.size()) {
        // In "Steps: 20, Size: 512x512" the colon is at 5, the value runs from 7 to the comma at
        // 9, and the next key starts at 11. A rest without ": " is dropped.
        const size_t colon = line.find(": ", at);
        if (colon == std::string::npos) break;
        const std::string key = str_strip(line.substr(at, colon - at));
        size_t end = colon + 2;
        json quoted;
        if (end < line.size() && line[end] == '"') {
            // Finds the closing quote, stepping over escaped characters. Only when the piece
            // parses does end move past it, which keeps commas inside the quotes from ending the
            // value; otherwise the raw text is used.
            size_t q = end + 1;
            while (q < line.size() && line[q] != '"') q += line[q] == '\\' ? 2 : 1;
            if (q < line.size() && json_try_parse(line.substr(end, q + 1 - end), quoted) && quoted.is_string()) end = q + 1;
            else quoted = nullptr;
        }
        const size_t comma = line.find(", ", end);
        // Without a further comma the length is huge and substr stops at the end of the line.
        const std::string value = quoted.is_string() ? quoted.get<std::string>() : line.substr(end, comma - end);
        if (!key.empty()) out[key] = value;
        at = comma == std::string::npos ? line.size() : comma + 2;
    }
    return out;
}

} // namespace

std::string make_infotext(const ImageRequest &r, int seed, const std::string &sampler, const std::string &model) {
    std::string t = r.prompt;
    if (!r.negative_prompt.empty()) t += "\nNegative prompt: " + r.negative_prompt;
    // parse_infotext looks for "Steps: " on the last line, so the settings must stay on one line
    // at the end.
    t += "\nSteps: " + std::to_string(r.steps) + ", Sampler: " + infotext_value(sampler) +
         ", CFG scale: " + format_real(r.cfg_scale) + ", Seed: " + std::to_string(seed) +
         ", Size: " + std::to_string(r.width) + "x" + std::to_string(r.height) +
         ", Model: " + infotext_value(model);
    if (!r.init_image.empty()) t += ", Denoising strength: " + format_real(r.denoising_strength);
    if (r.clip_skip > 0) t += ", Clip skip: " + std::to_string(r.clip_skip);
    return t;
}

json parse_infotext(const std::string &text) {
    std::vector<std::string> lines;
    for (size_t at = 0;;) {
        const size_t nl = text.find('\n', at);
        lines.push_back(text.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
        if (nl == std::string::npos) break;
        at = nl + 1;
    }
    json settings = json::object();
    // A single line is all prompt, even if it contains "Steps: ".
    if (lines.size() > 1 && lines.back().find("Steps: ") != std::string::npos) {
        settings = infotext_settings(lines.back());
        lines.pop_back();
    }
    std::string prompt, negative;
    bool in_negative = false;
    for (size_t i = 0; i < lines.size(); i++) {
        if (!in_negative && lines[i].starts_with("Negative prompt: ")) {
            in_negative = true;
            // 17 is the length of "Negative prompt: ". Every later line belongs to the negative
            // prompt.
            negative = lines[i].substr(17);
        } else if (in_negative) {
            negative += "\n" + lines[i];
        } else {
            prompt += (i ? "\n" : "") + lines[i];
        }
    }
    json out = {{"Prompt", prompt}, {"Negative prompt", negative}};
    for (auto &[k, v] : settings.items()) out[k] = v;
    return out;
}

