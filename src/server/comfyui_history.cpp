// The bounded history of finished ComfyUI prompts.
#include "server/comfyui_history.h"

#include <algorithm>

// Keeps finished prompts in a bounded queue behind one mutex, which each method holds for its
// whole length. Lookups hand out copies, because a later add, erase or clear may drop the prompt
// once the lock is released. The methods do not call each other, as the mutex cannot be locked
// twice by one thread.
void ComfyHistory::add(Prompt p) {
    std::lock_guard<std::mutex> lock(mu_);
    prompts_.push_back(std::move(p));
    while (prompts_.size() > keep_) prompts_.pop_front();
}

std::optional<json> ComfyHistory::entry(const std::string &id) const {
    std::lock_guard<std::mutex> lock(mu_);
    for (const Prompt &p : prompts_)
        if (p.id == id) return p.entry;
    return std::nullopt;
}

json ComfyHistory::entries(size_t max_items) const {
    std::lock_guard<std::mutex> lock(mu_);
    json out = json::object();
    // The sizes are compared first because an unsigned difference would wrap. With 16 held and 5
    // wanted, 11 are skipped.
    const size_t skip = prompts_.size() > max_items ? prompts_.size() - max_items : 0;
    for (size_t i = skip; i < prompts_.size(); i++) out[prompts_[i].id] = prompts_[i].entry;
    return out;
}

std::optional<std::string> ComfyHistory::image(const std::string &filename) const {
    std::lock_guard<std::mutex> lock(mu_);
    for (const Prompt &p : prompts_)
        if (!p.filename.empty() && p.filename == filename) return p.png;
    return std::nullopt;
}

void ComfyHistory::erase(const std::vector<std::string> &ids) {
    std::lock_guard<std::mutex> lock(mu_);
    std::erase_if(prompts_, [&](const Prompt &p) { return std::find(ids.begin(), ids.end(), p.id) != ids.end(); });
}

void ComfyHistory::clear() {
    std::lock_guard<std::mutex> lock(mu_);
    prompts_.clear();
}

size_t ComfyHistory::size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return prompts_.size();
}
