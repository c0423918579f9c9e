#pragma once

// The user-defaults store: small typed values under text keys that outlive
// the process (the Linux adapter keeps them in the configuration folder's
// defaults file). Calls are synchronous and safe from any thread; a value
// written is read back by the next read on any thread. A key holds one value
// of one type; reading it as another type answers none.
//
// `writeValue` is `setValue` for callers that must know whether the value
// reached storage (a full disk, a read-only folder): it answers false when
// it did not, and then what is stored for the next launch is unchanged (the
// running process may still read the new value). Adapters that save later
// than they answer override it to wait for the save; the default sets the
// value and reads it back. Never on the main thread: it may block.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace norvalis::app::ports {

using UserDefaultsData = std::vector<std::uint8_t>;
using UserDefaultsValue = std::variant<bool, std::int64_t, double, std::string, UserDefaultsData>;

class UserDefaults {
public:
    virtual ~UserDefaults() = default;

    virtual std::optional<UserDefaultsValue> value(std::string_view key) const = 0;
    virtual void setValue(std::string_view key, UserDefaultsValue value) = 0;
    virtual void removeValue(std::string_view key) = 0;

    virtual bool writeValue(std::string_view key, UserDefaultsValue value) {
        auto expected = value;
        setValue(key, std::move(value));
        auto stored = this->value(key);
        return stored && *stored == expected;
    }

    // The value under `key` when it is text.
    std::optional<std::string> string(std::string_view key) const {
        auto v = value(key);
        if (!v) return std::nullopt;
        if (auto* text = std::get_if<std::string>(&*v)) return std::move(*text);
        return std::nullopt;
    }
};

}  // namespace norvalis::app::ports
