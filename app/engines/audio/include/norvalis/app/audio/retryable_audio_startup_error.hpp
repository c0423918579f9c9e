#pragma once

// The error with which a capture engine reports a start failure worth
// retrying: the device is busy or the audio server could not be reached in
// time. `classify` decides from the platform error record:
// - the platform's status-code or audio-engine domain with code -10863 (an
//   operation that cannot be done in the current context; never met on
//   Linux): retryable with the error's own description;
// - otherwise the candidate is the error itself, or, in the platform's
//   general domain, its underlying error (none there: not retryable); a POSIX
//   EAGAIN or EBUSY candidate is retryable with the description of the error
//   passed in.
// Everything else is not retryable.

#include <optional>
#include <string>

#include "norvalis/app/ports/audio_input.hpp"

namespace norvalis::app::audio {

struct RetryableAudioStartupError {
    std::string errorDescription;

    static std::optional<RetryableAudioStartupError> classify(const ports::AudioError& error);

    friend bool operator==(const RetryableAudioStartupError&, const RetryableAudioStartupError&) = default;
};

}  // namespace norvalis::app::audio
