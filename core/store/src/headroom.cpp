/*
 * Checks, before a capture starts, that the outbox could still record how that capture ends. The
 * intent is reserved in the caller's state if it isn't pending yet, and that is the only change
 * the caller sees. A small state passes at once; otherwise the largest possible completion is
 * played through on a copy, first attaching a scope if none is set, then trying both a bound audio
 * file and a partial capture. The intent id is returned only if these steps succeed.
 */
#include "headroom.hpp"

#include "ledger_common.hpp"
#include "norvalis/outbox/actions.hpp"
#include "norvalis/outbox/codec.hpp"
#include "norvalis/outbox/execution.hpp"
#include "norvalis/outbox/legacy.hpp"
#include "norvalis/outbox/rules.hpp"

namespace norvalis::store {

namespace {

using ledger_common::outbox_error;

// The maximum of a 64-bit unsigned integer, 2^64 - 1. Its 20 decimal digits are the most such a
// field can need when written out.
constexpr std::uint64_t kLargestFileSize = 18446744073709551615ULL;

StoreError exhausted() { return StoreError::outbox_completion_headroom_exhausted(); }

// An id that doesn't parse is reported as an outbox error and not as missing headroom, since it
// says nothing about the state's size.
std::expected<outbox::OutboxCommandWire, StoreError> dry_run_command(std::string_view command_id,
                                                                     outbox::OutboxAction action) {
    auto id = outbox::CommandId::parse(command_id);
    if (!id) return std::unexpected(outbox_error(id.error()));
    return outbox::OutboxCommandWire{1, id->str(), std::move(action)};
}

// Runs one dry-run command; only an applied command passes.
std::expected<outbox::OutboxState, StoreError> dry_run(const outbox::OutboxState& state, std::string_view command_id,
                                                       outbox::OutboxAction action) {
    auto command = dry_run_command(command_id, std::move(action));
    if (!command) return std::unexpected(std::move(command.error()));
    auto run = outbox::execute_command(state, std::move(*command));
    // Any disposition other than applied counts as exhausted headroom, whatever the reason. The
    // input state is const, so a refused command leaves it as it was.
    if (run.disposition != outbox::CommandDisposition::Applied) return std::unexpected(exhausted());
    return std::move(run.state);
}

}  // namespace

std::expected<std::string, StoreError> check_completion_headroom(outbox::OutboxState& state,
                                                                 const VerifiedStart& start) {
    const CanonicalStartRequest& request = start.request;
    auto intent_id = outbox::derive_intent_id(start.meeting_id(), start.target().session_id);
    if (!intent_id) return std::unexpected(outbox_error(intent_id.error()));

    // The id is derived from the meeting and session, so a repeated start finds its earlier intent
    // and reserves nothing twice.
    if (!state.pending.contains(*intent_id)) {
        const outbox::ReservationFields fields{start.meeting_id(), start.target().session_id,
                                               request.title,      request.expected_audio_file_name,
                                               request.created_at, request.originating_scope};
        if (auto reserved = outbox::reserve_direct(state, fields); !reserved) {
            return std::unexpected(outbox_error(reserved.error()));
        }
    }

    const auto found = state.pending.find(*intent_id);
    if (found == state.pending.end()) return std::unexpected(exhausted());
    const outbox::IntentWire& intent = found->second;
    // An intent that has moved on or already has audio can't take the completion simulated below.
    if (intent.phase != outbox::IntentPhase::AwaitingArtifact || intent.bound_audio) {
        return std::unexpected(exhausted());
    }
    // Serialising is enough when the text is within the shortcut limit. An intent with a tokenless
    // marker never takes this shortcut and goes through the full simulation.
    if (!outbox::has_tokenless_marker(intent)) {
        auto text = outbox::write_json(state);
        if (!text) return std::unexpected(StoreError::json(std::move(text.error())));
        if (text->size() <= kCompletionHeadroomShortcutBytes) return *intent_id;
    }

    // From here on only the copy changes. The intent reference points into the caller's state, so
    // it stays valid when the copy is replaced.
    outbox::OutboxState copy = state;
    if (!intent.originating_scope) {
        // The scope is 67 characters long, 3 for the prefix and 64 for the digits, and must pass
        // the fingerprint check before it is used.
        const std::string scope = "v1:" + std::string(64, 'f');
        if (auto ok = outbox::check_auth_scope_fingerprint(scope); !ok)
            return std::unexpected(outbox_error(ok.error()));
        // Follows the route the real start will take. Confirming at stop edits the copy in place,
        // while attaching before capture returns a new state that replaces it.
        if (start.confirms_scope_at_stop()) {
            if (auto confirmed = outbox::confirm_upload_scope_at_stop(copy, *intent_id, scope); !confirmed) {
                return std::unexpected(exhausted());
            }
        } else {
            auto attached = dry_run(copy, "completion-headroom-attach",
                                    outbox::action::AttachOriginatingScopeBeforeCapture{
                                        *intent_id, scope, outbox::ArtifactPresence::Absent});
            if (!attached) return std::unexpected(std::move(attached.error()));
            copy = std::move(*attached);
        }
    }

    // Looked up again in the copy, which may have been replaced and now carries the scope.
    const auto again = copy.pending.find(*intent_id);
    if (again == copy.pending.end()) return std::unexpected(exhausted());
    // The largest audio the intent could ever bind: every size at its maximum.
    auto audio = outbox::validate_bound_audio(
        outbox::BoundAudioWire{again->second.expected_audio_file_name, kLargestFileSize,
                               kLargestFileSize - outbox::kWavHeaderBytes, kLargestFileSize, std::string(64, 'f')});
    if (!audio) return std::unexpected(outbox_error(audio.error()));

    // Binding and the partial discard below both start from the same copy and their resulting
    // states are dropped. They are alternative endings, so each must fit by itself.
    if (auto bound = dry_run(copy, "completion-headroom-bind", outbox::action::BindAudio{*intent_id, *audio}); !bound) {
        return std::unexpected(std::move(bound.error()));
    }
    if (auto partial = dry_run(copy, "completion-headroom-partial",
                               outbox::action::DiscardIfNoCapturedArtifact{
                                   *intent_id, outbox::CaptureObservation::PartialCapturedArtifact});
        !partial) {
        return std::unexpected(std::move(partial.error()));
    }
    return *intent_id;
}

}  // namespace norvalis::store
