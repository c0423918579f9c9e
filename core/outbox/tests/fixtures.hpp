/*
 * Builds the outbox values the tests start from: wire records with fixed, well-formed fields, and
 * intents carried to a given phase. Intents begin in `reserved_intent` and advance through
 * `after`, which applies real transitions and records each one, so members and history agree.
 * Tests that need a broken intent take one of these and alter a member. Builders throw
 * `std::logic_error` when a step or value is refused, so a bad fixture stops the test instead of
 * skewing it.
 */
#pragma once

#include <expected>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "norvalis/outbox/model.hpp"
#include "norvalis/outbox/rules.hpp"
#include "norvalis/outbox/transitions.hpp"

namespace fixture {

namespace ob = norvalis::outbox;

// The two scopes differ only in their repeated character, so both are well formed and a mismatch
// between them is purely one of value.
inline const std::string kScope = "v1:" + std::string(64, 'b');
inline const std::string kOtherScope = "v1:" + std::string(64, 'c');
inline const std::string kDigest = std::string(64, 'a');
inline const std::string kWav = "session_" + std::string(32, '0') + ".wav";
inline const std::string kM4a = "session_" + std::string(32, '0') + ".upload.m4a";
inline const std::string kOtherWav = "session_" + std::string(32, '1') + ".wav";
// A name of the older recorder: session-scoped and also a legacy name.
inline const std::string kLegacyWav = "session-20240101-1200.wav";
inline const std::string kAt = "2024-05-01T10:00:00Z";
inline const std::string kLaterAt = "2024-05-01T11:00:00.5Z";

// "ok", or the message of the failed check.
inline std::string check_text(const std::expected<void, ob::OutboxError>& result) {
    return result ? std::string("ok") : result.error().message();
}

inline ob::BoundAudioWire audio_wire(const std::string& name = kWav, std::uint64_t data = 48000,
                                     std::uint64_t duration = 1000, const std::string& digest = kDigest) {
    // The second value is 44 more than the data size, so the default 48000 gives 48044. Changing
    // `data` keeps the two consistent.
    return {name, data + 44, data, duration, digest};
}

inline ob::BoundAudio audio(const std::string& name = kWav, std::uint64_t data = 48000) {
    auto made = ob::validate_bound_audio(audio_wire(name, data));
    if (!made) throw std::logic_error(made.error().message());
    return *made;
}

inline ob::BoundTransportWire wav_transport_wire(const ob::BoundAudioWire& a = audio_wire()) {
    // Name, size and digest are copied from the audio because an uncompressed transport must be
    // the very bytes of the bound WAV.
    return {a.file_name, a.file_size, a.sha256_hex, "vexil-meeting.wav", "audio/wav", false};
}
inline ob::BoundTransportWire m4a_transport_wire(const std::string& name = kM4a) {
    // Size and digest are its own here, unlike the WAV transport, and the last flag is true.
    return {name, 500, std::string(64, 'd'), "vexil-meeting.m4a", "audio/mp4", true};
}
inline ob::BoundTransport transport(const ob::BoundTransportWire& wire = wav_transport_wire()) {
    auto made = ob::validate_bound_transport_wire(wire);
    if (!made) throw std::logic_error(made.error().message());
    return *made;
}

// A freshly reserved intent: identity derived from the meeting and session,
// history holding its reservation.
inline ob::IntentWire reserved_intent(std::optional<std::string> scope = std::nullopt,
                                      const std::string& expected = kWav, const std::string& title = "Weekly sync") {
    ob::IntentWire i;
    i.local_meeting_id = "meeting-1";
    i.session_id = "session-1";
    i.local_scope_id = ob::local_scope_id(i.local_meeting_id, i.session_id).value();
    i.intent_id = i.local_scope_id;
    // The key must be the prefix followed by this intent's own scope id; validation refuses a bare
    // id or the id of another scope.
    i.idempotency_key = std::string(ob::kIdempotencyKeyPrefix) + i.local_scope_id;
    i.title = title;
    i.expected_audio_file_name = expected;
    i.created_at = kAt;
    i.originating_scope = scope;
    // Replay rebuilds the intent from this entry, so it must repeat the members set above exactly.
    i.history.push_back(ob::entry::Reserved{i.local_meeting_id, i.session_id, i.title, expected, kAt, scope});
    return i;
}

// Applies the entries in order and records them, failing loudly when one is
// refused: fixtures are built only from valid steps.
inline ob::IntentWire after(ob::IntentWire intent, std::initializer_list<ob::PersistedTransition> entries) {
    for (const auto& e : entries) {
        auto applied = ob::apply_transition(intent, e);
        if (!applied) throw std::logic_error(std::string(ob::kind_of(e)) + ": " + applied.error().message());
        // Recorded only after the transition was accepted. `apply_transition` leaves the history
        // to its caller; without this line the intent would no longer match its replay.
        intent.history.push_back(e);
    }
    return intent;
}

inline ob::IntentWire ready_intent() {
    // The scope is needed here, since a Ready intent without one fails validation.
    return after(reserved_intent(kScope), {ob::entry::ExplicitAudioBound{audio()}});
}
inline ob::IntentWire ready_with_transport() { return after(ready_intent(), {ob::entry::TransportBound{transport()}}); }
inline ob::IntentWire uploading_intent() {
    // The transport has to be bound first: an upload start straight after the audio is refused as
    // lacking causal proof.
    return after(ready_with_transport(), {ob::entry::UploadStarted{kAt, kScope}});
}
inline ob::IntentWire needs_sign_in_intent() { return after(ready_intent(), {ob::entry::NeedsSignIn{}}); }
// The same audio binding as `ready_intent`, but on a reservation without a scope.
inline ob::IntentWire local_only_intent() { return after(reserved_intent(), {ob::entry::ExplicitAudioBound{audio()}}); }

}  // namespace fixture
