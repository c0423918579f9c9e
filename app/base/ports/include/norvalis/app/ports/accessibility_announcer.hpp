#pragma once

// Spoken announcements for assistive technology: a text announced on behalf
// of one element of a window, with a priority (90: high, interrupting what
// is being read). Main thread only; nothing is answered, an announcement no
// assistive technology hears is lost.
//
// The Qt adapter raises a name-change accessibility event on the window's
// root with the text; tests use `norvalis::app::fakes::FakeAccessibilityAnnouncer`.

#include <string>

#include "norvalis/app/ports/overlay_window_server.hpp"

namespace norvalis::app::ports {

inline constexpr int announcementPriorityHigh = 90;

struct AccessibilityElementReference {
    WindowNumber window = 0;
    std::string identifier;  // the element's accessibility identifier; empty: the window's root
    friend bool operator==(const AccessibilityElementReference&, const AccessibilityElementReference&) = default;
};

class AccessibilityAnnouncer {
public:
    virtual ~AccessibilityAnnouncer() = default;
    virtual void announce(const std::string& text, const AccessibilityElementReference& element, int priority) = 0;
};

}  // namespace norvalis::app::ports
