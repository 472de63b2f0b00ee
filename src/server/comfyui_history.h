// The history of finished ComfyUI prompts: each prompt's history entry and
// image, the last few kept, found by prompt id or by the image's file name.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"

constexpr size_t comfy_history_size = 16;
// A graph whose JSON text is longer is recorded as {} (a picture inside a
// graph can be tens of MB; the history keeps 16 of them).
constexpr size_t comfy_history_max_graph = 1u << 20;

class ComfyHistory {
  public:
    struct Prompt {
        std::string id;
        json entry;           // as "/history" answers it under the id
        std::string filename; // of its image ("" when it made none)
        std::string png;
    };

    explicit ComfyHistory(size_t keep) : keep_(keep) {}

    // Adds a finished prompt; the oldest goes when more than `keep` are held.
    void add(Prompt p);
    std::optional<json> entry(const std::string &id) const;
    // {id: entry} of the last `max_items` prompts, oldest first.
    json entries(size_t max_items) const;
    // The image of the prompt whose image has this file name.
    std::optional<std::string> image(const std::string &filename) const;
    void erase(const std::vector<std::string> &ids);
    void clear();
    size_t size() const;

  private:
    const size_t keep_;
    mutable std::mutex mu_;
    std::deque<Prompt> prompts_; // oldest first
};
