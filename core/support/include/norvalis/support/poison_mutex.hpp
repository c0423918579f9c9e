#pragma once

// A mutex that owns the state it guards. An exception leaving a scope that
// held the lock marks the state poisoned, and every later holder can see
// that the state may be half-updated; the owner decides whether to refuse or
// to clear the mark.

#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace norvalis::support {

namespace detail {
inline thread_local int t_held_poison_locks = 0;
}  // namespace detail

// How many `PoisonMutex` guards the calling thread holds. The application's
// runtime compares it around each step of a task: a step that ends holding
// one would carry the lock across a suspension.
inline int held_locks_on_this_thread() noexcept { return detail::t_held_poison_locks; }

// A mutex that owns the state it guards and marks that state poisoned when an
// exception leaves a scope that held the lock, so that later holders can tell
// that the state may be half-updated.
template <class T>
class PoisonMutex {
public:
    class Guard {
    public:
        Guard(Guard&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)),
              lock_(std::move(other.lock_)),
              was_poisoned_(other.was_poisoned_),
              exceptions_at_entry_(other.exceptions_at_entry_) {}
        Guard& operator=(Guard&&) = delete;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

        ~Guard() {
            if (owner_ == nullptr) return;
            if (std::uncaught_exceptions() > exceptions_at_entry_) owner_->poisoned_ = true;
            --detail::t_held_poison_locks;
        }

        // Whether the state was already poisoned when this guard took the lock.
        bool poisoned() const noexcept { return was_poisoned_; }

        T& operator*() noexcept { return owner_->value_; }
        const T& operator*() const noexcept { return owner_->value_; }
        T* operator->() noexcept { return &owner_->value_; }
        const T* operator->() const noexcept { return &owner_->value_; }

    private:
        friend class PoisonMutex;
        Guard(PoisonMutex* owner, std::unique_lock<std::mutex> lock)
            : owner_(owner),
              lock_(std::move(lock)),
              was_poisoned_(owner->poisoned_),
              exceptions_at_entry_(std::uncaught_exceptions()) {
            ++detail::t_held_poison_locks;
        }

        PoisonMutex* owner_;
        std::unique_lock<std::mutex> lock_;
        bool was_poisoned_;
        int exceptions_at_entry_;
    };

    PoisonMutex() = default;
    explicit PoisonMutex(T value) : value_(std::move(value)) {}
    PoisonMutex(const PoisonMutex&) = delete;
    PoisonMutex& operator=(const PoisonMutex&) = delete;

    Guard lock() {
        std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock()) wait_for(lock);
        return Guard(this, std::move(lock));
    }

    std::optional<Guard> try_lock() {
        std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock()) return std::nullopt;
        return Guard(this, std::move(lock));
    }

    bool is_poisoned() const noexcept {
        std::lock_guard<std::mutex> lock(mutex_);
        return poisoned_;
    }

    void clear_poison() noexcept {
        std::lock_guard<std::mutex> lock(mutex_);
        poisoned_ = false;
    }

private:
    // Holders keep the lock for tens of microseconds, and on a busy machine
    // a sleeping waiter takes about as long again to run once woken. So one
    // waiter at a time polls the lock for a short while before it sleeps,
    // and takes it the moment it is free; the others sleep at once, so no
    // more than one CPU is spent waiting.
    static constexpr std::chrono::microseconds kPollFor{50};

    static void relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        asm volatile("yield");
#endif
    }

    void wait_for(std::unique_lock<std::mutex>& lock) {
        if (!polling_.exchange(true, std::memory_order_acquire)) {
            const auto until = std::chrono::steady_clock::now() + kPollFor;
            do {
                for (int i = 0; i < 32; ++i) relax();
                if (lock.try_lock()) break;
            } while (std::chrono::steady_clock::now() < until);
            polling_.store(false, std::memory_order_release);
            if (lock.owns_lock()) return;
        }
        lock.lock();
    }

    mutable std::mutex mutex_;
    std::atomic<bool> polling_{false};
    T value_{};
    bool poisoned_ = false;
};

}  // namespace norvalis::support
