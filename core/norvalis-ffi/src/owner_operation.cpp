/*
 * Turns the JSON text of one owner operation into a typed CompanionOwnerOperation, or into nothing
 * when the text does not decode. The entry point at the end opens a depth-limited reader, runs one
 * shared decoder that chooses the variant by the "operation" member, and then requires the reader
 * to finish. That decoder is built on first use from small field decoders, among them one for
 * enums that takes a word or a number and two for free-form JSON. A completion takes a detour
 * through an intermediate record, so that its result can stay as text and need not become a JSON
 * tree.
 */
#include "owner_operation.hpp"

#include "request_reader.hpp"

#include <cstddef>
#include <string>
#include <vector>

#include <norvalis/domain/companion_eligibility.hpp>
#include <norvalis/domain/companion_health.hpp>
#include <norvalis/domain/companion_projection.hpp>
#include <norvalis/domain/companion_protocol.hpp>
#include <norvalis/domain/companion_session.hpp>
#include <norvalis/support/json.hpp>
#include <norvalis/support/json_decode.hpp>

namespace norvalis::ffi {

namespace {

namespace owner = domain::companion_control_v2_owner;
namespace session = domain::companion_control_v2_session;
namespace op = owner::operation;
using nlohmann::json;
using support::DecodeResult;
using support::Decoder;
using support::JsonReader;
using support::JsonType;
using support::RecordDecoder;

// A word of E's list (E's own `word` spells position i), or its position.
template <class E, std::size_t N>
Decoder<E> word_or_position(std::string type_name) {
    // Index i serves both as list position and as enumerator value, so E must run from 0 to N - 1
    // without gaps. N has to follow the enum: too small and the last words are refused, too large
    // and word is asked about a value that E does not name.
    std::vector<std::string> words;
    for (std::size_t i = 0; i < N; ++i) words.emplace_back(word(static_cast<E>(i)));
    // The words and the type name are captured by value, because the decoder outlives this call.
    return Decoder<E>([words, type_name](JsonReader& r) -> DecodeResult<E> {
        // The type is peeked first so that the number and string branches each start with the
        // value still unread.
        const auto type = r.peek();
        if (!type) return std::unexpected(support::reader_failure(type.error()));
        if (*type == JsonType::Number) {
            // The bound N - 1 keeps the cast inside the list. For BootstrapRecoveryAction, where N
            // is 3, the positions are 0, 1 and 2.
            const auto position = r.read_u64(N - 1);
            if (!position) return std::unexpected(support::reader_failure(position.error()));
            return static_cast<E>(*position);
        }
        if (*type != JsonType::String) {
            return std::unexpected(support::decode_failure("invalid type: " +
                                                           std::string(support::json_type_name(*type)) +
                                                           ", expected enum " + type_name));
        }
        const auto text = r.read_string();
        if (!text) return std::unexpected(support::reader_failure(text.error()));
        for (std::size_t i = 0; i < N; ++i) {
            // The comparison is exact, so a word in another letter case counts as unknown. The
            // index found is the enumerator's value.
            if (words[i] == *text) return static_cast<E>(i);
        }
        return std::unexpected(support::decode_failure(support::unknown_variant_message(*text, words), true));
    });
}

// An embedded value as read: its text alone when that text is what a compact
// dump of the value writes (the usual case: the application writes its
// documents that way), else the value.
struct Embedded {
    // Stays a null json when text is set, so look at text before using this. For example, {"a":1}
    // is kept as text, while the same object with spaces after the punctuation is parsed into
    // value.
    json value;
    std::optional<std::string> text;
};

// Reads an embedded value under the same rules as any_value: a canonical text
// is only passed over and kept (it parses, within the levels left, exactly as
// the value it is the dump of); any other is read in place.
Decoder<Embedded> embedded_value() {
    return Decoder<Embedded>([](JsonReader& r) -> DecodeResult<Embedded> {
        if (const auto type = r.peek(); !type) return std::unexpected(support::reader_failure(type.error()));
        // Saved because skip_value moves the reader forward even when the skipped text turns out
        // not to be canonical and has to be read again.
        const auto start = r.mark();
        const std::size_t begin = r.position();
        if (auto skipped = r.skip_value(); skipped) {
            const auto text = r.text().substr(begin, r.position() - begin);
            // The depth test comes first so that the subtraction leaves at least one level. With a
            // maximum of 8 and 3 levels open, the text may use 5 more. Text that fails this test
            // goes to the general parser, which then decides whether it is accepted.
            if (r.depth() < r.max_depth() && support::is_compact_canonical(text, r.max_depth() - r.depth())) {
#ifndef NDEBUG
                // Debug builds parse the skipped text again and assert that its dump is identical.
                // Going back to end afterwards leaves the reader just past the value, where a
                // release build has it too.
                const auto end = r.mark();
                r.reset(start);
                const auto general = support::parse_json_value(r);
                assert(general && support::dump_compact(*general) == text);
                r.reset(end);
#endif
                // The text is copied out of the reader's input, so the result does not depend on
                // how long the request buffer lives.
                return Embedded{json(), std::string(text)};
            }
        }
        // Reached when skipping failed or the text is not canonical. The reader must return to the
        // start of the value before parsing. A skip error is dropped here, and the parser's own
        // error is reported in its place.
        r.reset(start);
        auto value = support::parse_json_value(r);
        if (!value) return std::unexpected(support::reader_failure(value.error()));
        return Embedded{std::move(*value), std::nullopt};
    });
}

// A completion as read, its result possibly kept as text.
struct CompleteRead {
    std::optional<owner::CompanionEligibilityCache> eligibility_cache;
    std::uint64_t claim_id = 0;
    // One JSON member that ends up as two members of op::Complete, which is why a completion is
    // not decoded straight into that type.
    Embedded result;
    std::uint64_t now_millis = 0;
};

}  // namespace

// Always builds a JSON tree, unlike embedded_value. The "request" members of classify, initialize
// and begin use it, so their content is carried along without being interpreted here.
Decoder<json> any_value() {
    // Read in place: the levels open around the value count against the
    // document's bound, as for every other field.
    return Decoder<json>([](JsonReader& r) -> DecodeResult<json> {
        auto value = support::parse_json_value(r);
        if (!value) return std::unexpected(support::reader_failure(value.error()));
        return std::move(*value);
    });
}

}  // namespace norvalis::ffi

