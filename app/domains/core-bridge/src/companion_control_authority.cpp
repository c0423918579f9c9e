/*
 * Runs one companion control session in the core, identified by a handle. An operation is written
 * as a JSON document, sent under a lock, and its answer is copied out, released and then read,
 * either as a JSON tree or through an OwnerAnswer that avoids the tree when the text is already
 * canonical. A zero handle means closed, and requests that need the core then fail with a closed
 * error. Two further locks guard the last projection and the last written eligibility cache, which
 * are remembered to spare repeated work.
 */
#include "norvalis/app/core_bridge/companion_control_authority.hpp"

#include <cassert>
#include <charconv>
#include <cmath>
#include <utility>

#include "c_bytes.hpp"
#include "companion_control_authority_internal.hpp"
#include "norvalis/support/json.hpp"

namespace norvalis::app::core_bridge::velmora_norvalis_core_bridge {

using support::member;

namespace companion_control_detail {

// The documents assembled by hand further down and the canonical checks rely on this form: {"b":
// 1, "a": 2} is written as {"a":2,"b":1}.
std::string serializeSorted(const support::JSON& value) {
    // nlohmann::json keeps object members in a std::map, so they come out in
    // ascending byte order; like the coding layer's writer this never fails.
    return value.dump(-1, ' ', false, support::JSON::error_handler_t::replace);
}

// Accepts a JSON number that is whole and lies between 0 and 2^64-1, however it is spelled: 7 and
// 7.0 both give 7, while -1, 7.5, true and "7" give nullopt. A null pointer gives nullopt as well,
// so the result of a member lookup can be passed in untested.
std::optional<std::uint64_t> unsignedAnswer(const support::JSON* value) {
    if (value == nullptr) return std::nullopt;
    // This test has to come first, because is_number_integer is also true for unsigned values.
    // Read as a signed number, 2^64-1 would turn negative and be rejected.
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    if (value->is_number_integer()) {
        const auto signedValue = value->get<std::int64_t>();
        if (signedValue < 0) return std::nullopt;
        return static_cast<std::uint64_t>(signedValue);
    }
    if (value->is_number_float()) {
        const double number = value->get<double>();
        // 2^64 is the first whole number past the range.
        if (!std::isfinite(number) || number < 0 || number >= 18446744073709551616.0 || std::floor(number) != number) {
            return std::nullopt;
        }
        // The cast is defined only because the range was checked above; converting a double
        // outside the target range is undefined behaviour.
        return static_cast<std::uint64_t>(number);
    }
    return std::nullopt;
}

support::Decoded<support::JSON> parseMessage(std::string_view bytes) { return support::parseJSON(bytes); }

// Picks one of two forms. Canonical text such as {"a":1} is kept whole and its members are located
// inside it; other JSON, such as { "a": 1 }, is parsed into tree_. The accessors branch on
// inPlace_, so exactly one of members_ and tree_ is meaningful. In the parsed form anything but an
// object is an invalid response.
CompanionControlResult<OwnerAnswer> OwnerAnswer::read(std::string text) {
    OwnerAnswer answer;
    answer.text_ = std::move(text);
    const std::string_view whole(answer.text_);
    // A canonical text is one the parse would read and write back unchanged,
    // so its members are taken where they stand.
    // The members come from the check's own pass over the text.
    if (auto members = norvalis::support::compact_canonical_members(whole)) {
        // Members are stored as offsets, not views, because moving the answer can move the
        // characters of a short string with it and leave views dangling. In {"a":1} the key a is
        // stored as start 2, size 1 and the value as start 5, size 1.
        const auto offset = [&](std::string_view part) { return static_cast<std::size_t>(part.data() - whole.data()); };
        answer.members_.reserve(members->size());
        for (const auto& member : *members) {
            answer.members_.emplace_back(Slice{offset(member.key), member.key.size()},
                                         Slice{offset(member.value), member.value.size()});
        }
        answer.inPlace_ = true;
        return answer;
    }
    auto parsed = support::parseJSON(whole);
    if (!parsed) return std::unexpected(CompanionControlError{std::move(parsed.error())});
    if (!parsed->is_object())
        return std::unexpected(CompanionControlError{BridgeError{BridgeError::invalidResponse{}}});
    answer.tree_ = std::move(*parsed);
    return answer;
}

// Searches the members in order and returns a view into text_, which is valid only while this
// answer stays alive and unmoved. It finds nothing in the parsed form, where members_ is empty.
std::optional<std::string_view> OwnerAnswer::slice(std::string_view key) const {
    const std::string_view whole(text_);
    for (const auto& [name, value] : members_) {
        if (whole.substr(name.start, name.size) == key) return whole.substr(value.start, value.size);
    }
    return std::nullopt;
}

// For the parsed form only. A member whose value is null yields a pointer to that null, and
// nullptr means the key is absent, so has() is true for a null member here just as it is in place.
const support::JSON* OwnerAnswer::member(std::string_view key) const {
    const auto found = tree_.find(key);
    return found == tree_.end() ? nullptr : &*found;
}

bool OwnerAnswer::has(std::string_view key) const { return inPlace_ ? slice(key).has_value() : member(key) != nullptr; }

std::optional<bool> OwnerAnswer::boolean(std::string_view key) const {
    if (inPlace_) {
        const auto value = slice(key);
        // Comparing an empty optional with a string is false, so an absent key falls through both
        // tests to nullopt.
        if (value == "true") return true;
        if (value == "false") return false;
        return std::nullopt;
    }
    const support::JSON* value = member(key);
    if (value == nullptr || !value->is_boolean()) return std::nullopt;
    return value->get<bool>();
}

std::optional<std::string> OwnerAnswer::text(std::string_view key) const {
    if (inPlace_) {
        // A canonical string holds no escape: its bytes are its value.
        const auto value = slice(key);
        if (!value || value->empty() || value->front() != '"') return std::nullopt;
        // Drops the two quotes: "abc" takes five bytes and yields three. The subtraction cannot
        // wrap, since a canonical string has both quotes.
        return std::string(value->substr(1, value->size() - 2));
    }
    const support::JSON* value = member(key);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

std::optional<std::uint64_t> OwnerAnswer::unsignedValue(std::string_view key) const {
    if (inPlace_) {
        // Canonical numbers are integers: a leading '-' is a negative one.
        const auto value = slice(key);
        // Requiring a leading digit also turns away strings, literals, arrays and objects before
        // the number is read.
        if (!value || value->empty() || value->front() < '0' || value->front() > '9') return std::nullopt;
        std::uint64_t number = 0;
        const auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), number);
        // A value past the range, such as 18446744073709551616, sets the error and gives nullopt
        // instead of wrapping. The end test requires the whole slice to have been consumed.
        if (error != std::errc{} || end != value->data() + value->size()) return std::nullopt;
        return number;
    }
    return unsignedAnswer(member(key));
}

// Returns the member as JSON text, the same bytes in either form. A string keeps its quotes here,
// unlike in text().
std::optional<std::string> OwnerAnswer::written(std::string_view key) const {
    if (inPlace_) {
        const auto value = slice(key);
        if (!value) return std::nullopt;
        assert(serializeSorted(*support::parseJSON(*value, {.fragmentsAllowed = true})) == *value);
        return std::string(*value);
    }
    const support::JSON* value = member(key);
    if (value == nullptr) return std::nullopt;
    return serializeSorted(*value);
}

std::optional<support::JSON> OwnerAnswer::value(std::string_view key) const {
    if (inPlace_) {
        const auto value = slice(key);
        if (!value) return std::nullopt;
        // A member may be a bare scalar such as 5 or true, which is why fragments are allowed.
        auto parsed = support::parseJSON(*value, {.fragmentsAllowed = true});
        assert(parsed);
        if (!parsed) return std::nullopt;
        return std::move(*parsed);
    }
    const support::JSON* value = member(key);
    if (value == nullptr) return std::nullopt;
    return *value;
}

std::string OwnerAnswer::writtenWhole() const {
    if (inPlace_) {
        assert(serializeSorted(*support::parseJSON(text_)) == text_);
        return text_;
    }
    return serializeSorted(tree_);
}

}  // namespace companion_control_detail

