#pragma once

// The application's one shared permissions window, as the control bridge
// drives it (`NorvalisPermissionsWindowControlling`), over a window view
// (`norvalis::app::ports::PermissionsWindowView`). Main executor only. Without a display
// the application makes no controller at all and the bridge does no window
// work.
//
// The window exists from `configure` (or a `present` that finds none) until
// `closeShared`, the idle close or the user's cancel; `hasSharedWindow` says
// whether it does. It holds the permission it is about (kind), the phase,
// both permission states, the message, whether a settings launch is under
// way, and a presentation identifier:
//   - `configure` and `beginPresentation` always take a new identifier;
//   - `updatePermissionStates` and an in-place `present` keep it while kind,
//     phase and both states are unchanged (a new message alone keeps it) and
//     take a new one otherwise.
// Identifiers count up from 1 and are never reused in one controller.
//
// `present` on an open window updates it in place; otherwise it configures a
// new window, shows it centred, activates the application and schedules the
// idle close. `scheduleIdleClose` replaces any pending check with one 180 s
// later on the injected clock: a window still requesting is checked again
// 180 s on, any other is closed (as `closeShared`). `closeShared` forgets the
// settings opener and the cancel callback, drops the pending check and
// closes the window. The user's cancel closes the window the same way and
// then runs the cancel callback that was installed.
//
// `openSystemSettings(kind)` starts a settings launch only on an open window
// about that kind, not requesting and with no launch under way: the window
// shows the launch under way and the settings opener it was given runs (a
// window without one launches through `openSettingsURL`). `openSettingsURL`
// answers false: this system has no settings pane for these permissions. It
// ends the launch under way for that kind and leaves the window's guidance
// as it is.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "norvalis/app/control_bridge/capture_control_bridge.hpp"
#include "norvalis/app/ports/alerts.hpp"
#include "norvalis/app/ports/clock.hpp"
#include "norvalis/app/ports/permissions_window_view.hpp"
#include "norvalis/app/runtime/task.hpp"

namespace norvalis::app::lifecycle {

class NorvalisPermissionsWindowController final
    : public control_bridge::NorvalisPermissionsWindowControlling,
      public std::enable_shared_from_this<NorvalisPermissionsWindowController> {
    struct Private {};

public:
    static constexpr std::chrono::seconds idleCloseDelay{180};

    struct Environment {
        runtime::asio::any_io_executor main;
        std::shared_ptr<ports::Clock> clock;
        ports::PermissionsWindowViewFactory makeView;
        // Activated when `present` makes a new window; none: not activated.
        std::shared_ptr<ports::AppShell> shell;
        std::string appName = "Velmora Norvalis";
    };

    NorvalisPermissionsWindowController(Private, Environment environment);
    static std::shared_ptr<NorvalisPermissionsWindowController> make(Environment environment);
    ~NorvalisPermissionsWindowController() override;

    bool hasSharedWindow() const override;
    void present(const control_bridge::NorvalisPermissionsWindowContent& content) override;
    void beginPresentation(SettingsOpener opener) override;
    void updatePermissionStates(const control_bridge::NorvalisPermissionsWindowContent& content) override;
    void configure(const control_bridge::NorvalisPermissionsWindowContent& content, SettingsOpener opener) override;
    void setCancelCallback(std::function<void()> callback) override;
    void setOpeningSettings(bool opening) override;
    void showWindow(bool centred) override;
    void scheduleIdleClose() override;
    void openSystemSettings(control_bridge::NorvalisPermissionKind kind) override;
    void closeShared() override;

    runtime::Async<bool> openSettingsURL(control_bridge::NorvalisPermissionKind kind);

    // What the open window holds; none while no window is open.
    std::optional<control_bridge::NorvalisPermissionsWindowContent> content() const { return content_; }
    std::uint64_t presentationID() const noexcept { return presentationID_; }
    bool isOpeningSettings() const noexcept { return openingSettings_; }

private:
    static runtime::Async<void> idleCloseCheck(std::weak_ptr<NorvalisPermissionsWindowController> weak,
                                               std::shared_ptr<ports::Clock> clock, std::uint64_t generation);
    void takeNewPresentation();
    void cancelPressed();
    void render();

    Environment environment_;
    std::unique_ptr<ports::PermissionsWindowView> view_;
    std::optional<control_bridge::NorvalisPermissionsWindowContent> content_;
    SettingsOpener opener_;
    std::function<void()> cancelCallback_;
    bool openingSettings_ = false;
    std::uint64_t presentationID_ = 0;
    std::uint64_t idleCloseGeneration_ = 0;
    std::optional<runtime::Task<void>> idleCloseTask_;
};

}  // namespace norvalis::app::lifecycle
