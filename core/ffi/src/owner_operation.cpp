/*
 * Reads the text of one companion owner operation into its typed form. Four operations
 * (connection_status, classify, begin and complete) take a direct route that finds the tag and
 * then decodes the object in place; everything else goes through a general decoder that knows
 * every operation. Both routes share the same record descriptions, and in debug builds each direct
 * reading is checked against a general one. Embedded JSON that is already in compact canonical
 * form also has its text kept, so it need not be written out again later.
 */
#include "owner_operation.hpp"

#include <cassert>
#include <cstddef>
#include <string>
#include <vector>

#include "request_reader.hpp"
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
using support::Decoder;
using support::DecodeResult;
using support::JsonReader;
using support::JsonType;
using support::RecordDecoder;

// A word of E's list (E's own `word` spells position i), or its position.
template <class E, std::size_t N>
Decoder<E> word_or_position(std::string type_name) {
    // The words are spelled once, when the decoder is built, and copied into the lambda, which
    // outlives this call. E's values must run from 0 to N - 1 without gaps, since the index is
    // cast straight to E.
    std::vector<std::string> words;
    for (std::size_t i = 0; i < N; ++i) words.emplace_back(word(static_cast<E>(i)));
    return Decoder<E>([words, type_name](JsonReader& r) -> DecodeResult<E> {
        const auto type = r.peek();
        if (!type) return std::unexpected(support::reader_failure(type.error()));
        if (*type == JsonType::Number) {
            // The bound is the last valid position: with N = 3 the numbers 0, 1 and 2 are accepted
            // and 3 is refused before the cast could make a value outside the enum.
            const auto position = r.read_u64(N - 1);
            if (!position) return std::unexpected(support::reader_failure(position.error()));
            return static_cast<E>(*position);
        }
        if (*type != JsonType::String) {
            return std::unexpected(support::decode_failure(
                "invalid type: " + std::string(support::json_type_name(*type)) + ", expected enum " + type_name));
        }
        const auto text = r.read_string();
        if (!text) return std::unexpected(support::reader_failure(text.error()));
        for (std::size_t i = 0; i < N; ++i) {
            if (words[i] == *text) return static_cast<E>(i);
        }
        return std::unexpected(support::decode_failure(support::unknown_variant_message(*text, words), true));
    });
}

// An embedded value as read: its text alone when that text is what a compact
// dump of the value writes (the usual case: the application writes its
// documents that way), else the value.
struct Embedded {
    // Null whenever text is set, because the value is then never built. Code that takes an
    // Embedded has to look at text first, or it would mistake a kept document for a JSON null.
    json value;
    std::optional<std::string> text;
};

// Reads an embedded value under the same rules as any_value: a canonical text
// is only passed over and kept (it parses, within the levels left, exactly as
// the value it is the dump of); any other is read in place.
Decoder<Embedded> embedded_value() {
    return Decoder<Embedded>([](JsonReader& r) -> DecodeResult<Embedded> {
        if (const auto type = r.peek(); !type) return std::unexpected(support::reader_failure(type.error()));
        // The mark allows a rewind of the whole reader state, while the plain position is what
        // cuts the value's text out of the document.
        const auto start = r.mark();
        const std::size_t begin = r.position();
        if (auto skipped = r.skip_value(); skipped) {
            const auto text = r.text().substr(begin, r.position() - begin);
            // The depth test comes first so that the subtraction leaves at least one level. With a
            // bound of 10 and 4 levels open, the embedded text may use 6 more; passing that on
            // keeps the shortcut from accepting nesting that an ordinary parse would refuse.
            if (r.depth() < r.max_depth() && support::is_compact_canonical(text, r.max_depth() - r.depth())) {
#ifndef NDEBUG
                // Debug builds parse the passed-over text after all and compare its dump with it.
                // The reader is then put back at the end of the value, so decoding goes on from
                // the same place as in a release build.
                const auto end = r.mark();
                r.reset(start);
                const auto general = support::parse_json_value(r);
                assert(general && support::dump_compact(*general) == text);
                r.reset(end);
#endif
                return Embedded{json(), std::string(text)};
            }
        }
        // Reached when the value could not be skipped or its text is not canonical, for example
        // {"a": 1} with its space. The parse starts again from the beginning of the value and
        // reports its own failure.
        r.reset(start);
        auto value = support::parse_json_value(r);
        if (!value) return std::unexpected(support::reader_failure(value.error()));
        return Embedded{std::move(*value), std::nullopt};
    });
}

