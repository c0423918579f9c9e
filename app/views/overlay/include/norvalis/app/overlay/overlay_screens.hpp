#pragma once

// The overlay's snapshot of the displays: each screen's frame and visible
// frame in screen points (y upward), its notch when it has one, and the
// identifiers the stored placement refers to. The presenter takes a fresh
// snapshot when it places the panel and when the displays change; tests
// give it fixed screens. Main thread only.
//
// A screen's `identifier` is its display number, or, for a screen without
// one, a number derived from the screen object's identity that is stable
// only while the process runs; only a screen with a display number carries
// a `persistentIdentifier`. Two snapshots are equal when their screens are
// equal pairwise in order.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "norvalis/app/overlay/overlay_state.hpp"
#include "norvalis/app/ports/screen_environment.hpp"

namespace norvalis::app::overlay {

struct SharedRecordingOverlayScreenEnvironment {
    struct Screen {
        std::int64_t identifier = 0;
        view_kit::Rect frame;
        view_kit::Rect visibleFrame;
        std::optional<SharedRecordingNotchGeometry> notch;
        // A UUID in upper case.
        std::optional<std::string> persistentIdentifier;

        // The screen as the display system describes it; a missing top area
        // counts as an empty rectangle at the origin.
        static Screen init(const ports::ScreenDescription& screen);

        friend bool operator==(const Screen&, const Screen&) = default;
    };

    struct Snapshot {
        std::vector<Screen> screens;
        friend bool operator==(const Snapshot&, const Snapshot&) = default;
    };

    std::function<Snapshot()> makeSnapshot;

    // Reads the displays through `screens` at every snapshot; it must outlive
    // the environment.
    static SharedRecordingOverlayScreenEnvironment system(const ports::ScreenEnvironment& screens);
};

}  // namespace norvalis::app::overlay
