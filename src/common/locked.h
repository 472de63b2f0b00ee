// A value guarded by its own small mutex, for process-wide texts that several
// threads read and write (atomics cover the numbers).
#pragma once

#include <mutex>
#include <utility>

template <typename T> class Locked {
  public:
    Locked() = default;
    explicit Locked(T v) : value_(std::move(v)) {}
    T get() const {
        std::lock_guard<std::mutex> lock(mu_);
        return value_;
    }
    void set(T v) {
        std::lock_guard<std::mutex> lock(mu_);
        value_ = std::move(v);
    }
    T exchange(T v) {
        std::lock_guard<std::mutex> lock(mu_);
        std::swap(value_, v);
        return v;
    }
    // Runs f on the value under the lock and returns what f returns.
    template <typename F> auto with(F &&f) {
        std::lock_guard<std::mutex> lock(mu_);
        return f(value_);
    }

  private:
    mutable std::mutex mu_;
    T value_{};
};