// A value as read, with its text when that text is what a compact dump of
// the value writes (the application writes its messages that way), for an
// owner that would otherwise write the value again for its frame body.
struct WrittenValue {
    json value;
    std::optional<std::string> text;
};

// Unlike embedded_value, this always parses, because the request is needed as a value as well; the
// text is an extra that spares a second dump. A request that is not canonical is still accepted,
// only without text.
Decoder<WrittenValue> written_value() {
    return Decoder<WrittenValue>([](JsonReader& r) -> DecodeResult<WrittenValue> {
        if (const auto type = r.peek(); !type) return std::unexpected(support::reader_failure(type.error()));
        // Taken before the parse, so it counts the levels open around the value and not those
        // inside it.
        const std::size_t depth = r.depth();
        const std::size_t begin = r.position();
        auto value = support::parse_json_value(r);
        if (!value) return std::unexpected(support::reader_failure(value.error()));
        const auto text = r.text().substr(begin, r.position() - begin);
        WrittenValue written{std::move(*value), std::nullopt};
        if (depth < r.max_depth() && support::is_compact_canonical(text, r.max_depth() - depth)) {
            assert(support::dump_compact(written.value) == text);
            // The view points into the document being read, so the text is copied to outlive it.
            written.text = std::string(text);
        }
        return written;
    });
}

// The operations of a companion request's path as read. Each also holds its
// "operation" key as an optional field: read in place when the document is
// read straight after its tag was found (a repeated tag is then a repeated
// field), passed over as the tag when the general reader reads it.
struct ConnectionStatusRead {
    // The read structs mirror the operations but add the tag, which is dropped when the operation
    // itself is built.
    std::uint64_t connection_id = 0;
    std::optional<std::string> tag;
};
struct ClassifyRead {
    std::uint64_t connection_id = 0;
    WrittenValue request;
    std::uint64_t now_millis = 0;
    std::optional<std::string> tag;
};
// Gathers the fields under their own names first; begun then puts them in the order op::Begin
// expects, with the request split into its value and its text.
struct BeginRead {
    std::optional<owner::CompanionNativeStateFacts> state;
    std::uint64_t connection_id = 0;
    std::uint32_t peer_process_id = 0;
    WrittenValue request;
    std::optional<std::string> current_account;
    std::uint64_t now_millis = 0;
    std::optional<std::string> tag;
};
// A completion as read, its result possibly kept as text.
struct CompleteRead {
    std::optional<owner::CompanionEligibilityCache> eligibility_cache;
    std::uint64_t claim_id = 0;
    // May hold text only, with a null value; completed passes both on to op::Complete.
    Embedded result;
    std::uint64_t now_millis = 0;
    std::optional<std::string> tag;
};

}  // namespace

// Accepts JSON of whatever type, so a caller that needs an object has to check that itself. It
// stands between the two unnamed namespaces because it has external linkage.
Decoder<json> any_value() {
    // Read in place: the levels open around the value count against the
    // document's bound, as for every other field.
    return Decoder<json>([](JsonReader& r) -> DecodeResult<json> {
        auto value = support::parse_json_value(r);
        if (!value) return std::unexpected(support::reader_failure(value.error()));
        return std::move(*value);
    });
}

