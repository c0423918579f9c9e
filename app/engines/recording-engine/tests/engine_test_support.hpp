#pragma once

// What the recording engine's tests share: their engine configuration and
// running a task to its end on the manual executor.

#include <memory>
#include <optional>
#include <utility>

#include <gtest/gtest.h>

#include "norvalis/app/recording_engine/default_recording_engine.hpp"
#include "norvalis/app/runtime/task.hpp"
#include "norvalis/app/testing/manual_executor.hpp"

namespace norvalis::app::recording_engine::engine_test {

// The engine's configuration in these tests: 24000 Hz mono, the capture
// service's quality thresholds.
inline app::recording_engine::DefaultRecordingEngine::Config testEngineConfig(bool microphone = true,
                                                                              bool systemAudio = true,
                                                                              std::uint64_t stallThresholdMs = 1500) {
    app::recording_engine::DefaultRecordingEngine::Config config;
    config.sampleRate = 24000;
    config.channels = 1;
    config.enableMicrophone = microphone;
    config.enableSystemAudio = systemAudio;
    config.sourceStallThresholdMs = stallThresholdMs;
    config.sourceWatchdogIntervalMs = 500;
    config.cancellationDrainTimeoutMs = 2000;
    config.shutdownDrainTimeoutMs = 5000;
    config.qualityThresholds = app::recording_engine::RecordingQualityThresholds::captureServiceDefaults();
    return config;
}

template <class T>
app::runtime::Async<void> storeResult(app::runtime::Async<T> body, std::shared_ptr<std::optional<T>> slot) {
    *slot = co_await std::move(body);
}

// Starts `body` as a task on `executor`; the slot fills once it has ended.
template <class T>
std::shared_ptr<std::optional<T>> launch(app::testing::ManualExecutor& executor, app::runtime::Async<T> body) {
    auto slot = std::make_shared<std::optional<T>>();
    app::runtime::spawnDetached(executor.executor(), storeResult<T>(std::move(body), slot));
    return slot;
}

inline app::runtime::Async<void> storeVoidResult(app::runtime::Async<void> body,
                                                 std::shared_ptr<std::optional<bool>> slot) {
    co_await std::move(body);
    *slot = true;
}

// A call without a value: the slot holds true once it has ended.
inline std::shared_ptr<std::optional<bool>> launch(app::testing::ManualExecutor& executor,
                                                   app::runtime::Async<void> body) {
    auto slot = std::make_shared<std::optional<bool>>();
    app::runtime::spawnDetached(executor.executor(), storeVoidResult(std::move(body), slot));
    return slot;
}

// Runs `body` on the manual executor until nothing is ready and answers its
// value; a call that has not ended by then fails the test.
template <class T>
T runToEnd(app::testing::ManualExecutor& executor, app::runtime::Async<T> body) {
    auto slot = launch(executor, std::move(body));
    executor.runUntilIdle();
    EXPECT_TRUE(slot->has_value()) << "the call did not end";
    return std::move(**slot);
}

inline void runToEnd(app::testing::ManualExecutor& executor, app::runtime::Async<void> body) {
    auto slot = launch(executor, std::move(body));
    executor.runUntilIdle();
    EXPECT_TRUE(slot->has_value()) << "the call did not end";
}

// As launch, and answers the task so that a test can cancel it.
template <class T>
std::pair<app::runtime::Task<void>, std::shared_ptr<std::optional<T>>> launchTask(
    app::testing::ManualExecutor& executor, app::runtime::Async<T> body) {
    auto slot = std::make_shared<std::optional<T>>();
    auto task = app::runtime::spawnDetached(executor.executor(), storeResult<T>(std::move(body), slot));
    return {task, slot};
}

}  // namespace norvalis::app::recording_engine::engine_test
