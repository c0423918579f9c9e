#pragma once

// The overlay window's accessibility: a QAccessible factory that answers the
// window with an interface over its host's accessibility tree (label as the
// name, value, hint as the description, tooltip as help, enabled state,
// frames in screen pixels).

namespace norvalis::app::qt {

class OverlayWindow;

// Installs the factory once per process.
void installOverlayAccessibility();
// The tree changed: tells assistive technology, when one listens.
void overlayAccessibilityChanged(OverlayWindow* window);
// The window is going: drops the interfaces made for its elements.
void forgetOverlayAccessibility(OverlayWindow* window);

}  // namespace norvalis::app::qt