namespace {

using Operation = owner::CompanionOwnerOperation;

// Fills op::Begin by position, so the order here must follow the order of its members. The
// request's text goes last, away from its value, and the tag is left behind.
op::Begin begun(BeginRead&& read) {
    return op::Begin{
        std::move(read.state),           read.connection_id, read.peer_process_id,        std::move(read.request.value),
        std::move(read.current_account), read.now_millis,    std::move(read.request.text)};
}

op::Classify classified(ClassifyRead&& read) {
    return op::Classify{read.connection_id, std::move(read.request.value), read.now_millis,
                        std::move(read.request.text)};
}

// When the result was kept as text, the value moved here is null and the text in the last member
// is the real result. A result that was not canonical arrives the other way round, as a value
// without text.
op::Complete completed(CompleteRead&& read) {
    return op::Complete{std::move(read.eligibility_cache), read.claim_id, std::move(read.result.value), read.now_millis,
                        std::move(read.result.text)};
}

// The records of the operations a companion request goes through, as the
// general reader reads them (the tag passed over, or not there in the
// positional form), and with their tag as a field for the direct reader.
template <class T>
RecordDecoder<T> with_tag(RecordDecoder<T> record) {
    // The record came in by value, so the field is added to a copy and the caller's untagged
    // record stays as it was. Being optional, the tag adds no requirement of its own.
    record.optional("operation", &T::tag);
    return record;
}

struct DirectRecords {
    RecordDecoder<ConnectionStatusRead> connection_status =
        RecordDecoder<ConnectionStatusRead>("connection_status")
            .field("connection_id", &ConnectionStatusRead::connection_id);
    RecordDecoder<ClassifyRead> classify = RecordDecoder<ClassifyRead>("classify")
                                               .field("connection_id", &ClassifyRead::connection_id)
                                               .field("request", &ClassifyRead::request, written_value())
                                               .field("now_millis", &ClassifyRead::now_millis);
    RecordDecoder<BeginRead> begin = RecordDecoder<BeginRead>("begin")
                                         .optional("state", &BeginRead::state)
                                         .field("connection_id", &BeginRead::connection_id)
                                         .field("peer_process_id", &BeginRead::peer_process_id)
                                         .field("request", &BeginRead::request, written_value())
                                         .optional("current_account", &BeginRead::current_account)
                                         .field("now_millis", &BeginRead::now_millis);
    RecordDecoder<CompleteRead> complete = RecordDecoder<CompleteRead>("complete")
                                               .optional("eligibility_cache", &CompleteRead::eligibility_cache)
                                               .field("claim_id", &CompleteRead::claim_id)
                                               .field("result", &CompleteRead::result, embedded_value())
                                               .field("now_millis", &CompleteRead::now_millis);
    // These copy the untagged records above. Members are initialised in the order of declaration,
    // so the four tagged ones have to stay below the ones they copy.
    RecordDecoder<ConnectionStatusRead> tagged_connection_status = with_tag(connection_status);
    RecordDecoder<ClassifyRead> tagged_classify = with_tag(classify);
    RecordDecoder<BeginRead> tagged_begin = with_tag(begin);
    RecordDecoder<CompleteRead> tagged_complete = with_tag(complete);
};

// One shared set, built on first use. The general decoder takes the untagged records from it and
// read_direct the tagged ones, so a field added to an untagged record reaches both routes.
const DirectRecords& direct_records() {
    static const DirectRecords records;
    return records;
}

// Reads one of the request path's operations straight from its object once
// its tag is found, instead of passing over the whole object to find the tag
// first: the tag, met again, is then refused as a repeated field. Nothing
// (the reader left anywhere) when the document is not such an object whose
// first "operation" key holds the name of one of them before any failure; the
// general reader then reads it and names its failure.
std::optional<DecodeResult<Operation>> read_direct(JsonReader& r) {
    // There are three outcomes: an empty optional hands the document to the general reader, a held
    // value is the operation, and a held error is final, since the direct route has then taken
    // responsibility for the document.
    const auto type = r.peek();
    if (!type || *type != JsonType::Object) return std::nullopt;
    // Marked before the opening brace, because the record decoder later reads the object again
    // from its start.
    const auto start = r.mark();
    if (!r.begin_object()) return std::nullopt;
    std::optional<std::string> tag;
    // Members before the tag are only skipped here and decoded on the second pass. For
    // {"claim_id":7,"operation":"complete"} the 7 is passed over, the tag is read, and the reader
    // then goes back to the brace. A document with its tag first costs almost nothing extra.
    while (!tag) {
        auto key = r.next_key();
        // An empty key means the object ended without a tag. Like a broken key, it is left to the
        // general reader to judge.
        if (!key || !key->has_value()) return std::nullopt;
        if (**key != "operation") {
            if (!r.skip_value()) return std::nullopt;
            continue;
        }
        const auto value_type = r.peek();
        if (!value_type || *value_type != JsonType::String) return std::nullopt;
        auto name = r.read_string();
        if (!name) return std::nullopt;
        tag = std::move(*name);
    }
    const auto& records = direct_records();
    auto read = [&](const auto& record, auto wrap) -> DecodeResult<Operation> {
        // The rewind makes the record decoder meet every member, the tag included. In
        // {"operation":"classify","operation":"begin"} the first tag selects classify, and the
        // second is then refused as a repeated field instead of changing the choice.
        r.reset(start);
        auto value = record.decode_object(r, std::nullopt);
        // This error sits inside the returned optional, so the caller sees a direct reading that
        // failed and does not try the general route.
        if (!value) return std::unexpected(std::move(value.error()));
        return Operation(wrap(std::move(*value)));
    };
    if (*tag == "connection_status") {
        return read(records.tagged_connection_status,
                    [](ConnectionStatusRead&& v) { return op::ConnectionStatus{v.connection_id}; });
    }
    if (*tag == "classify") {
        return read(records.tagged_classify, [](ClassifyRead&& v) { return classified(std::move(v)); });
    }
    if (*tag == "begin") return read(records.tagged_begin, [](BeginRead&& v) { return begun(std::move(v)); });
    if (*tag == "complete")
        return read(records.tagged_complete, [](CompleteRead&& v) { return completed(std::move(v)); });
    // A name outside these four, such as "initialize" or an unknown one, goes to the general
    // reader.
    return std::nullopt;
}

#ifndef NDEBUG
// Whether two readings of one document agree, for the operations read directly.
bool same_reading(const std::optional<Operation>& a, const std::optional<Operation>& b) {
    // Two failed readings count as agreeing, whatever their errors were; one failure and one
    // success do not.
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    // The alternatives must match before the std::get calls below, which would throw on a
    // different one.
    if (a->index() != b->index()) return false;
    if (const auto* x = std::get_if<op::ConnectionStatus>(&*a)) {
        return x->connection_id == std::get<op::ConnectionStatus>(*b).connection_id;
    }
    if (const auto* x = std::get_if<op::Classify>(&*a)) {
        const auto& y = std::get<op::Classify>(*b);
        return x->connection_id == y.connection_id && x->request == y.request && x->now_millis == y.now_millis &&
               x->request_text == y.request_text;
    }
    if (const auto* x = std::get_if<op::Begin>(&*a)) {
        const auto& y = std::get<op::Begin>(*b);
        return x->state == y.state && x->connection_id == y.connection_id && x->peer_process_id == y.peer_process_id &&
               x->request == y.request && x->current_account == y.current_account && x->now_millis == y.now_millis &&
               x->request_text == y.request_text;
    }
    // The result is compared as value and as text, so the two routes must also agree on whether
    // the text was kept.
    if (const auto* x = std::get_if<op::Complete>(&*a)) {
        const auto& y = std::get<op::Complete>(*b);
        return x->eligibility_cache == y.eligibility_cache && x->claim_id == y.claim_id && x->result == y.result &&
               x->result_text == y.result_text && x->now_millis == y.now_millis;
    }
    // Only the four operations above can come from the direct route. A fifth one added to
    // read_direct needs its own comparison here, or the debug check would fail on every document
    // of that kind.
    return false;
}
#endif

// Holds the full list of operations, including the four with a direct route. The order of the
// field calls in each record is also the order of its positional form.
const Decoder<Operation>& operation_decoder() {
    static const Decoder<Operation> decoder = [] {
        const auto& direct = direct_records();
        // The count must match the enum: 3 allows positions 0 to 2. If the enum grew and the count
        // did not, the new value could be given neither by word nor by number.
        const auto actions = word_or_position<owner::BootstrapRecoveryAction, 3>("BootstrapRecoveryAction");
        const auto kinds =
            word_or_position<session::CompanionErrorKind, session::kErrorKindCount>("CompanionErrorKind");
        const auto resources = word_or_position<session::CompanionWorkspaceResource, 2>("CompanionWorkspaceResource");
        const auto value = any_value();
        support::TaggedDecoder<Operation> tagged("CompanionOwnerOperation", "operation");
        tagged.variant(
            "health_check_support",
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
        tagged.variant("bootstrap_recovery_budget",
                       RecordDecoder<op::BootstrapRecovery>("bootstrap_recovery_budget")
                           .field("action", &op::BootstrapRecovery::action, actions)
                           .field("executable_sha256", &op::BootstrapRecovery::executable_sha256)
                           .optional("previous", &op::BootstrapRecovery::previous));
        tagged.unit("open_connection", op::OpenConnection{});
        tagged.variant("close_connection", RecordDecoder<op::CloseConnection>("close_connection")
                                               .field("connection_id", &op::CloseConnection::connection_id));
        // The untagged record is used because the tagged decoder deals with "operation" itself.
        // The lambda then keeps only the id, as the read struct's tag has no place in the
        // operation.
        tagged.variant("connection_status", direct.connection_status,
                       [](ConnectionStatusRead&& read) { return op::ConnectionStatus{read.connection_id}; });
        tagged.variant("client_context", RecordDecoder<op::ClientContext>("client_context")
                                             .optional("connection_id", &op::ClientContext::connection_id)
                                             .optional("peer_process_id", &op::ClientContext::peer_process_id));
        tagged.variant("retire_client_contexts", RecordDecoder<op::RetireClientContexts>("retire_client_contexts")
                                                     .field("dead_peers", &op::RetireClientContexts::dead_peers));
        tagged.variant("classify", direct.classify, [](ClassifyRead&& read) { return classified(std::move(read)); });
        // The request is read as a plain value here, so no text is kept for it, unlike the
        // requests of classify and begin.
        tagged.variant("initialize", RecordDecoder<op::Initialize>("initialize")
                                         .field("connection_id", &op::Initialize::connection_id)
                                         .field("peer_process_id", &op::Initialize::peer_process_id)
                                         .field("request", &op::Initialize::request, value)
                                         .field("state", &op::Initialize::state)
                                         .field("now_millis", &op::Initialize::now_millis));
        tagged.variant("finish_initialize", RecordDecoder<op::FinishInitialize>("finish_initialize")
                                                .field("connection_id", &op::FinishInitialize::connection_id)
                                                .field("written", &op::FinishInitialize::written));
        tagged.variant("begin", direct.begin, [](BeginRead&& read) { return begun(std::move(read)); });
        tagged.variant("complete", direct.complete, [](CompleteRead&& read) { return completed(std::move(read)); });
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
        tagged.variant(
            "workspace_changed_notification",
            RecordDecoder<op::WorkspaceChangedNotification>("workspace_changed_notification")
                .field("connection_id", &op::WorkspaceChangedNotification::connection_id)
                .field("resource", &op::WorkspaceChangedNotification::resource, resources)
                .field("account_scope_fingerprint", &op::WorkspaceChangedNotification::account_scope_fingerprint));
        return Decoder<Operation>(std::move(tagged));
    }();
    return decoder;
}

}  // namespace

namespace {

// Starts from the raw text with a reader of its own, so it does not matter how far an earlier
// attempt got. The finish call refuses a document with something left over after the operation.
std::optional<Operation> read_generally(std::string_view text) {
    JsonReader reader(text, kMaxRequestDepth);
    auto operation = operation_decoder().decode(reader);
    if (!operation || !reader.finish()) return std::nullopt;
    return std::move(*operation);
}

}  // namespace

// Tries the direct route and falls back to the general one only if the direct route declined. In
// both cases a failure comes out as an empty optional, without its message.
std::optional<owner::CompanionOwnerOperation> read_owner_operation(std::string_view text) {
    JsonReader reader(text, kMaxRequestDepth);
    auto direct = read_direct(reader);
    // The first reader may have stopped anywhere in the document, so it is abandoned, not rewound.
    if (!direct) return read_generally(text);
    std::optional<Operation> operation;
    // Finish is called only after a successful decode. A valid operation followed by further
    // content leaves the result empty, as it does in read_generally.
    if (*direct && reader.finish()) operation = std::move(**direct);
    // Debug builds therefore read each such document twice. With NDEBUG the assert expands to
    // nothing, which is why same_reading can be compiled out under the same condition.
    assert(same_reading(operation, read_generally(text)));
    return operation;
}

}  // namespace norvalis::ffi