namespace {

using companion_control_detail::OwnerAnswer;
using companion_control_detail::serializeSorted;
using companion_control_detail::unsignedAnswer;

template <class T>
using Result = CompanionControlResult<T>;

std::unexpected<CompanionControlError> bridgeFailure(BridgeError error) {
    return std::unexpected(CompanionControlError{std::move(error)});
}
std::unexpected<CompanionControlError> invalidAnswer() { return bridgeFailure({BridgeError::invalidResponse{}}); }

// An owner answer that must be a JSON object.
Result<support::JSON> objectAnswer(Result<std::string> answer) {
    // A failed exchange keeps its own error, so a caller can tell a refused or closed call from an
    // answer that could not be read.
    if (!answer) return std::unexpected(std::move(answer.error()));
    auto parsed = support::parseJSON(*answer);
    if (!parsed) return std::unexpected(CompanionControlError{std::move(parsed.error())});
    if (!parsed->is_object()) return invalidAnswer();
    return std::move(*parsed);
}

support::JSON operationDocument(const char* operation) {
    support::JSON document = support::JSON::object();
    document["operation"] = operation;
    return document;
}

}  // namespace

CompanionControlV2Authority::CompanionControlV2Authority(Opened, std::uint64_t handle, CoreFunctions functions)
    : functions_(functions), handle_(handle) {}

