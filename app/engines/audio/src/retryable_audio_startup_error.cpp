/*
 * Decides whether a failure to start audio is worth another try: one audio unit status and the
 * posix codes EAGAIN and EBUSY are, anything else gives nullopt.
 */
#include "norvalis/app/audio/retryable_audio_startup_error.hpp"

#include <cerrno>

namespace norvalis::app::audio {

namespace {

// The audio unit's "cannot do in the current context" status.
constexpr std::int64_t kCannotDoInCurrentContext = -10863;

}  // namespace

std::optional<RetryableAudioStartupError> RetryableAudioStartupError::classify(const ports::AudioError& error) {
    using Domain = ports::AudioErrorDomain;
    if ((error.domain == Domain::osStatus || error.domain == Domain::audioEngine) &&
        error.code == kCannotDoInCurrentContext) {
        return RetryableAudioStartupError{error.description};
    }
    // A foundation error is judged by the error it wraps, one level deep, but the outer
    // description is reported: foundation around posix EBUSY is retryable.
    const ports::AudioError* candidate = &error;
    if (error.domain == Domain::foundation) {
        if (!error.underlying) return std::nullopt;
        candidate = error.underlying.get();
    }
    if (candidate->domain == Domain::posix && (candidate->code == EAGAIN || candidate->code == EBUSY)) {
        return RetryableAudioStartupError{error.description};
    }
    return std::nullopt;
}

}  // namespace norvalis::app::audio
