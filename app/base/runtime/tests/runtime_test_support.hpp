#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "norvalis/app/runtime/actor.hpp"
#include "norvalis/app/runtime/task.hpp"
#include "norvalis/app/testing/manual_executor.hpp"
#include "norvalis/app/testing/virtual_clock.hpp"

namespace rt = norvalis::app::runtime;
namespace nt = norvalis::app::testing;
using namespace std::chrono_literals;

// What the tasks of a test did, in order, from any thread.
class Journal {
public:
    void add(std::string entry) {
        std::lock_guard lock(mutex_);
        entries_.push_back(std::move(entry));
    }
    std::vector<std::string> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> entries_;
};

// Starts `body` on the manual executor and runs until nothing is ready.
template <class T>
rt::Task<T> runStarted(nt::ManualExecutor& executor, rt::Async<T> body) {
    auto task = rt::spawn(executor.executor(), std::move(body));
    executor.runUntilIdle();
    return task;
}

template <class T>
rt::Async<void> storeValue(rt::Task<T> task, std::shared_ptr<std::optional<T>> out) {
    *out = co_await task.value();
}

// The task's value once the executor has run out of ready work, or nullopt
// when the task has not ended by then.
template <class T>
std::optional<T> valueOf(nt::ManualExecutor& executor, const rt::Task<T>& task) {
    auto out = std::make_shared<std::optional<T>>();
    rt::spawnDetached(executor.executor(), storeValue<T>(task, out));
    executor.runUntilIdle();
    return *out;
}