// Closing twice does no harm, since close() leaves zero behind, so an owner may call close()
// before the last reference goes away.
CompanionControlV2Authority::~CompanionControlV2Authority() { close(); }

auto CompanionControlV2Authority::open(const std::string& ownerEpoch, const std::string& companionVersion,
                                       const std::vector<std::string>& capabilities, CoreFunctions functions)
    -> Result<std::shared_ptr<CompanionControlV2Authority>> {
    support::JSON offer = support::JSON::object();
    offer["ownerEpoch"] = ownerEpoch;
    offer["companionVersion"] = companionVersion;
    offer["capabilities"] = capabilities;
    const std::string text = serializeSorted(offer);
    std::uint64_t handle = 0;
    const std::uint32_t status = functions.companion_control_open(bytesOf(text), text.size(), &handle);
    // Zero is this class's mark for a closed session, so a zero handle cannot be kept even with a
    // good status. That case is reported as liveControlStatus with status 0.
    if (status != 0 || handle == 0) {
        // A nonzero handle next to a failure is never one to keep.
        return bridgeFailure({BridgeError::liveControlStatus{status}});
    }
    // The object has to be owned by a shared_ptr, because openConnection calls shared_from_this.
    return std::make_shared<CompanionControlV2Authority>(Opened{}, handle, functions);
}

void CompanionControlV2Authority::close() noexcept {
    std::uint64_t handle = 0;
    {
        std::lock_guard guard(lock_);
        // Only one caller can take the nonzero value, so concurrent closes release the handle
        // once. A request holds the same lock until its answer is copied, so the handle cannot be
        // closed underneath it.
        handle = std::exchange(handle_, 0);
    }
    // Made after the lock is released. Requests that arrive meanwhile already see zero and get the
    // closed error.
    if (handle != 0) functions_.companion_control_close(handle);
}

// Called with the lock held. The buffer is released exactly once, whatever
// the outcome.
Result<std::string> CompanionControlV2Authority::takeResponse(std::uint32_t status, CoreResponse& response) const {
    std::optional<std::string> copy;
    // A good status with a null, empty or oversized buffer leaves copy unset and ends as an
    // invalid response. A length of exactly the maximum is accepted.
    if (status == 0 && response.ptr != nullptr && response.len >= 1 &&
        response.len <= companionControlMaximumAnswerBytes) {
        copy.emplace(reinterpret_cast<const char*>(response.ptr), static_cast<std::size_t>(response.len));
    }
    // Stands after the copy, which reads the buffer, and before the returns below, so neither
    // error path can skip it.
    functions_.companion_control_response_free(&response);
    if (status != 0) return bridgeFailure({BridgeError::liveControlStatus{status}});
    if (!copy) return invalidAnswer();
    return std::move(*copy);
}

