#pragma once

// The counter every settings change and every account-scope change
// advances, so that a publication prepared under an older generation is
// never written afterwards. Shared by reference (std::shared_ptr); starts at
// 0 and only grows; safe to use from any thread.
//
// A publication reads `current()` before it builds its document and commits
// through `performIfCurrent`, which runs the commit under the fence's lock
// only while the generation is still the one it read: an `advance()` then
// falls either before the check (the commit is dropped) or after the commit.
// The body must not call back into the fence.

#include <cstdint>
#include <expected>
#include <mutex>
#include <type_traits>

namespace norvalis::app::settings {

class VelmoraNorvalisSettingsGenerationFence {
public:
    // Adds one to the generation under the fence's lock; returns the new value.
    std::uint64_t advance();
    std::uint64_t current();

    // `body` returns std::expected<void, E>. Answers false without running it
    // when the generation moved, true when it ran and succeeded, and its
    // error (after the lock is released) when it failed.
    template <class F>
    auto performIfCurrent(std::uint64_t expectedGeneration, F&& body)
        -> std::expected<bool, typename std::invoke_result_t<F&>::error_type> {
        using Result = std::expected<bool, typename std::invoke_result_t<F&>::error_type>;
        Result result(false);
        {
            std::lock_guard guard(lock_);
            if (generation_ != expectedGeneration) return result;
            auto outcome = body();
            if (outcome) {
                result = true;
            } else {
                result = Result(std::unexpect, std::move(outcome.error()));
            }
        }
        return result;
    }

private:
    std::mutex lock_;
    std::uint64_t generation_ = 0;
};

}  // namespace norvalis::app::settings
