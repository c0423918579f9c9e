#pragma once

// The text and state checks of durable lifecycle records (the capture lease
// and the lifecycle commands the store keeps), with their error and its fixed
// message texts. The checks are pure: they read nothing and change nothing.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace norvalis::domain::recording_control_stream_replay {

// The validation error of durable lifecycle records (the capture lease and
// the lifecycle commands kept by the store).
class DurableLifecycleError {
public:
    enum class Kind {
        Empty,                  // field
        TooLong,                // field, maximum bytes
        InvalidText,            // field
        NonPositiveGeneration,  //
        ImpossibleState,        // state text
    };

    static DurableLifecycleError empty(std::string field);
    static DurableLifecycleError too_long(std::string field, std::size_t maximum_bytes);
    static DurableLifecycleError invalid_text(std::string field);
    static DurableLifecycleError non_positive_generation();
    static DurableLifecycleError impossible_state(std::string state);

    Kind kind() const noexcept { return kind_; }
    // The field name (Empty, TooLong, InvalidText).
    const std::string& field() const noexcept { return text_; }
    // The state text (ImpossibleState).
    const std::string& state() const noexcept { return text_; }
    // The limit (TooLong).
    std::size_t maximum_bytes() const noexcept { return maximum_bytes_; }

    // "meeting_id must be at most 512 bytes", "session generation must be positive" ...
    std::string message() const;

    friend bool operator==(const DurableLifecycleError&, const DurableLifecycleError&) = default;

private:
    DurableLifecycleError(Kind kind, std::string text, std::size_t maximum_bytes)
        : kind_(kind), text_(std::move(text)), maximum_bytes_(maximum_bytes) {}

    Kind kind_;
    std::string text_;
    std::size_t maximum_bytes_ = 0;
};

// Checks one text field of a durable lifecycle record and returns the
// accepted text. With `trim`, leading and trailing Unicode white space is
// removed first and the trimmed text is checked and returned. In order: a
// text that is empty or only white space is Empty; longer than
// `maximum_bytes` is TooLong; holding a control character (U+0000 to U+001F,
// U+007F to U+009F) or, without `trim`, white space at either end is
// InvalidText. Text that is not well-formed UTF-8 is InvalidText too.
std::expected<std::string, DurableLifecycleError> validate_text_field(std::string_view field, std::string_view text,
                                                                      std::size_t maximum_bytes, bool trim);

}  // namespace norvalis::domain::recording_control_stream_replay
