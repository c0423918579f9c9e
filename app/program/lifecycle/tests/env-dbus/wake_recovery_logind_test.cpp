// Uploads wake when logind announces the resume: the real Linux workspace on
// the D-Bus peer's logind mock, the signal emitted by busctl as a child.

#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "norvalis/app/lifecycle/wake_recovery.hpp"
#include "norvalis/app/linux_workspace/linux_workspace.hpp"
#include "norvalis/app/testing/manual_executor.hpp"
#include "norvalis/support/testing/eventually.hpp"

namespace norvalis::app::lifecycle {
namespace {

using namespace std::chrono_literals;

void emitPrepareForSleep(bool sleeping) {
    const std::string command =
        std::string(
            "busctl --system call org.freedesktop.login1 /org/freedesktop/login1 "
            "org.freedesktop.DBus.Mock EmitSignal sssav org.freedesktop.login1.Manager PrepareForSleep b 1 b ") +
        (sleeping ? "true" : "false") + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    std::array<char, 256> buffer{};
    while (const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
    ASSERT_EQ(::pclose(pipe), 0) << command << ": " << out;
}

TEST(UploadWakeRecoveryLogind, OnlyTheResumeWakesTheUploads) {
    testing::ManualExecutor main;
    int wakes = 0;
    {
        auto workspace = linux_workspace::LinuxWorkspace::create({std::string(), true, false, std::nullopt});
        ASSERT_TRUE(workspace->hasSystemBus());
        UploadWakeRecovery recovery(main.executor(), workspace, nullptr, [&wakes] { ++wakes; });
        recovery.start();

        // The main queue runs at each look at the wakes.
        const auto pumpUntil = [&](const std::function<bool()>& condition) {
            return norvalis::support::testing::eventually(
                [&] {
                    main.runUntilIdle();
                    return condition();
                },
                5s);
        };
        const auto pumpWhile = [&](const std::function<bool()>& condition, std::chrono::milliseconds period) {
            return norvalis::support::testing::holds_for(
                [&] {
                    main.runUntilIdle();
                    return condition();
                },
                period, 10ms);
        };

        // The bus keeps the order of the two signals: once the resume has
        // woken the uploads, going to sleep before it would have too.
        emitPrepareForSleep(true);
        emitPrepareForSleep(false);
        (void)pumpUntil([&] { return wakes > 0; });
        (void)pumpWhile([&] { return wakes <= 1; }, 300ms);
        EXPECT_EQ(wakes, 1);

        recovery.stop();
        emitPrepareForSleep(false);
        (void)pumpWhile([&] { return wakes == 1; }, 500ms);
        EXPECT_EQ(wakes, 1) << "a stopped recovery wakes nothing";
    }
    main.runUntilIdle();
}

}  // namespace
}  // namespace norvalis::app::lifecycle
