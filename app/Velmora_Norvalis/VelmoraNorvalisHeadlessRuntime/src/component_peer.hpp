#pragma once

// A component that another component of the runtime talks to. The core
// builds its components one after another and they call each other both
// ways, so a peer is held through the core's slot for it: named when the
// caller is built, filled before any call of the runtime runs.

#include <cassert>
#include <memory>

namespace norvalis::app::headless {

template <class Component>
class Peer {
public:
    // Implicit: a component's peers are listed as the core's slots.
    Peer(const std::unique_ptr<Component>& slot) noexcept : slot_(&slot) {}  // NOLINT(google-explicit-constructor)

    Component* operator->() const noexcept {
        assert(*slot_ && "a peer is called before the core built it");
        return slot_->get();
    }
    Component& operator*() const noexcept { return *operator->(); }

private:
    const std::unique_ptr<Component>* slot_;
};

}  // namespace norvalis::app::headless
