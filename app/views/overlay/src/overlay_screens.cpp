/*
 * Converts the platform's screen descriptions into the overlay's own screens, with identifier,
 * frames and notch geometry. `system` wraps the screen source in a closure, and each call of that
 * closure runs the listed screens through `Screen::init` into a new snapshot. This file keeps
 * nothing between calls.
 */
#include "norvalis/app/overlay/overlay_screens.hpp"

#include <bit>

namespace norvalis::app::overlay {

namespace {

view_kit::Rect screenRect(const ports::ScreenRect& rect) { return {rect.x, rect.y, rect.width, rect.height}; }

// A process-local identifier for a screen without a display number: the
// identity mixed (splitmix64's finalizer) so it does not read as a small
// display number.
std::int64_t identityIdentifier(std::uint64_t identity) {
    std::uint64_t z = identity + 0x9E3779B97F4A7C15ULL;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return std::bit_cast<std::int64_t>(z ^ (z >> 31));
}

}  // namespace

SharedRecordingOverlayScreenEnvironment::Screen SharedRecordingOverlayScreenEnvironment::Screen::init(
    const ports::ScreenDescription& screen) {
    Screen result;
    if (screen.displayNumber) {
        result.identifier = *screen.displayNumber;
        result.persistentIdentifier = screen.persistentIdentifier;
    } else {
        // `persistentIdentifier` stays at its default here, because the mixed identity means
        // nothing outside this process.
        result.identifier = identityIdentifier(screen.objectIdentity);
    }
    result.frame = screenRect(screen.frame);
    result.visibleFrame = screenRect(screen.visibleFrame);
    result.notch = SharedRecordingNotchGeometry::detect(
        result.frame, screen.safeAreaTopInset, screenRect(screen.auxiliaryTopLeftArea.value_or(ports::ScreenRect{})),
        screenRect(screen.auxiliaryTopRightArea.value_or(ports::ScreenRect{})));
    return result;
}

SharedRecordingOverlayScreenEnvironment SharedRecordingOverlayScreenEnvironment::system(
    const ports::ScreenEnvironment& screens) {
    // The closure holds a reference, so `screens` must outlive the returned environment and every
    // copy of it.
    return {[&screens] {
        Snapshot snapshot;
        for (const ports::ScreenDescription& screen : screens.screens()) {
            snapshot.screens.push_back(Screen::init(screen));
        }
        return snapshot;
    }};
}

}  // namespace norvalis::app::overlay
