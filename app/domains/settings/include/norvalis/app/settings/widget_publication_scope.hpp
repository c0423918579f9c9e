#pragma once

// The account-scope side of a widget publication. The account-scope cache
// implements it; the widget snapshot store calls it with the settings
// generation fence's lock held, so the lock order is always fence first,
// cache second (the cache never holds its own lock while it advances the
// fence).

#include <functional>
#include <optional>
#include <string>

namespace norvalis::app::settings {

class VelmoraNorvalisWidgetPublicationScope {
public:
    virtual ~VelmoraNorvalisWidgetPublicationScope() = default;

    // Under the cache's own lock: expires an overdue note-detail lease, then
    // runs `commit` only when `binding` is given, equals the current binding
    // ("<projection namespace>.<projection revision>") and the managed ready
    // scope still exists and is valid. Answers whether `commit` ran.
    virtual bool publishIfBindingCurrent(const std::optional<std::string>& binding,
                                         const std::function<void()>& commit) = 0;
};

}  // namespace norvalis::app::settings
