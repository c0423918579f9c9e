#pragma once

#include <optional>

#include <nlohmann/json.hpp>

// `base` with the member at `pointer` set to `value`, or removed when there is no value.
inline nlohmann::json changed_at(nlohmann::json base, const char* pointer, const std::optional<nlohmann::json>& value) {
    const nlohmann::json::json_pointer at(pointer);
    if (value) {
        base[at] = *value;
    } else {
        base[at.parent_pointer()].erase(at.back());
    }
    return base;
}
