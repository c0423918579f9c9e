#pragma once

// Fake of `norvalis::app::ports::ScreenEnvironment`: the screens the test sets, answered
// as they are. `notchedScreen` describes a laptop display with a camera
// housing in its top edge, the kind no Linux display reports.

#include <cstdint>
#include <utility>
#include <vector>

#include "norvalis/app/ports/screen_environment.hpp"

namespace norvalis::app::fakes {

class FakeScreenEnvironment final : public ports::ScreenEnvironment {
public:
    std::vector<ports::ScreenDescription> screens() const override { return screens_; }

    void setScreens(std::vector<ports::ScreenDescription> screens) { screens_ = std::move(screens); }

    // A 1512 × 982 display at the origin, its menu bar 32 points tall, with
    // a notch 192 points wide in the middle of its top edge.
    static ports::ScreenDescription notchedScreen(std::uint32_t displayNumber = 1) {
        ports::ScreenDescription screen;
        screen.displayNumber = displayNumber;
        screen.objectIdentity = 0x1000 + displayNumber;
        screen.frame = {0, 0, 1512, 982};
        screen.visibleFrame = {0, 0, 1512, 950};
        screen.safeAreaTopInset = 32;
        screen.auxiliaryTopLeftArea = ports::ScreenRect{0, 950, 660, 32};
        screen.auxiliaryTopRightArea = ports::ScreenRect{852, 950, 660, 32};
        screen.persistentIdentifier = "6F1A2B3C-4D5E-4F60-8172-93A4B5C6D7E8";
        return screen;
    }

private:
    std::vector<ports::ScreenDescription> screens_;
};

}  // namespace norvalis::app::fakes
