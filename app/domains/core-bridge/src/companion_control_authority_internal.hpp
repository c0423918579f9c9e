#pragma once

// Writing and reading shared by the companion-control authority and its
// connections.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "norvalis/app/core_bridge/companion_control_authority.hpp"
#include "norvalis/app/support/json_coding.hpp"

namespace norvalis::app::core_bridge::velmora_norvalis_core_bridge::companion_control_detail {

// Compact JSON with object keys in ascending byte order.
std::string serializeSorted(const support::JSON& value);
// An unsigned integer, or a non-negative whole number within 64 bits.
std::optional<std::uint64_t> unsignedAnswer(const support::JSON* value);
// An inbound message: an object or an array.
support::Decoded<support::JSON> parseMessage(std::string_view bytes);

// One answer object of the owner, read for the few members its caller needs.
// The owner writes its answers compact with sorted keys; such a text is read
// in place: each member's value is a slice of it, which is also exactly what
// `serializeSorted` would write for that value. Any other text is parsed into
// a tree, as before. The values read are the same either way.
class OwnerAnswer {
public:
    // The parse's failure, or invalidResponse when the answer is not an object.
    static CompanionControlResult<OwnerAnswer> read(std::string text);

    bool has(std::string_view key) const;
    // Present and of that type; otherwise nothing.
    std::optional<bool> boolean(std::string_view key) const;
    std::optional<std::string> text(std::string_view key) const;
    // As `unsignedAnswer`.
    std::optional<std::uint64_t> unsignedValue(std::string_view key) const;
    // Present with any value (null included), written compactly with sorted keys.
    std::optional<std::string> written(std::string_view key) const;
    // Present with any value, as a tree.
    std::optional<support::JSON> value(std::string_view key) const;
    // The whole answer written compactly with sorted keys.
    std::string writtenWhole() const;

private:
    std::string text_;
    // A slice of `text_` by offset, so that moving the answer keeps it valid.
    struct Slice {
        std::size_t start = 0;
        std::size_t size = 0;
    };
    // In place: the members' names and values; else the parsed tree.
    bool inPlace_ = false;
    std::vector<std::pair<Slice, Slice>> members_;
    support::JSON tree_;

    std::optional<std::string_view> slice(std::string_view key) const;
    const support::JSON* member(std::string_view key) const;
};

}  // namespace norvalis::app::core_bridge::velmora_norvalis_core_bridge::companion_control_detail
