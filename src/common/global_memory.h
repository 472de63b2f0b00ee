// The shared map of the launch sequence: four values shared between the
// supervising process (admin mode), the engine process and the tunnel reader.
#pragma once

#include <atomic>
#include <string>

// Plain data and lock-free atomics only,
// so that one instance can live in memory shared by two processes.
struct GlobalMemory {
    std::atomic<bool> input_to_exit{false};
    std::atomic<bool> load_complete{false};

    std::string tunnel_url() const { return get(tunnel_url_); }
    void set_tunnel_url(const std::string &v) { put(tunnel_url_, v); }
    std::string restart_target() const { return get(restart_target_); }
    void set_restart_target(const std::string &v) { put(restart_target_, v); }

  private:
    template <size_t N> std::string get(const char (&buf)[N]) const;
    template <size_t N> void put(char (&buf)[N], const std::string &v);
    mutable std::atomic<bool> busy_{false};
    char tunnel_url_[2048] = {};
    char restart_target_[4096] = {};
};

// The map in force for this process: a plain one, or the shared one in admin mode.
extern GlobalMemory *global_memory;

// A fresh map in memory shared with child processes created after this call.
GlobalMemory *create_shared_global_memory();

template <size_t N> std::string GlobalMemory::get(const char (&buf)[N]) const {
    while (busy_.exchange(true, std::memory_order_acquire)) {
    }
    std::string v(buf);
    busy_.store(false, std::memory_order_release);
    return v;
}

template <size_t N> void GlobalMemory::put(char (&buf)[N], const std::string &v) {
    while (busy_.exchange(true, std::memory_order_acquire)) {
    }
    size_t n = v.size() < N - 1 ? v.size() : N - 1;
    v.copy(buf, n);
    buf[n] = '\0';
    busy_.store(false, std::memory_order_release);
}
