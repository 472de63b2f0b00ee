// The positions of the cached tokens (see cache_positions.h).
#include "text/cache_positions.h"

#include <algorithm>

#include "common/engine_state.h"

// Walks the images in order of start, gathering in `lag` the indexes that took no position of
// their own. With an image at index 4, length 10 and n_pos 3, indexes 4 to 13 all give position 4,
// and index 14 gives 14 - 7 = 7.
llama_pos cache_pos(const SlotMemory &m, size_t i) {
    // Text before, between and after images advances one per token; each
    // image before `i` advances by its count instead of its length.
    llama_pos lag = 0;
    for (const auto &img : m.images) {
        if (i < img.start + img.length) {
            if (i > img.start) return (llama_pos)img.start - lag;
            break;
        }
        lag += (llama_pos)img.length - img.n_pos;
    }
    return (llama_pos)i - lag;
}

bool inside_cached_image(const SlotMemory &m, size_t i) {
    for (const auto &img : m.images)
        if (i > img.start && i < img.start + img.length) return true;
    return false;
}

size_t cache_count_below(const SlotMemory &m, llama_pos p) {
    const size_t n = m.tokens.size();
    if (p <= 0) return 0;
    // Settles a `p` at or past the next free position, so the search below always has an answer
    // inside the cache.
    if (cache_pos(m, n) <= p) return n;
    // The first index whose position reaches p (positions never decrease).
    size_t lo = 0, hi = n;
    while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        if (cache_pos(m, mid) < p) lo = mid + 1;
        else hi = mid;
    }
    return lo;
}

void cache_append_image(SlotMemory &m, llama_token placeholder, size_t length, llama_pos n_pos) {
    // The start is the cache size before the placeholders go in, so this must precede the insert;
    // it also keeps the images ordered by start, as cache_pos needs.
    m.images.push_back({m.tokens.size(), length, n_pos});
    m.tokens.insert(m.tokens.end(), length, placeholder);
}

void cache_truncate(SlotMemory &m, size_t n) {
    if (n >= m.tokens.size()) return;
    m.tokens.resize(n);
    auto &imgs = m.images;
    // An image ending exactly at n keeps its record.
    imgs.erase(std::remove_if(imgs.begin(), imgs.end(), [n](const SlotMemory::CachedImage &img) { return img.start + img.length > n; }),
               imgs.end());
}

void cache_erase(SlotMemory &m, size_t from, size_t to) {
    auto &cache = m.tokens;
    to = std::min(to, cache.size());
    if (from >= to) return;
    cache.erase(cache.begin() + (long)from, cache.begin() + (long)to);
    auto &imgs = m.images;
    // Overlap is tested with the old indexes, so this comes before the starts move: erasing [2, 6)
    // takes an image from 7 to 3, which would then look erased.
    imgs.erase(std::remove_if(imgs.begin(), imgs.end(),
                              [&](const SlotMemory::CachedImage &img) { return img.start < to && img.start + img.length > from; }),
               imgs.end());
    for (auto &img : imgs)
        if (img.start >= to) img.start -= to - from;
}

void cache_forget(SlotMemory &m) {
    m.tokens.clear();
    m.images.clear();
}
