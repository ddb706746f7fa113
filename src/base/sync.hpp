// A mutex that owns its value and remembers when an exception unwound through a held guard: the
// value may then be half-updated, so every later lock reports the poisoning instead of handing it
// out. Callers turn that into their "… is unavailable" texts, or skip clean-up steps silently.
#pragma once

#include <exception>
#include <expected>
#include <mutex>
#include <utility>

namespace oskavel_core::base::sync {

struct Poisoned {};

template <typename T>
class Mutex {
public:
    class Guard {
    public:
        Guard(Guard&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)), exceptions_at_entry_(other.exceptions_at_entry_) {}
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (owner_ == nullptr) return;
            if (std::uncaught_exceptions() > exceptions_at_entry_) owner_->poisoned_ = true;
            owner_->mutex_.unlock();
        }

        T& operator*() const { return owner_->value_; }
        T* operator->() const { return &owner_->value_; }

    private:
        friend class Mutex;
        explicit Guard(Mutex* owner) : owner_(owner), exceptions_at_entry_(std::uncaught_exceptions()) {}
        Mutex* owner_;
        int exceptions_at_entry_;
    };

    template <typename... Args>
    explicit Mutex(Args&&... args) : value_(std::forward<Args>(args)...) {}
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    // Blocks until the lock is free; fails, releasing it again, when a holder unwound.
    std::expected<Guard, Poisoned> lock() {
        mutex_.lock();
        if (poisoned_) {
            mutex_.unlock();
            return std::unexpected(Poisoned{});
        }
        return Guard(this);
    }

    bool is_poisoned() const {
        std::lock_guard hold(mutex_);
        return poisoned_;
    }

private:
    mutable std::mutex mutex_;
    bool poisoned_ = false;
    T value_;
};

}  // namespace oskavel_core::base::sync