auto CompanionControlV2Authority::exchange(std::string_view document) -> Result<std::string> {
    // Only the call into the core needs the lock; the answer is this
    // caller's own copy, read after the lock is released.
    std::lock_guard guard(lock_);
    // Tested under the same lock as the call that uses the handle; otherwise close() could release
    // it between the two.
    if (handle_ == 0) return bridgeFailure({BridgeError::closed{}});
    // Starts zeroed, so a call that fills nothing in leaves a null pointer, which takeResponse
    // tests for.
    CoreResponse response{};
    const std::uint32_t status =
        functions_.companion_control_request(handle_, bytesOf(document), document.size(), &response);
    return takeResponse(status, response);
}

// Suits callers that need a few members or a member's exact text, since a canonical answer is
// never built into a tree. request() below is the counterpart that returns the whole tree.
auto CompanionControlV2Authority::answerTo(const support::JSON& document) -> Result<OwnerAnswer> {
    auto answer = exchange(serializeSorted(document));
    if (!answer) return std::unexpected(std::move(answer.error()));
    return OwnerAnswer::read(std::move(*answer));
}

auto CompanionControlV2Authority::request(const support::JSON& document) -> Result<support::JSON> {
    return objectAnswer(exchange(serializeSorted(document)));
}

// Hands bytes for one connection to the core and returns the messages from its answer, in list
// order, each as compact JSON text with sorted keys. An empty list gives an empty vector. One
// entry that is not an object rejects the whole answer, even when earlier entries were good.
auto CompanionControlV2Authority::push(std::string_view bytes, std::uint64_t connectionIdentifier)
    -> Result<std::vector<std::string>> {
    // Declared outside the block so that the lock is gone before the answer is parsed, and other
    // callers are not held up by that work.
    Result<std::string> answer;
    {
        std::lock_guard guard(lock_);
        if (handle_ == 0) return bridgeFailure({BridgeError::closed{}});
        CoreResponse response{};
        const std::uint32_t status =
            functions_.companion_control_push(handle_, connectionIdentifier, bytesOf(bytes), bytes.size(), &response);
        answer = takeResponse(status, response);
    }
    if (!answer) return std::unexpected(std::move(answer.error()));
    // The owner writes the list compact with sorted keys: each message is
    // then taken as it stands in the list, already written as it is passed on.
    const std::string_view list(*answer);
    // An answer that is not an array, or not canonical, goes to the parsing route below, which
    // also produces the errors.
    if (list.starts_with('[') && norvalis::support::is_compact_canonical(list)) {
        std::vector<std::string> out;
        norvalis::support::JsonReader reader(list);
        bool more = static_cast<bool>(reader.begin_array());
        while (more) {
            auto next = reader.next_element();
            if (!next || !*next) break;
            // The reader's position before and after skipping a value marks out the message. For
            // [{"a":1},{"b":2}] the first runs from 1 up to 8, which is {"a":1}.
            const std::size_t start = reader.position();
            if (list[start] != '{') return invalidAnswer();
            more = static_cast<bool>(reader.skip_value());
            out.emplace_back(list.substr(start, reader.position() - start));
            assert(out.back() == serializeSorted(*support::parseJSON(out.back())));
        }
        return out;
    }
    auto parsed = support::parseJSON(*answer);
    if (!parsed) return std::unexpected(CompanionControlError{std::move(parsed.error())});
    support::JSON messages = std::move(*parsed);
    if (!messages.is_array()) return invalidAnswer();
    std::vector<std::string> out;
    out.reserve(messages.size());
    for (const auto& message : messages) {
        if (!message.is_object()) return invalidAnswer();
        // Written again in sorted form so that both routes hand out the same text for the same
        // message.
        out.push_back(serializeSorted(message));
    }
    return out;
}

