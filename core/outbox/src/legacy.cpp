/*
 * Decides whether records from the tokenless legacy formats are consistent, and whether an intent
 * still agrees with the marker left by such a record. A marker passes field checks first, then a
 * verdict on its phase, then a check of its audio source against its retry approval; each step
 * relies on the ones before it. Separate matchers compare a marker with an intent, either field by
 * field or across the few state changes they allow. The digest and the progress command functions
 * turn checked data into text for hashing or storage.
 */
#include "norvalis/outbox/legacy.hpp"

#include <memory>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include "norvalis/outbox/codec.hpp"
#include "norvalis/outbox/rules.hpp"
#include "norvalis/support/hash.hpp"
#include "norvalis/support/unicode_text.hpp"

namespace norvalis::outbox {
namespace {

constexpr std::size_t kMaxTitleClusters = 512;

// A negative value is what ICU's decoding macros yield for an ill-formed sequence, and it counts
// as an edge space so that the title is refused. U+200B is named separately because Unicode does
// not class it as white space.
bool is_title_edge_space(UChar32 c) noexcept {
    return c < 0 || support::is_unicode_white_space(static_cast<char32_t>(c)) || c == 0x200B;
}

// Extended grapheme clusters, counted up to `stop_after` + 1.
std::optional<std::size_t> count_grapheme_clusters(std::string_view text, std::size_t stop_after) {
    UErrorCode status = U_ZERO_ERROR;
    UText* raw = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    // Declared before the iterator, so it is destroyed after it and the text stays open while the
    // iterator uses it.
    const std::unique_ptr<UText, decltype(&utext_close)> ut(raw, &utext_close);
    std::unique_ptr<icu::BreakIterator> breaks(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // One check covers both ICU calls, since ICU functions do nothing when handed a status that
    // already reports failure.
    if (U_FAILURE(status) || !breaks) return std::nullopt;
    breaks->setText(ut.get(), status);
    if (U_FAILURE(status)) return std::nullopt;
    std::size_t count = 0;
    breaks->first();
    // Each step of `next` crosses one cluster, so "ab" gives boundaries 1 and 2 and a count of 2.
    // Stopping one past the limit is enough to tell that a long title exceeds it.
    while (breaks->next() != icu::BreakIterator::DONE) {
        if (++count > stop_after) break;
    }
    return count;
}

}  // namespace

// An empty title is canonical. Otherwise it must be valid UTF-8 on a single line, with no white
// space at either edge and at most 512 grapheme clusters. UTF-8 is checked before the first and
// last characters are decoded.
bool is_canonical_tokenless_title(std::string_view title) {
    if (title.empty()) return true;
    if (!support::is_valid_utf8(title)) return false;
    if (title.find('\r') != std::string_view::npos || title.find('\n') != std::string_view::npos) return false;
    const auto* s = reinterpret_cast<const std::uint8_t*>(title.data());
    const auto length = static_cast<std::int32_t>(title.size());
    UChar32 first = 0;
    std::int32_t i = 0;
    U8_NEXT(s, i, length, first);
    UChar32 last = 0;
    std::int32_t j = length;
    U8_PREV(s, 0, j, last);
    if (is_title_edge_space(first) || is_title_edge_space(last)) return false;
    // A cluster holds at least one scalar value, so short titles need no
    // segmentation.
    if (count_scalar_values(title) <= kMaxTitleClusters) return true;
    // Reached only above 512 scalar values. A title of 300 letters, each followed by a combining
    // mark, has 600 scalar values but 300 clusters and passes. If ICU fails, the title is refused
    // rather than accepted uncounted.
    const auto clusters = count_grapheme_clusters(title, kMaxTitleClusters);
    return clusters && *clusters <= kMaxTitleClusters;
}

bool has_tokenless_marker(std::span<const PersistedTransition> history) noexcept {
    for (const auto& e : history) {
        if (std::holds_alternative<entry::TokenlessLegacyReconciled>(e)) return true;
    }
    return false;
}

// Applies only to audio that is bound without a source. A marker or an imported ready entry counts
// only while the attention reason still matches it, whereas a typed quarantine with audio counts
// whatever the current reason is.
bool legacy_audio_awaits_approval(const IntentWire& intent) noexcept {
    if (!intent.bound_audio || intent.bound_audio_source) return false;
    for (const auto& e : intent.history) {
        if (const auto* marker = std::get_if<entry::TokenlessLegacyReconciled>(&e)) {
            if (marker->legacy_audio && intent.attention_reason == legacy_audio_reason(*marker)) return true;
        } else if (const auto* typed = std::get_if<entry::TokenlessLegacyQuarantined>(&e)) {
            if (typed->audio) return true;
        } else if (std::holds_alternative<entry::LegacyReadyQuarantined>(e)) {
            if (intent.attention_reason == IntentFailureKind::ArtifactProvenanceNeedsApproval) return true;
        }
    }
    return false;
}

// The current fields must show a partial capture with no audio, transport, attempt or approval,
// and the history must hold a quarantine for the same reason. The attention reason alone does not
// suffice, because it does not show how the intent got there.
bool is_preserved_partial_capture(const IntentWire& intent) noexcept {
    if (intent.phase != IntentPhase::LocalOnly && intent.phase != IntentPhase::NeedsManualRetry) return false;
    if (intent.attention_reason != IntentFailureKind::CaptureStartPartial || intent.bound_audio ||
        intent.bound_audio_source || intent.bound_transport || intent.attempt_count != 0 || intent.last_attempt_at ||
        intent.manual_retry_approved_at)
        return false;
    for (const auto& e : intent.history) {
        const auto* q = std::get_if<entry::Quarantined>(&e);
        if (q && q->reason == IntentFailureKind::CaptureStartPartial) return true;
    }
    return false;
}

namespace {

// Accept and Refuse are final. The numbered classes mean that the phase fits its evidence, but
// that `causality_holds` must still compare the audio source with the approval.
enum class PhaseVerdict { Accept, Refuse, Class1, Class2, Class3, Class4, Class5 };

// Judges whether the legacy phase could hold with the evidence recorded beside it; `scoped` tells
// whether the intent has an originating scope. An absent error kind equals no named kind, so
// comparisons with a kind fail when none is recorded.
PhaseVerdict legacy_phase_verdict(const entry::TokenlessLegacyReconciled& m, bool scoped) {
    using K = LegacyErrorKind;
    const bool audio = m.legacy_audio.has_value();
    const bool transport = m.legacy_transport.has_value();
    const std::uint32_t attempts = m.legacy_attempt_count;
    const bool approved = m.legacy_manual_retry_approved_at.has_value();
    const auto kind = m.legacy_error_kind;
    const auto source = m.legacy_audio_source;
    const bool second_format = m.legacy_source_format == TokenlessLegacySourceFormat::CaptureIntentV1TokenlessRoot378;
    switch (m.legacy_phase) {
        case IntentPhase::AwaitingArtifact:
            return !audio && !transport && attempts == 0 && !approved && !source && !kind ? PhaseVerdict::Accept
                                                                                          : PhaseVerdict::Refuse;
        case IntentPhase::Ready:
            // Earlier attempts need an approval to be ready again: two attempts without one are
            // refused, two with one give Class1, and zero attempts pass either way.
            return scoped && audio && !kind && (attempts == 0 || approved) ? PhaseVerdict::Class1
                                                                           : PhaseVerdict::Refuse;
        case IntentPhase::Uploading:
            return scoped && audio && !kind && attempts > 0 && !approved ? PhaseVerdict::Class2 : PhaseVerdict::Refuse;
        case IntentPhase::NeedsSignIn:
            return scoped && audio && kind == K::AuthUnavailable ? PhaseVerdict::Class3 : PhaseVerdict::Refuse;
        case IntentPhase::LocalOnly:
            // A scope rules this phase out entirely, as does any sign of upload progress. Without
            // audio an error kind must explain the absence; with audio there must be no error
            // kind.
            if (scoped || attempts != 0 || transport || approved) return PhaseVerdict::Refuse;
            if (!audio) {
                return !source && is_one_of(kind, {K::CaptureStartPartial, K::ArtifactRecoveryNeedsApproval,
                                                   K::ArtifactMissingAfterRestart, K::CaptureStartFailed})
                           ? PhaseVerdict::Accept
                           : PhaseVerdict::Refuse;
            }
            return !kind && source != StopProvenance::UserApprovedRecovery ? PhaseVerdict::Class4
                                                                           : PhaseVerdict::Refuse;
        case IntentPhase::NeedsManualRetry:
            // An approval would have moved the record out of this phase, and a missing error kind
            // would leave the need for a retry unexplained.
            if (approved || !kind) return PhaseVerdict::Refuse;
            if (!audio) {
                if (source) return PhaseVerdict::Refuse;
                if (is_one_of(kind, {K::MissingArtifact, K::UnsafeArtifact, K::ArtifactNeedsRecovery}))
                    return PhaseVerdict::Accept;
                // These four kinds are also accepted without audio under LocalOnly, which requires
                // the scope to be absent. Here the scope must be present, so scope decides which
                // of the two phases such a record may have.
                if (scoped && is_one_of(kind, {K::CaptureStartPartial, K::ArtifactRecoveryNeedsApproval,
                                               K::ArtifactMissingAfterRestart, K::CaptureStartFailed}))
                    return PhaseVerdict::Accept;
                if (kind == K::CoreDigestMismatch && second_format) return PhaseVerdict::Accept;
                return PhaseVerdict::Refuse;
            }
            if (is_one_of(kind, {K::CaptureStartPartial, K::ArtifactRecoveryNeedsApproval, K::ArtifactNeedsRecovery,
                                 K::CaptureStartFailed, K::ArtifactChanged, K::AmbiguousPriorAttempt,
                                 K::AuthScopeChanged, K::TransportArtifactChanged, K::TransportPrepareFailed,
                                 K::AmbiguousTransport, K::ReceiptPersistFailed}))
                return PhaseVerdict::Class5;
            if (kind == K::AuthScopeUnverified && second_format) return PhaseVerdict::Class5;
            // Accepted outright, with no causality check: the approval was ruled out above, and
            // the audio source is limited to none or an explicit stop.
            if (kind == K::ArtifactProvenanceNeedsApproval && (!source || source == StopProvenance::ExplicitStop))
                return PhaseVerdict::Accept;
            return PhaseVerdict::Refuse;
    }
    // Catches a phase value outside the listed cases, so an unknown phase is refused.
    return PhaseVerdict::Refuse;
}

// Relates the audio source to the retry approval. Audio from a user-approved recovery needs the
// approval in Class1 and Class3 even with zero attempts, so a Ready record with that source, no
// attempts and no approval passes the phase verdict but fails here. With another source or none,
// those classes need an approval only after an attempt.
bool causality_holds(PhaseVerdict verdict, const entry::TokenlessLegacyReconciled& m) {
    const bool approved = m.legacy_manual_retry_approved_at.has_value();
    const bool attempted = m.legacy_attempt_count > 0;
    if (m.legacy_audio_source == StopProvenance::UserApprovedRecovery) {
        switch (verdict) {
            case PhaseVerdict::Class1:
            case PhaseVerdict::Class3: return approved;
            case PhaseVerdict::Class2:
            case PhaseVerdict::Class5: return !approved;
            case PhaseVerdict::Class4: return false;
            default: return true;
        }
    }
    switch (verdict) {
        case PhaseVerdict::Class2:
        case PhaseVerdict::Class4:
        case PhaseVerdict::Class5: return !approved;
        case PhaseVerdict::Class1:
        case PhaseVerdict::Class3: return !attempted || approved;
        default: return true;
    }
}

}  // namespace

// Checks run from single fields to combinations, and the first failure decides the error. Audio is
// checked before the transport that must belong to it, and the phase verdict comes after the
// evidence rules it builds on.
std::expected<void, OutboxError> check_tokenless_marker(const entry::TokenlessLegacyReconciled& m,
                                                        bool has_originating_scope,
                                                        std::string_view expected_audio_file_name) {
    if (!is_legacy_session_wav_name(expected_audio_file_name) ||
        (m.legacy_manual_retry_approved_at && !is_utc_timestamp(*m.legacy_manual_retry_approved_at)) ||
        (m.legacy_last_attempt_at && !is_utc_timestamp(*m.legacy_last_attempt_at)))
        return std::unexpected(OutboxError::invalid_field("legacy_tokenless_timestamp"));
    if (m.legacy_audio) {
        const BoundAudioWire& audio = m.legacy_audio->wire();
        if (auto checked = check_tokenless_bound_audio(audio); !checked) return std::unexpected(checked.error());
        if (audio.file_name != expected_audio_file_name)
            return std::unexpected(OutboxError::of(OutboxError::Code::AudioChanged));
        if (m.legacy_transport) {
            if (auto checked =
                    check_transport_of_audio(m.legacy_transport->wire(), audio, expected_audio_file_name, true);
                !checked)
                return checked;
        }
    } else {
        // Without audio, neither a source nor a transport has anything to describe, so both must
        // be absent.
        if (m.legacy_audio_source) return std::unexpected(OutboxError::invalid_field("legacy_tokenless_audio_source"));
        if (m.legacy_transport) return std::unexpected(OutboxError::invalid_field("legacy_tokenless_transport"));
    }
    // The attempt time and the count must appear together: a count of 0 with a time is refused,
    // and so is a count of 1 without one.
    if (m.legacy_last_attempt_at.has_value() != (m.legacy_attempt_count > 0))
        return std::unexpected(OutboxError::invalid_field("legacy_tokenless_attempt"));
    // The source and the two error kinds named here cannot occur in a record of this format.
    // Checking the format now gives such a record its own error instead of a phase error.
    if (m.legacy_source_format == TokenlessLegacySourceFormat::Pr109Tokenless &&
        (m.legacy_audio_source == StopProvenance::CoreCommittedStopV3 ||
         m.legacy_error_kind == LegacyErrorKind::AuthScopeUnverified ||
         m.legacy_error_kind == LegacyErrorKind::CoreDigestMismatch))
        return std::unexpected(OutboxError::invalid_field("legacy_tokenless_source_format"));
    const PhaseVerdict verdict = legacy_phase_verdict(m, has_originating_scope);
    if (verdict == PhaseVerdict::Refuse) return std::unexpected(OutboxError::invalid_field("legacy_tokenless_phase"));
    if (!causality_holds(verdict, m))
        return std::unexpected(OutboxError::invalid_field("legacy_tokenless_audio_source_causality"));
    return {};
}

namespace {

// The bound-audio source is compared only when the legacy record names one
// or has no audio.
bool source_agrees(const IntentWire& intent, const entry::TokenlessLegacyReconciled& m) {
    // Audio without a recorded source leaves the legacy record silent about it, so whatever source
    // the intent holds is accepted.
    if (!m.legacy_audio_source && m.legacy_audio) return true;
    return intent.bound_audio_source == bound_source_of(m.legacy_audio_source);
}

bool progress_agrees(const IntentWire& intent, const entry::TokenlessLegacyReconciled& m) {
    return intent.bound_transport == wire_of(m.legacy_transport) && intent.attempt_count == m.legacy_attempt_count &&
           intent.last_attempt_at == m.legacy_last_attempt_at;
}

}  // namespace

// Compares the marker with a quarantine entry in the history, not with the intent's current
// fields, so the match survives later progress. Audio, transport, attempt count and last attempt
// time must agree within the same entry.
bool marker_matches_imported_ready(const IntentWire& intent, const entry::TokenlessLegacyReconciled& m) noexcept {
    if (m.legacy_phase != IntentPhase::Ready || m.legacy_audio_source || m.legacy_error_kind ||
        m.legacy_manual_retry_approved_at)
        return false;
    for (const auto& e : intent.history) {
        const auto* imported = std::get_if<entry::LegacyReadyQuarantined>(&e);
        if (imported && m.legacy_audio && imported->audio == *m.legacy_audio &&
            imported->transport == m.legacy_transport && imported->attempt_count == m.legacy_attempt_count &&
            imported->last_attempt_at == m.legacy_last_attempt_at)
            return true;
    }
    return false;
}

// Covers three error kinds for which the intent may legitimately differ from the marker; other
// kinds, and other legacy phases, never match here.
bool marker_matches_retry_state(const IntentWire& intent, const entry::TokenlessLegacyReconciled& m) noexcept {
    if (m.legacy_phase != IntentPhase::NeedsManualRetry) return false;
    const auto legacy_audio = wire_of(m.legacy_audio);
    // The fallback kind has no case of its own, so a marker without an error kind lands in the
    // default and does not match.
    switch (m.legacy_error_kind.value_or(LegacyErrorKind::CaptureStartPartial)) {
        case LegacyErrorKind::CoreDigestMismatch:
            // The marker has no audio, yet the intent must hold explicitly stopped audio flagged
            // as changed. No attempt may have happened on either side.
            return m.legacy_error_kind && !m.legacy_audio_source && !m.legacy_audio && !m.legacy_transport &&
                   m.legacy_attempt_count == 0 && !m.legacy_last_attempt_at &&
                   intent.phase == IntentPhase::NeedsManualRetry && intent.bound_audio &&
                   intent.bound_audio_source == BoundAudioSource::ExplicitStop && !intent.bound_transport &&
                   intent.attempt_count == 0 && !intent.last_attempt_at &&
                   intent.attention_reason == IntentFailureKind::ArtifactChanged;
        case LegacyErrorKind::AuthScopeUnverified:
            // Evidence and progress must be unchanged; only the error kind differs, showing on the
            // intent as a scope mismatch.
            return m.legacy_error_kind && intent.phase == IntentPhase::NeedsManualRetry &&
                   intent.bound_audio == legacy_audio && source_agrees(intent, m) && progress_agrees(intent, m) &&
                   intent.attention_reason == IntentFailureKind::ScopeMismatch;
        case LegacyErrorKind::ArtifactProvenanceNeedsApproval:
            // The one case where the phase moves on: the legacy record needed a manual retry,
            // while the intent is Ready with an explicit stop as its source and no open reason or
            // approval.
            return m.legacy_error_kind && intent.phase == IntentPhase::Ready && intent.bound_audio == legacy_audio &&
                   bound_source_of(m.legacy_audio_source) == BoundAudioSource::ExplicitStop &&
                   intent.bound_audio_source == BoundAudioSource::ExplicitStop && progress_agrees(intent, m) &&
                   !intent.attention_reason && !intent.manual_retry_approved_at;
        default: return false;
    }
}

// The plain comparison: phase, audio, progress, reason and approval must all equal the marker's
// values, with `source_agrees` allowing the one gap for an unrecorded source.
bool marker_matches_intent(const IntentWire& intent, const entry::TokenlessLegacyReconciled& m) noexcept {
    return intent.phase == m.legacy_phase && intent.bound_audio == wire_of(m.legacy_audio) &&
           source_agrees(intent, m) && progress_agrees(intent, m) &&
           intent.attention_reason == failure_kind_of(m.legacy_error_kind) &&
           intent.manual_retry_approved_at == m.legacy_manual_retry_approved_at;
}

std::expected<std::optional<std::string>, support::JsonError> tokenless_marker_digest(
    std::span<const PersistedTransition> history) {
    for (std::size_t i = 0; i < history.size(); ++i) {
        if (!std::holds_alternative<entry::TokenlessLegacyReconciled>(history[i])) continue;
        // Hashes the history up to and including the first marker. With the marker at index 2, the
        // first three entries are hashed, so entries appended later leave the digest unchanged,
        // while a change to any entry before the marker alters it.
        auto text = write_history_json(history.first(i + 1));
        if (!text) return std::unexpected(text.error());
        return support::sha256_hex(*text);
    }
    return std::optional<std::string>{};
}

namespace {

// The text of a progress command that passed its checks.
std::expected<std::string, OutboxError> checked_progress_text(const OutboxCommandWire& command) {
    if (command.version != 1) return std::unexpected(OutboxError::invalid_field("command_version"));
    std::expected<void, OutboxError> checked = std::visit(
        [](const auto& a) -> std::expected<void, OutboxError> {
            using T = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<T, action::BindAudio>) {
                return check_tokenless_bound_audio(a.audio.wire());
            } else if constexpr (std::is_same_v<T, action::BindTransport>) {
                return check_tokenless_transport(a.transport.wire());
            } else if constexpr (std::is_same_v<T, action::RequeueSafeNeedsSignIn>) {
                return check_tokenless_bound_audio(a.observed_audio.wire());
            } else if constexpr (std::is_same_v<T, action::ApproveRetry>) {
                if (!is_utc_timestamp(a.at)) return std::unexpected(OutboxError::invalid_field("approved_at"));
                if (auto audio = check_tokenless_bound_audio(a.observed_audio.wire()); !audio) return audio;
                // The observed transport is optional in an approval and is checked only when
                // present, after the time and the audio have passed.
                if (a.observed_transport) return check_tokenless_transport(a.observed_transport->wire());
                return {};
            } else {
                return std::unexpected(OutboxError::invalid_field("tokenless_legacy_progress_action"));
            }
        },
        command.action);
    if (!checked) return std::unexpected(checked.error());
    auto text = write_progress_command_json(command);
    if (!text) return std::unexpected(OutboxError::invalid_field("command"));
    // The limit applies to the encoded bytes, so it can only be tested once the text has been
    // written.
    if (text->size() > kMaxCommandBytes) return std::unexpected(OutboxError::of(OutboxError::Code::StateTooLarge));
    return std::move(*text);
}

}  // namespace

// Encodes the command in full and drops the text, so size and encoding failures are reported here
// too, not just bad fields.
std::expected<void, OutboxError> validate_tokenless_legacy_progress_command(const OutboxCommandWire& command) {
    if (auto text = checked_progress_text(command); !text) return std::unexpected(text.error());
    return {};
}

std::expected<std::string, OutboxError> encode_tokenless_legacy_progress_command(const OutboxCommandWire& command) {
    return checked_progress_text(command);
}

}  // namespace norvalis::outbox
