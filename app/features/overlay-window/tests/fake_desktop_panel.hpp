#pragma once

// The panel side of the presenters' rigs: the dependencies of the overlay
// panel on a rig's desktop fakes, filled in one place.

#include "norvalis/app/overlay/overlay_panel_presenter.hpp"

namespace norvalis::app::overlay_window::recording_window_test {

// The panel on `rig`'s main executor (a ManualExecutor), clock, animations,
// window server, measurer, logger, application and workspace
// notifications, screens, pointer monitors and announcer; no notch and no
// motion. The root view and what else differs stay with the rig.
template <class Rig>
overlay::SharedMacRecordingOverlayPresenter::Dependencies fakeDesktopPanel(Rig& rig) {
    overlay::SharedMacRecordingOverlayPresenter::Dependencies panel;
    panel.mainExecutor = rig.main.executor();
    panel.windowServer = &rig.server;
    panel.animations = &rig.animations;
    panel.clock = &rig.clock;
    panel.measurer = &rig.measurer;
    panel.logger = &rig.logger;
    panel.applicationNotifications = &rig.applicationNotifications;
    panel.workspaceNotifications = &rig.workspaceNotifications;
    panel.notchEnabled = [] { return false; };
    panel.reduceMotionOverride = true;
    panel.screenEnvironment = overlay::SharedRecordingOverlayScreenEnvironment::system(rig.screens);
    panel.hooks = overlay::SharedRecordingOverlayPlatformHooks::defaults(rig.server, rig.pointer, rig.announcer,
                                                                         rig.main.executor());
    return panel;
}

}  // namespace norvalis::app::overlay_window::recording_window_test
