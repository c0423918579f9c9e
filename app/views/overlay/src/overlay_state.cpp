/*
 * Holds the logic behind the overlay's state: names for its phases, the choice of waveform source
 * from audio levels, a comparison that ignores ticking values, and the stored form of the pill's
 * placement. Placements are read and written as JSON, with the display's UUID brought to one
 * uppercase spelling in both directions so that equal displays compare equal as text. Decoding
 * checks structure and the UUID, while `isValid` is the separate test for the anchors' range.
 */
#include "norvalis/app/overlay/overlay_state.hpp"

#include <cmath>
#include <cstddef>

#include "norvalis/app/support/localized_texts.hpp"

namespace norvalis::app::overlay {

using support::decodeJSON;
using support::encodeJSON;

// These words are fixed and not localized, because the view builds content identities from them;
// changing one changes when content counts as new.
std::string_view phaseName(SharedRecordingOverlayPhase phase) {
    switch (phase) {
        case SharedRecordingOverlayPhase::hidden: return "hidden";
        case SharedRecordingOverlayPhase::meetingSoon: return "meetingSoon";
        case SharedRecordingOverlayPhase::consentCountdown: return "consentCountdown";
        case SharedRecordingOverlayPhase::starting: return "starting";
        case SharedRecordingOverlayPhase::active: return "active";
        case SharedRecordingOverlayPhase::paused: return "paused";
        case SharedRecordingOverlayPhase::resuming: return "resuming";
        case SharedRecordingOverlayPhase::processing: return "processing";
        case SharedRecordingOverlayPhase::saved: return "saved";
        case SharedRecordingOverlayPhase::attention: return "attention";
    }
    return "hidden";
}

std::string accessibilityAudioState(SharedRecordingWaveformSource source) {
    switch (source) {
        case SharedRecordingWaveformSource::silent:
            return support::norvalis_l10n::string("overlay.accessibility.audio_state.none");
        case SharedRecordingWaveformSource::microphone:
            return support::norvalis_l10n::string("overlay.accessibility.audio_state.microphone");
        case SharedRecordingWaveformSource::systemAudio:
            return support::norvalis_l10n::string("overlay.accessibility.audio_state.system_audio");
        case SharedRecordingWaveformSource::both:
            return support::norvalis_l10n::string("overlay.accessibility.audio_state.microphone_and_system_audio");
    }
    return support::norvalis_l10n::string("overlay.accessibility.audio_state.none");
}

SharedRecordingWaveformSource sharedRecordingWaveformSource(std::string_view recordingStatus, double microphoneLevel,
                                                            double systemAudioLevel) {
    if (recordingStatus != "recording") {
        return SharedRecordingWaveformSource::silent;
    }
    // A level that is not a number compares false and so counts as silent.
    const bool microphone = microphoneLevel > 0.005;
    const bool systemAudio = systemAudioLevel > 0.005;
    if (microphone && systemAudio) return SharedRecordingWaveformSource::both;
    if (microphone) return SharedRecordingWaveformSource::microphone;
    if (systemAudio) return SharedRecordingWaveformSource::systemAudio;
    return SharedRecordingWaveformSource::silent;
}

// Only the phase and title are set; everything else keeps the defaults of a new state.
SharedRecordingOverlayState SharedRecordingOverlayState::starting(std::string title) {
    SharedRecordingOverlayState state;
    state.phase = SharedRecordingOverlayPhase::starting;
    state.title = std::move(title);
    return state;
}

namespace {

// Works on its own copy and resets the values that change while a recording or countdown runs. A
// new field that ticks must be reset here too, or each tick will make two otherwise equal states
// differ.
SharedRecordingOverlayState withoutLiveValues(SharedRecordingOverlayState state) {
    state.activeDurationSeconds = 0;
    state.activeSince.reset();
    state.activityLevel = 0;
    state.inactivityRemainingSeconds.reset();
    state.waveformSource = SharedRecordingWaveformSource::silent;
    state.consentRemainingSeconds.reset();
    state.consentDeadline.reset();
    return state;
}

// Gives 0 to 15 for a hex digit of either case and -1 for any other character, including a hyphen.
int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Both sides are reset the same way and then compared whole, so any field not listed in
// `withoutLiveValues` takes part automatically.
bool SharedRecordingOverlayState::isEquivalentIgnoringLiveValues(const SharedRecordingOverlayState& other) const {
    return withoutLiveValues(*this) == withoutLiveValues(other);
}

bool SharedRecordingOverlayPlacement::isValid() const {
    // Both ends are allowed: 0 and 1 pass, while 1.01, infinity and not-a-number fail.
    const auto inRange = [](double anchor) { return std::isfinite(anchor) && anchor >= 0 && anchor <= 1; };
    return inRange(horizontalAnchor) && inRange(topAnchor);
}

// Accepts only the 36-character form with hyphens at positions 8, 13, 18 and 23, and returns it in
// uppercase. Braces, surrounding spaces or missing hyphens give nullopt. The version and variant
// digits are not examined.
std::optional<std::string> canonicalUUIDText(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    std::string canonical;
    canonical.reserve(36);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return std::nullopt;
            canonical.push_back('-');
            continue;
        }
        const int value = hexDigitValue(c);
        if (value < 0) return std::nullopt;
        // Indexing by value does the uppercasing: both 'a' and 'A' have the value 10 and are
        // written as "A".
        canonical.push_back("0123456789ABCDEF"[value]);
    }
    return canonical;
}

support::Decoded<SharedRecordingOverlayPlacement> decodeJSON(std::type_identity<SharedRecordingOverlayPlacement>,
                                                             const support::JSON& value,
                                                             const support::CodingPath& path) {
    // Fields are read one after another and the first failure is returned, so an object with
    // several bad fields reports only the earliest in this order.
    auto object = support::ObjectDecoder::open(value, path);
    if (!object) return std::unexpected(object.error());
    auto mode = object->decodeRequired<SharedRecordingOverlayPlacement::Mode>("mode");
    if (!mode) return std::unexpected(mode.error());
    auto displayID = object->decodeRequired<std::string>("displayID");
    if (!displayID) return std::unexpected(displayID.error());
    auto canonical = canonicalUUIDText(*displayID);
    if (!canonical) {
        // The field is a proper string at this point, so the error is raised by hand and carries
        // the path of `displayID` to show which value was refused.
        return std::unexpected(
            support::DecodingError::dataCorrupted(object->pathOf("displayID"), "Invalid UUID string."));
    }
    auto horizontal = object->decodeRequired<double>("horizontalAnchor");
    if (!horizontal) return std::unexpected(horizontal.error());
    auto top = object->decodeRequired<double>("topAnchor");
    if (!top) return std::unexpected(top.error());
    return SharedRecordingOverlayPlacement{*mode, std::move(*canonical), *horizontal, *top};
}

support::OrderedJSON encodeJSON(const SharedRecordingOverlayPlacement& placement) {
    support::ObjectEncoder encoder;
    encoder.encode("mode", placement.mode);
    // Text that is not a UUID is written unchanged, which lets encoding go on without an error;
    // `decodeJSON` would refuse that value.
    encoder.encode("displayID", canonicalUUIDText(placement.displayID).value_or(placement.displayID));
    encoder.encode("horizontalAnchor", placement.horizontalAnchor);
    encoder.encode("topAnchor", placement.topAnchor);
    return std::move(encoder).finish();
}

}  // namespace norvalis::app::overlay
