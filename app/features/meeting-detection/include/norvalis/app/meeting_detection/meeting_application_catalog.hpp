#pragma once

// The meeting applications detection recognises, and the rule that decides
// whether an audio process belongs to a running application.
//
// `DetectedMeetingProvider`: the raw value is the provider code carried in
// detection requests (1 to 8, 10 and 11; 9 is unassigned). A provider is
// found from an application identifier by exact, case-sensitive comparison
// with its identifiers; any other text, or none, gives no provider.
//
// `owns(application, process)` answers true, false or unknown (absent):
//   1. the same process identifier: true;
//   2. both have an outermost ".app" bundle: whether they are the same;
//   3. the process has a non-empty identifier: true when it is the
//      application's, or the application's followed by ".helper", or begins
//      with the application's followed by ".helper."; false otherwise;
//   4. otherwise unknown unless the process's executable and the
//      application's outermost bundle are known: true when the executable is
//      the bundle or lies inside it.
// On Linux no application has a bundle location, so steps 2 and 4 never
// decide there; they stay for any other reader.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "norvalis/app/ports/meeting_application.hpp"
#include "norvalis/app/ports/meeting_audio.hpp"

namespace norvalis::app::meeting_detection {

using ports::MeetingAudioProcess;
using ports::MeetingDetectionApplication;

enum class DetectedMeetingProvider : std::uint8_t {
    zoom = 1,
    microsoftTeams = 2,
    googleChrome = 3,
    microsoftEdge = 4,
    firefox = 5,
    safari = 6,
    arc = 7,
    brave = 8,
    webex = 10,
    slack = 11,
};

// Every provider, in the order of their codes.
std::span<const DetectedMeetingProvider> allDetectedMeetingProviders();

std::optional<DetectedMeetingProvider> detectedMeetingProvider(std::optional<std::string_view> bundleIdentifier);
std::optional<DetectedMeetingProvider> detectedMeetingProviderFromCode(std::uint8_t code);
constexpr std::uint8_t providerCode(DetectedMeetingProvider provider) { return std::uint8_t(provider); }
std::string_view displayName(DetectedMeetingProvider provider);
std::span<const std::string_view> bundleIdentifiers(DetectedMeetingProvider provider);

std::optional<bool> owns(const MeetingDetectionApplication& application, const MeetingAudioProcess& process);

// The outermost ancestor of `location` (itself included) whose last
// component ends in ".app", after resolving "." and ".." lexically.
std::optional<std::string> outermostApplicationBundle(const std::optional<std::string>& location);

}  // namespace norvalis::app::meeting_detection
