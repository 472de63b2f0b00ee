// Shared pieces of the translation tests: a scripted environment and an
// order-blind comparison of request objects.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.h"
#include "translate/dialects.h"

namespace trtest {

// Records what the translation asked of the engine and printed.
struct Script {
    std::string poll_answer = "no";
    std::vector<json> polls;
    std::vector<std::string> lines;
    std::vector<std::vector<int>> detokenized;

    TranslateEnv env(json adapter = json(), int defaultgenamt = 512) {
        TranslateEnv e;
        e.adapter = std::move(adapter);
        e.defaultgenamt = defaultgenamt;
        e.poll = [this](const json &g) {
            polls.push_back(g);
            return json{{"text", poll_answer}, {"status", 1}};
        };
        e.detokenize = [this](const std::vector<int> &ids) {
            detokenized.push_back(ids);
            if (ids.size() == 1 && ids[0] < 0) throw std::runtime_error("bad token id");
            std::string s;
            for (int id : ids) {
                s += '<';
                s += std::to_string(id);
                s += '>';
            }
            return s;
        };
        e.print = [this](const std::string &line) { lines.push_back(line); };
        return e;
    }
};

// Request objects compared as sets of keys (key order is not part of the contract).
inline nlohmann::json unordered(const json &v) { return nlohmann::json::parse(json_dumps(v)); }

} // namespace trtest