// The one call here whose answer goes back to the caller without being read as JSON; only the
// status and size tests of takeResponse apply. It needs its own lock and closed test because it
// does not go through exchange().
auto CompanionControlV2Authority::encode(std::string_view message) -> Result<std::string> {
    std::lock_guard guard(lock_);
    if (handle_ == 0) return bridgeFailure({BridgeError::closed{}});
    CoreResponse response{};
    const std::uint32_t status =
        functions_.companion_control_encode(handle_, bytesOf(message), message.size(), &response);
    return takeResponse(status, response);
}

auto CompanionControlV2Authority::openConnection() -> Result<std::shared_ptr<CompanionControlV2Connection>> {
    auto answer = request(operationDocument("open_connection"));
    if (!answer) return std::unexpected(std::move(answer.error()));
    const auto identifier = unsignedAnswer(member(*answer, "connectionId"));
    // An absent, non-numeric or zero identifier is treated as a malformed answer, so a connection
    // never starts out with identifier 0.
    if (!identifier || *identifier == 0) return invalidAnswer();
    return std::shared_ptr<CompanionControlV2Connection>(
        new CompanionControlV2Connection(shared_from_this(), *identifier));
}

auto CompanionControlV2Authority::clientContext() -> Result<ClientContextObservation> {
    auto answer = request(operationDocument("client_context"));
    if (!answer) return std::unexpected(std::move(answer.error()));
    // When a member is missing or has the wrong type, the decoder's own error is passed on, which
    // says more than a plain invalid response.
    auto observation = support::decodeValue<ClientContextObservation>(*answer);
    if (!observation) return std::unexpected(CompanionControlError{std::move(observation.error())});
    return std::move(*observation);
}

// An empty list of peers is still sent, as an empty array.
auto CompanionControlV2Authority::retireClientContexts(const std::vector<ClientContextPeer>& deadPeers)
    -> Result<void> {
    support::JSON peers = support::JSON::array();
    for (const auto& peer : deadPeers) {
        support::JSON entry = support::JSON::object();
        entry["peerProcessId"] = peer.peerProcessId;
        entry["observationRevision"] = peer.observationRevision;
        peers.push_back(std::move(entry));
    }
    support::JSON document = operationDocument("retire_client_contexts");
    document["dead_peers"] = std::move(peers);
    auto answer = request(document);
    // Noted before the answer is tested, so it also happens on failure. An error does not prove
    // that nothing changed: the core may have carried out the request and its answer may still
    // have been unreadable.
    noteClientContextChange();
    if (!answer) return std::unexpected(std::move(answer.error()));
    return {};
}

auto CompanionControlV2Authority::healthCheckSupport(std::uint32_t processIdentifier)
    -> Result<companion_contract::CompanionHealthSupport> {
    support::JSON document = operationDocument("health_check_support");
    document["pid"] = processIdentifier;
    auto answer = request(document);
    if (!answer) return std::unexpected(std::move(answer.error()));
    auto support = support::decodeValue<companion_contract::CompanionHealthSupport>(*answer);
    if (!support) return std::unexpected(CompanionControlError{std::move(support.error())});
    return std::move(*support);
}

// Has three outcomes: ignore, repair with an id and a deadline, or an error. Text that is not
// UTF-8 is answered with ignore without reaching the core, even on a closed session.
auto CompanionControlV2Authority::healthCheck(std::string_view healthRequest, std::uint64_t nowMillis)
    -> Result<HealthDecision> {
    // A file that is not text cannot be a request the owner would answer.
    if (!norvalis::support::is_valid_utf8(healthRequest)) return HealthDecision{HealthDecision::ignore{}};
    support::JSON document = operationDocument("health_check");
    // Embedded as a JSON string, so the core receives the request's own text rather than a parsed
    // object. The UTF-8 test above keeps the serializer's replace handler from altering it.
    document["request_json"] = std::string(healthRequest);
    document["now_millis"] = nowMillis;
    auto answer = request(document);
    if (!answer) return std::unexpected(std::move(answer.error()));
    const support::JSON* decision = member(*answer, "decision");
    if (decision == nullptr || !decision->is_string()) return invalidAnswer();
    const auto& word = decision->get_ref<const std::string&>();
    if (word == "ignore") return HealthDecision{HealthDecision::ignore{}};
    // An unknown word is an error and is not taken as ignore.
    if (word != "repair") return invalidAnswer();
    const support::JSON* requestID = member(*answer, "requestId");
    const auto deadline = unsignedAnswer(member(*answer, "deadlineUnixMillis"));
    // A repair needs both its id and its deadline; with either one missing or of the wrong type
    // the decision is refused.
    if (requestID == nullptr || !requestID->is_string() || !deadline) return invalidAnswer();
    return HealthDecision{HealthDecision::repair{requestID->get<std::string>(), *deadline}};
}

