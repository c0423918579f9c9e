/*
 * Feeds a table of PulseAudio error numbers to pulseAudioError and checks the domain, code and
 * description that come out.
 */
#include <cerrno>

#include <gtest/gtest.h>
#include <pulse/def.h>

#include "norvalis/app/linux_pulse/pulse_audio_input.hpp"

namespace {

namespace ports = norvalis::app::ports;

TEST(PulseAudioError, ServerErrorsWithAPOSIXMeaningBecomePOSIXErrors) {
    struct Case {
        int pulseError;
        ports::AudioErrorDomain domain;
        std::int64_t code;
    };
    // A refused connection and a timeout both become EAGAIN, so the code alone no longer tells
    // them apart. Errors kept in the pulse domain carry their own number, except 0, which must not
    // pass for success.
    const Case cases[] = {
        {PA_ERR_CONNECTIONREFUSED, ports::AudioErrorDomain::posix, EAGAIN},
        {PA_ERR_TIMEOUT, ports::AudioErrorDomain::posix, EAGAIN},
        {PA_ERR_BUSY, ports::AudioErrorDomain::posix, EBUSY},
        {PA_ERR_ACCESS, ports::AudioErrorDomain::pulse, PA_ERR_ACCESS},
        {PA_ERR_NOENTITY, ports::AudioErrorDomain::pulse, PA_ERR_NOENTITY},
        // An unset error number still is a failure: the unknown error.
        {0, ports::AudioErrorDomain::pulse, PA_ERR_UNKNOWN},
    };
    for (const auto& c : cases) {
        const auto error = norvalis::app::linux_pulse::pulseAudioError(c.pulseError);
        EXPECT_EQ(error.domain, c.domain) << c.pulseError;
        EXPECT_EQ(error.code, c.code) << c.pulseError;
        EXPECT_FALSE(error.description.empty()) << c.pulseError;
    }
}

}  // namespace
