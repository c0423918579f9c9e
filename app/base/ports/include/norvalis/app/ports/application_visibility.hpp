#pragma once

// Whether the application's windows are hidden as a whole, and showing them
// again without making the application active. Main thread only.
//
// Linux desktops have no application-wide hide: the adapter answers never
// hidden and its unhide does nothing. Tests use
// `norvalis::app::fakes::FakeApplicationVisibility`.

namespace norvalis::app::ports {

class ApplicationVisibility {
public:
    virtual ~ApplicationVisibility() = default;
    virtual bool isHidden() const = 0;
    virtual void unhideWithoutActivation() = 0;
};

}  // namespace norvalis::app::ports