auto CompanionControlV2Authority::commitHealthCheck(const std::string& requestID, const std::string& endpoint,
                                                    std::uint64_t nowMillis)
    -> Result<std::optional<companion_contract::CompanionHealthResponse>> {
    support::JSON document = operationDocument("health_check_commit");
    document["request_id"] = requestID;
    document["endpoint"] = endpoint;
    document["now_millis"] = nowMillis;
    auto answer = request(document);
    if (!answer) return std::unexpected(std::move(answer.error()));
    const support::JSON* response = member(*answer, "response");
    // No response is a success here, not an error. The caller therefore has two things to test:
    // the result, and then the optional inside it.
    if (response == nullptr || response->is_null()) return std::optional<companion_contract::CompanionHealthResponse>{};
    // The path starts at the response member, so a decoding error gives its place relative to the
    // whole answer.
    auto decoded = support::decodeValue<companion_contract::CompanionHealthResponse>(
        *response, {support::CodingKey::key("response")});
    if (!decoded) return std::unexpected(CompanionControlError{std::move(decoded.error())});
    return std::optional<companion_contract::CompanionHealthResponse>(std::move(*decoded));
}

auto CompanionControlV2Authority::abortHealthCheck(const std::string& requestID) -> Result<void> {
    support::JSON document = operationDocument("health_check_abort");
    document["request_id"] = requestID;
    auto answer = request(document);
    if (!answer) return std::unexpected(std::move(answer.error()));
    return {};
}

auto CompanionControlV2Authority::bootstrapRecoveryBudget(const std::string& action,
                                                          const std::string& executableSHA256,
                                                          const std::optional<support::JSON>& previous)
    -> Result<support::JSON> {
    support::JSON document = operationDocument("bootstrap_recovery_budget");
    document["action"] = action;
    document["executable_sha256"] = executableSHA256;
    // The member is sent in every case, as null when there is no previous value.
    document["previous"] = previous ? *previous : support::JSON(nullptr);
    return request(document);
}

namespace {

// {"operation":"project_state","state":...}: the keys stand in that order,
// so the text is what a sorted dump of the document writes, made without
// copying the facts into a document first.
std::string projectionDocument(const support::JSON& state) {
    std::string text = R"({"operation":"project_state","state":)";
    text += serializeSorted(state);
    text += '}';
    // With NDEBUG defined the whole lambda disappears, along with the second document it builds,
    // so nothing the function depends on may be done inside it.
    assert([&] {
        support::JSON document = operationDocument("project_state");
        document["state"] = state;
        return serializeSorted(document) == text;
    }());
    return text;
}

}  // namespace

// Asks the core every time; it neither uses nor updates the projection remembered by
// projectStateText.
auto CompanionControlV2Authority::projectState(const support::JSON& state) -> Result<support::JSON> {
    return objectAnswer(exchange(projectionDocument(state)));
}

