/*
 * Builds the errors for durable lifecycle values and checks text fields before they are accepted.
 * Each named factory fixes a kind and fills in the data that kind's message needs, so message()
 * can word the error later from the stored kind, text and byte limit. validate_text_field returns
 * either the accepted text or the first error it meets.
 */
#include "norvalis/domain/durable_lifecycle.hpp"

#include "norvalis/support/json.hpp"
#include "norvalis/support/unicode_text.hpp"

namespace norvalis::domain::recording_control_stream_replay {

DurableLifecycleError DurableLifecycleError::empty(std::string field) {
    return DurableLifecycleError(Kind::Empty, std::move(field), 0);
}

DurableLifecycleError DurableLifecycleError::too_long(std::string field, std::size_t maximum_bytes) {
    return DurableLifecycleError(Kind::TooLong, std::move(field), maximum_bytes);
}

DurableLifecycleError DurableLifecycleError::invalid_text(std::string field) {
    return DurableLifecycleError(Kind::InvalidText, std::move(field), 0);
}

DurableLifecycleError DurableLifecycleError::non_positive_generation() {
    return DurableLifecycleError(Kind::NonPositiveGeneration, {}, 0);
}

DurableLifecycleError DurableLifecycleError::impossible_state(std::string state) {
    return DurableLifecycleError(Kind::ImpossibleState, std::move(state), 0);
}

std::string DurableLifecycleError::message() const {
    switch (kind_) {
        case Kind::Empty: return text_ + " must not be empty";
        case Kind::TooLong: return text_ + " must be at most " + std::to_string(maximum_bytes_) + " bytes";
        case Kind::InvalidText: return text_ + " must not contain controls or edge whitespace";
        case Kind::NonPositiveGeneration: return "session generation must be positive";
        case Kind::ImpossibleState: return "impossible durable lifecycle state: " + text_;
    }
    return {};
}

// With trim, outer white space is left out of the result; without it, such white space makes the
// text invalid.
std::expected<std::string, DurableLifecycleError> validate_text_field(std::string_view field, std::string_view text,
                                                                      std::size_t maximum_bytes, bool trim) {
    const std::string_view trimmed = support::trim_unicode_white_space(text);
    const std::string_view checked = trim ? trimmed : text;
    // Text made up of nothing but white space counts as empty in both modes.
    if (trimmed.empty()) return std::unexpected(DurableLifecycleError::empty(std::string(field)));
    // The limit counts bytes of the checked view, not characters. With a limit of 4 and trim set,
    // two spaces, abcd and one space pass as 4 bytes; without trim the same 7 bytes are too long.
    if (checked.size() > maximum_bytes) {
        return std::unexpected(DurableLifecycleError::too_long(std::string(field), maximum_bytes));
    }
    if (!support::is_valid_utf8(checked) || support::contains_control_character(checked) ||
        (!trim && trimmed.size() != text.size())) {
        return std::unexpected(DurableLifecycleError::invalid_text(std::string(field)));
    }
    return std::string(checked);
}

}  // namespace norvalis::domain::recording_control_stream_replay
