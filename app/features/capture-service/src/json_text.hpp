#pragma once

// The string member reads the capture service's answers and stored documents
// share: a member of another JSON type counts as absent.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace norvalis::app::capture_service {

// The text of `object`'s string member `key`; none when `object` is no
// object, lacks the member or holds another type there.
inline std::optional<std::string> textOf(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

}  // namespace norvalis::app::capture_service