// Remembers one projection, keyed by the full request text. The same state twice in a row reaches
// the core once, while states A, B, A reach it three times. This holds only as long as the answer
// depends on nothing but the document. A hit does not look at the handle, so it also succeeds
// after close().
auto CompanionControlV2Authority::projectStateText(const support::JSON& state) -> Result<std::string> {
    std::string document = projectionDocument(state);
    {
        // Released before the exchange, so this lock is never held together with lock_. Two
        // callers with the same new state may both ask the core, and the later one to finish
        // leaves its entry.
        std::lock_guard guard(projectionLock_);
        if (lastProjection_ && lastProjection_->document == document) return lastProjection_->text;
    }
    auto answer = exchange(document);
    if (!answer) return std::unexpected(std::move(answer.error()));
    // The owner writes its state compactly with sorted keys: taken as it
    // stands. Any other answer is read and written that way.
    std::string text;
    if (answer->starts_with('{') && norvalis::support::is_compact_canonical(*answer)) {
        assert(serializeSorted(*support::parseJSON(*answer)) == *answer);
        text = std::move(*answer);
    } else {
        auto parsed = support::parseJSON(*answer);
        if (!parsed) return std::unexpected(CompanionControlError{std::move(parsed.error())});
        if (!parsed->is_object()) return invalidAnswer();
        // Rewriting keeps the promise that the returned text is compact and sorted, whichever way
        // the core spelled it.
        text = serializeSorted(*parsed);
    }
    std::lock_guard guard(projectionLock_);
    // Reached only with a good answer, so failures are not remembered and the next call asks
    // again. The text is copied because it is also returned.
    lastProjection_ = Projection{std::move(document), text};
    return text;
}

auto CompanionControlV2Authority::complete(std::uint64_t claimID, const support::JSON& result, std::uint64_t nowMillis,
                                           const std::optional<CompanionEligibilityCache>& eligibilityCache)
    -> Result<Completion> {
    return completeWritten(claimID, serializeSorted(result), nowMillis, eligibilityCache);
}

namespace {

// Room for the members of a completion document besides its result: the
// claim, the clock, the operation and an eligibility cache without configs.
constexpr std::size_t kCompletionMembersBytes = 384;

}  // namespace

// The result is pasted in without escaping or parsing, so it has to be valid compact JSON with
// sorted keys already; only the assertion checks that. With claim 7, time 1000, result {} and no
// cache the document is {"claim_id":7,"now_millis":1000,"operation":"complete","result":{}}.
auto CompanionControlV2Authority::completeWritten(std::uint64_t claimID, std::string_view resultText,
                                                  std::uint64_t nowMillis,
                                                  const std::optional<CompanionEligibilityCache>& eligibilityCache)
    -> Result<Completion> {
    // The members in ascending key order, as a sorted dump of the document
    // writes them; the result goes in as the text it was given, into a
    // buffer sized for it and the members around it.
    std::string document;
    // An estimate that saves regrowing the buffer; a longer document still fits, at the cost of
    // another allocation.
    document.reserve(resultText.size() + kCompletionMembersBytes);
    document += R"({"claim_id":)";
    document += std::to_string(claimID);
    // Without a cache the member is left out altogether, not written as null.
    if (eligibilityCache) {
        document += R"(,"eligibility_cache":)";
        // Returns before the exchange, so configs that do not parse leave the claim unreported to
        // the core.
        if (auto appended = appendEligibility(document, *eligibilityCache); !appended) {
            return std::unexpected(std::move(appended.error()));
        }
    }
    document += R"(,"now_millis":)";
    document += std::to_string(nowMillis);
    document += R"(,"operation":"complete","result":)";
    document += resultText;
    document += '}';
    assert([&] {
        support::JSON written = operationDocument("complete");
        if (eligibilityCache) written["eligibility_cache"] = *eligibilityCache->jsonObject();
        written["claim_id"] = claimID;
        written["result"] = *support::parseJSON(resultText);
        written["now_millis"] = nowMillis;
        return serializeSorted(written) == document;
    }());
    auto text = exchange(document);
    if (!text) return std::unexpected(std::move(text.error()));
    auto answer = OwnerAnswer::read(std::move(*text));
    if (!answer) return std::unexpected(std::move(answer.error()));
    // Taken as text so that the response can be passed on without being parsed and written again.
    auto response = answer->written("response");
    const auto updateStaged = answer->boolean("updateStaged");
    // Both members are required: an answer without a boolean updateStaged is refused and not read
    // as false.
    if (!response || !updateStaged) return invalidAnswer();
    return Completion{std::move(*response), *updateStaged};
}