namespace norvalis::domain::companion_control_v2_owner {

// The dead-peer record, bound here for the operation reader.
const support::Decoder<CompanionClientContextPeer>& json_decoder(std::type_identity<CompanionClientContextPeer>) {
    using T = CompanionClientContextPeer;
    // Built on the first call and kept for the life of the process, so the returned reference
    // stays valid. The function sits in the record's own namespace, where argument-dependent
    // lookup through std::type_identity can find it. Its member names are camelCase, while the
    // operations around it use snake_case.
    static const support::Decoder<T> decoder = support::RecordDecoder<T>("CompanionClientContextPeer")
                                                   .field("peerProcessId", &T::peer_process_id)
                                                   .field("observationRevision", &T::observation_revision);
    return decoder;
}

}  // namespace norvalis::domain::companion_control_v2_owner

namespace norvalis::ffi {

namespace {

using Operation = owner::CompanionOwnerOperation;

// The initialiser is positional, so its order must match the members of op::Complete, with the
// kept text last. When that text is set, the value moved across is a null json.
op::Complete completed(CompleteRead&& read) {
    return op::Complete{std::move(read.eligibility_cache), read.claim_id, std::move(read.result.value), read.now_millis,
                        std::move(read.result.text)};
}

const Decoder<Operation>& operation_decoder() {
    // The lambda runs once, on the first call, and the language makes that initialisation safe
    // across threads. Later calls share the finished decoder.
    static const Decoder<Operation> decoder = [] {
        // The counts 3 and 2 are written by hand and must change together with their enums,
        // whereas the error kinds take theirs from kErrorKindCount.
        const auto actions = word_or_position<owner::BootstrapRecoveryAction, 3>("BootstrapRecoveryAction");
        const auto kinds = word_or_position<session::CompanionErrorKind, session::kErrorKindCount>("CompanionErrorKind");
        const auto resources = word_or_position<session::CompanionWorkspaceResource, 2>("CompanionWorkspaceResource");
        const auto value = any_value();
        // The "operation" member selects the variant, so the names registered below are part of
        // the request format. Renaming one makes existing requests undecodable.
        support::TaggedDecoder<Operation> tagged("CompanionOwnerOperation", "operation");
        tagged.variant("health_check_support",
                       RecordDecoder<op::HealthCheckSupport>("health_check_support").field("pid", &op::HealthCheckSupport::pid));
        tagged.variant("health_check", RecordDecoder<op::HealthCheck>("health_check")
                                           .field("request_json", &op::HealthCheck::request_json)
                                           .field("now_millis", &op::HealthCheck::now_millis));
        tagged.variant("health_check_commit", RecordDecoder<op::HealthCheckCommit>("health_check_commit")
                                                  .field("request_id", &op::HealthCheckCommit::request_id)
                                                  .field("endpoint", &op::HealthCheckCommit::endpoint)
                                                  .field("now_millis", &op::HealthCheckCommit::now_millis));
        tagged.variant("health_check_abort", RecordDecoder<op::HealthCheckAbort>("health_check_abort")
                                                 .field("request_id", &op::HealthCheckAbort::request_id));
        // The action decoder is passed explicitly so that the member can be a word or a position:
        // 0 and the word for position 0 give the same action. "previous" may be left out.
        tagged.variant("bootstrap_recovery_budget",
                       RecordDecoder<op::BootstrapRecovery>("bootstrap_recovery_budget")
                           .field("action", &op::BootstrapRecovery::action, actions)
                           .field("executable_sha256", &op::BootstrapRecovery::executable_sha256)
                           .optional("previous", &op::BootstrapRecovery::previous));
        // Carries no members of its own, so every such request yields this same fixed value.
        tagged.unit("open_connection", op::OpenConnection{});
        tagged.variant("close_connection", RecordDecoder<op::CloseConnection>("close_connection")
                                               .field("connection_id", &op::CloseConnection::connection_id));
        tagged.variant("connection_status", RecordDecoder<op::ConnectionStatus>("connection_status")
                                                .field("connection_id", &op::ConnectionStatus::connection_id));
        // Both members may be left out here, while initialize and begin require both the
        // connection and the peer process.
        tagged.variant("client_context", RecordDecoder<op::ClientContext>("client_context")
                                             .optional("connection_id", &op::ClientContext::connection_id)
                                             .optional("peer_process_id", &op::ClientContext::peer_process_id));
        // Each dead peer is read by the json_decoder defined above, so a record looks like
        // {"peerProcessId":7,"observationRevision":2} inside a snake_case operation.
        tagged.variant("retire_client_contexts", RecordDecoder<op::RetireClientContexts>("retire_client_contexts")
                                                     .field("dead_peers", &op::RetireClientContexts::dead_peers));
        tagged.variant("classify", RecordDecoder<op::Classify>("classify")
                                       .field("connection_id", &op::Classify::connection_id)
                                       .field("request", &op::Classify::request, value)
                                       .field("now_millis", &op::Classify::now_millis));
        tagged.variant("initialize", RecordDecoder<op::Initialize>("initialize")
                                         .field("connection_id", &op::Initialize::connection_id)
                                         .field("peer_process_id", &op::Initialize::peer_process_id)
                                         .field("request", &op::Initialize::request, value)
                                         .field("state", &op::Initialize::state)
                                         .field("now_millis", &op::Initialize::now_millis));
        tagged.variant("finish_initialize", RecordDecoder<op::FinishInitialize>("finish_initialize")
                                                .field("connection_id", &op::FinishInitialize::connection_id)
                                                .field("written", &op::FinishInitialize::written));
        // The state and the current account may be absent here; initialize, in contrast, requires
        // its state.
        tagged.variant("begin", RecordDecoder<op::Begin>("begin")
                                    .optional("state", &op::Begin::state)
                                    .field("connection_id", &op::Begin::connection_id)
                                    .field("peer_process_id", &op::Begin::peer_process_id)
                                    .field("request", &op::Begin::request, value)
                                    .optional("current_account", &op::Begin::current_account)
                                    .field("now_millis", &op::Begin::now_millis));
        // Decoded into CompleteRead first and then converted by completed, because only that
        // record can hold a result that is either text or a tree. The eligibility cache may be
        // absent.
        tagged.variant("complete",
                       RecordDecoder<CompleteRead>("complete")
                           .optional("eligibility_cache", &CompleteRead::eligibility_cache)
                           .field("claim_id", &CompleteRead::claim_id)
                           .field("result", &CompleteRead::result, embedded_value())
                           .field("now_millis", &CompleteRead::now_millis),
                       [](CompleteRead&& read) { return completed(std::move(read)); });
        // The kind takes a word or a position from 0 to kErrorKindCount - 1.
        tagged.variant("complete_error", RecordDecoder<op::CompleteError>("complete_error")
                                             .field("claim_id", &op::CompleteError::claim_id)
                                             .field("kind", &op::CompleteError::kind, kinds)
                                             .field("now_millis", &op::CompleteError::now_millis));
        tagged.variant("mark_update", RecordDecoder<op::MarkUpdate>("mark_update")
                                          .field("claim_id", &op::MarkUpdate::claim_id)
                                          .field("written", &op::MarkUpdate::written));
        tagged.variant("finalize_update", RecordDecoder<op::FinalizeUpdate>("finalize_update")
                                              .field("claim_id", &op::FinalizeUpdate::claim_id)
                                              .field("commit", &op::FinalizeUpdate::commit));
        tagged.variant("cancel_update",
                       RecordDecoder<op::CancelUpdate>("cancel_update").field("claim_id", &op::CancelUpdate::claim_id));
        tagged.variant("abort", RecordDecoder<op::Abort>("abort").field("claim_id", &op::Abort::claim_id));
        tagged.variant("project_state",
                       RecordDecoder<op::ProjectState>("project_state").field("state", &op::ProjectState::state));
        tagged.variant("state_notification", RecordDecoder<op::StateNotification>("state_notification")
                                                 .field("connection_id", &op::StateNotification::connection_id)
                                                 .field("state", &op::StateNotification::state));
        tagged.variant("recording_completed_notification",
                       RecordDecoder<op::RecordingCompletedNotification>("recording_completed_notification")
                           .field("connection_id", &op::RecordingCompletedNotification::connection_id)
                           .field("session_id", &op::RecordingCompletedNotification::session_id));
        // The resource list has two entries, so as a number only 0 or 1 is accepted. The account
        // scope fingerprint is a required member.
        tagged.variant("workspace_changed_notification",
                       RecordDecoder<op::WorkspaceChangedNotification>("workspace_changed_notification")
                           .field("connection_id", &op::WorkspaceChangedNotification::connection_id)
                           .field("resource", &op::WorkspaceChangedNotification::resource, resources)
                           .field("account_scope_fingerprint",
                                  &op::WorkspaceChangedNotification::account_scope_fingerprint));
        return Decoder<Operation>(std::move(tagged));
    }();
    return decoder;
}

}  // namespace

std::optional<owner::CompanionOwnerOperation> read_owner_operation(std::string_view text) {
    // The depth limit covers the whole document: levels already open around an embedded request or
    // result count against what that value may still use.
    JsonReader reader(text, kMaxRequestDepth);
    auto operation = operation_decoder().decode(reader);
    // Finishing comes after decoding and refuses anything left behind the operation, such as a
    // second object. It is not attempted when decoding failed. The reason for a failure is
    // dropped, so the caller learns only that there is no operation.
    if (!operation || !reader.finish()) return std::nullopt;
    return std::move(*operation);
}

}  // namespace norvalis::ffi