// Appends the cache as JSON text, reusing the last text while the cache compares equal, which
// spares parsing its configs again. If the configs do not parse, nothing is appended.
auto CompanionControlV2Authority::appendEligibility(std::string& document, const CompanionEligibilityCache& cache)
    -> Result<void> {
    {
        std::lock_guard guard(eligibilityLock_);
        if (lastEligibility_ && lastEligibility_->cache == cache) {
            assert(serializeSorted(*cache.jsonObject()) == lastEligibility_->text);
            // Copied while the lock is held, since another thread may replace the remembered entry
            // as soon as it is released.
            document += lastEligibility_->text;
            return {};
        }
    }
    auto object = cache.jsonObject();
    if (!object) return std::unexpected(CompanionControlError{std::move(object.error())});
    std::string text = serializeSorted(*object);
    // Has to come before the move below, which leaves text without its content.
    document += text;
    // Taken again only for the store, so writing the object does not block others. Threads racing
    // here each append their own text, and the last to store wins.
    std::lock_guard guard(eligibilityLock_);
    lastEligibility_ = WrittenEligibility{cache, std::move(text)};
    return {};
}

// Reports a failure by its kind instead of a result. Only the written response comes back;
// updateStaged is not looked at here.
auto CompanionControlV2Authority::completeError(std::uint64_t claimID, const std::string& kind, std::uint64_t nowMillis)
    -> Result<std::string> {
    support::JSON document = operationDocument("complete_error");
    document["claim_id"] = claimID;
    document["kind"] = kind;
    document["now_millis"] = nowMillis;
    auto answer = answerTo(document);
    if (!answer) return std::unexpected(std::move(answer.error()));
    auto response = answer->written("response");
    if (!response) return invalidAnswer();
    return std::move(*response);
}

namespace {

// A missing or non-string disposition counts as a different word, so callers see false and not an
// error.
bool dispositionIs(const support::JSON& answer, std::string_view word) {
    const support::JSON* disposition = member(answer, "disposition");
    return disposition != nullptr && disposition->is_string() && disposition->get_ref<const std::string&>() == word;
}

}  // namespace

// False means that the core answered with something other than delivered, while an error means the
// call itself failed. The two have to be tested separately.
auto CompanionControlV2Authority::markUpdate(std::uint64_t claimID, bool written) -> Result<bool> {
    support::JSON document = operationDocument("mark_update");
    document["claim_id"] = claimID;
    document["written"] = written;
    auto answer = request(document);
    if (!answer) return std::unexpected(std::move(answer.error()));
    return dispositionIs(*answer, "delivered");
}

// True comes solely from the word committed in the answer; the commit flag only travels in the
// request.
auto CompanionControlV2Authority::finalizeUpdate(std::uint64_t claimID, bool commit) -> Result<bool> {
    support::JSON document = operationDocument("finalize_update");
    document["claim_id"] = claimID;
    document["commit"] = commit;
    auto answer = request(document);
    if (!answer) return std::unexpected(std::move(answer.error()));
    return dispositionIs(*answer, "committed");
}

// Shared by operations that need nothing but a claim. The answer still has to be a JSON object,
// but its members are not read, so success says only that the core accepted the request.
auto CompanionControlV2Authority::claimOperation(const char* operation, std::uint64_t claimID) -> Result<void> {
    support::JSON document = operationDocument(operation);
    document["claim_id"] = claimID;
    auto answer = request(document);
    if (!answer) return std::unexpected(std::move(answer.error()));
    return {};
}

auto CompanionControlV2Authority::cancelUpdate(std::uint64_t claimID) -> Result<void> {
    return claimOperation("cancel_update", claimID);
}

auto CompanionControlV2Authority::abort(std::uint64_t claimID) -> Result<void> {
    return claimOperation("abort", claimID);
}

}  // namespace norvalis::app::core_bridge::velmora_norvalis_core_bridge
