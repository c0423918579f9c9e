#include "norvalis/domain/companion_control_owner.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "companion_fixtures.hpp"
#include "norvalis/domain/control_frame.hpp"

namespace owner_ns = norvalis::domain::companion_control_v2_owner;
namespace op = owner_ns::operation;
using nlohmann::json;
using owner_ns::CompanionControlOwner;
using owner_ns::OwnerErrorKind;
using namespace fixtures;

namespace {

constexpr std::uint32_t kPeer = 4242;

const char* kind_name(OwnerErrorKind kind) {
    switch (kind) {
        case OwnerErrorKind::InvalidInput: return "InvalidInput";
        case OwnerErrorKind::FrameError: return "FrameError";
        case OwnerErrorKind::ConnectionUnavailable: return "ConnectionUnavailable";
        case OwnerErrorKind::ClaimUnavailable: return "ClaimUnavailable";
        case OwnerErrorKind::InvalidArgument: return "InvalidArgument";
        case OwnerErrorKind::ClaimConflict: return "ClaimConflict";
    }
    return "?";
}

json offer_document(const std::vector<std::string>& capabilities) {
    return {{"ownerEpoch", kEpoch}, {"companionVersion", "1.0.0"}, {"capabilities", capabilities}};
}

std::vector<std::string> all_names() {
    std::vector<std::string> out;
    for (auto c : all_capabilities()) out.emplace_back(session::word(c));
    return out;
}

session::CompanionNativeStateFacts facts(json document = idle_facts()) {
    auto read = session::read_document<session::CompanionNativeStateFacts>(document);
    EXPECT_TRUE(read) << (read ? "" : read.error().message);
    return read ? *read : session::CompanionNativeStateFacts{};
}

// An owner driven the way the application's transport drives it.
struct Harness {
    CompanionControlOwner owner;

    explicit Harness(const std::vector<std::string>& capabilities = all_names())
        : owner(*CompanionControlOwner::open(compact(offer_document(capabilities)))) {}

    std::expected<json, owner_ns::OwnerError> apply(const owner_ns::CompanionOwnerOperation& operation) {
        return owner.apply_operation(operation);
    }

    json ok(const owner_ns::CompanionOwnerOperation& operation) {
        auto out = apply(operation);
        EXPECT_TRUE(out) << kind_name(out.error().kind);
        return out ? *out : json();
    }

    // The failure's kind name, or "ok".
    std::string outcome(const owner_ns::CompanionOwnerOperation& operation) {
        auto out = apply(operation);
        return out ? std::string("ok") : kind_name(out.error().kind);
    }

    // A negotiated connection of `peer` whose client reports `version`.
    std::uint64_t connect(std::uint32_t peer = kPeer, std::string version = "1.2.3",
                          std::vector<std::string> requested = all_names(), std::string client = kClient) {
        const auto id = ok(op::OpenConnection{})["connectionId"].get<std::uint64_t>();
        json params = initialize_params(requested);
        params["client"]["version"] = version;
        params["client"]["id"] = client;
        json answer = ok(op::Initialize{id, peer, request("companion.initialize", params), facts(), kNow});
        EXPECT_EQ(answer["negotiated"], true) << compact(answer);
        ok(op::FinishInitialize{id, true});
        return id;
    }

    json begin(std::uint64_t connection, const json& message,
               std::optional<session::CompanionNativeStateFacts> state = {},
               std::optional<std::string> account = hex64(), std::uint64_t now = kNow, std::uint32_t peer = kPeer) {
        return ok(op::Begin{std::move(state), connection, peer, message, std::move(account), now, std::nullopt});
    }

    std::uint64_t admitted(std::uint64_t connection, const json& message,
                           std::optional<session::CompanionNativeStateFacts> state = {}) {
        json out = begin(connection, message, std::move(state));
        EXPECT_EQ(out["disposition"], "admitted") << compact(out);
        return out.value("claimId", std::uint64_t{0});
    }

    json context(std::optional<std::uint64_t> connection = {}, std::optional<std::uint32_t> peer = {}) {
        return ok(op::ClientContext{connection, peer});
    }
};

std::vector<std::uint8_t> framed(const json& message) {
    return *norvalis::domain::recording_control_stream_framing::encode_frame(message);
}

std::string error_kind(const json& answer) { return answer.value("/error/data/kind"_json_pointer, std::string()); }

json quit_request(std::uint64_t sequence = 1, const char* id = "req-quit-0001") {
    return request("lifecycle.quitForUpdate", {{"expectedOwnerEpoch", kEpoch}}, sequence, kNow, id);
}

TEST(CompanionControlOwner, HandshakeOverTheOwner) {
    Harness h({"recording.control.v2", "client.context.v1"});
    EXPECT_EQ(compact(h.ok(op::OpenConnection{})), R"({"connectionId":1})");

    json initialize = request("companion.initialize", initialize_params({"recording.control.v2", "client.context.v1"}));
    const auto pushed = h.owner.push_bytes(1, framed(initialize));
    ASSERT_TRUE(pushed);
    ASSERT_EQ(pushed->size(), 1u);

    json answer = h.ok(op::Initialize{1, kPeer, (*pushed)[0], facts(), kNow});
    EXPECT_EQ(compact(answer["response"]),
              std::string(R"({"id":"req-00000001","jsonrpc":"2.0","result":{"capabilities":["recording.control.v2",)"
                          R"("client.context.v1"],"companionVersion":"1.0.0","ownerEpoch":"epoch-0001",)"
                          R"("protocolVersion":2,"state":)") +
                  kIdleState + "}}");
    EXPECT_EQ(answer["negotiated"], true);

    EXPECT_EQ(compact(h.ok(op::FinishInitialize{1, true})), R"({"clientContextAccepted":true,"negotiated":true})");
    EXPECT_EQ(compact(h.context(1, kPeer)),
              R"({"contextCapacityExceeded":false,"observedPeers":[{"observationRevision":1,"peerProcessId":4242}],)"
              R"("observedPluginVersions":["1.2.3"],"observedVexilAppVersions":[],"retainedClientCount":1,)"
              R"("vexilAppVersion":null})");
    EXPECT_EQ(
        compact(h.ok(op::ConnectionStatus{1})),
        R"({"capabilities":["recording.control.v2","client.context.v1"],"negotiated":true,"pendingInput":false})");
}

TEST(CompanionControlOwner, ReplayOfOneRequest) {
    Harness h;
    const auto connection = h.connect();
    json get_state = request("companion.getState");

    json admitted = h.begin(connection, get_state, {}, hex64(), kNow + 1000);
    EXPECT_EQ(compact(admitted), R"({"allowsPartialAudioSources":true,"claimId":1,"disposition":"admitted",)"
                                 R"("method":"companion.getState","params":{},"requestId":"req-00000001"})");
    EXPECT_EQ(compact(h.begin(connection, get_state, {}, hex64(), kNow + 2000)), R"({"disposition":"inFlight"})");

    json completed = h.ok(op::Complete{std::nullopt, 1, parse(kIdleState), kNow + 3000});
    EXPECT_EQ(completed["updateStaged"], false);
    json cached = h.begin(connection, get_state, {}, hex64(), kNow + 4000);
    EXPECT_EQ(cached["disposition"], "cached");
    EXPECT_EQ(cached["response"], completed["response"]);
    EXPECT_EQ(cached["clientContextChanged"], false);

    json late = h.begin(connection, get_state, {}, hex64(), kNow + 5001);
    EXPECT_EQ(late["disposition"], "error");
    EXPECT_EQ(error_kind(late["response"]), "invalid-arguments");

    json reused_sequence = request("companion.getState", json::object(), 1, kNow + 6000, "req-00000002");
    EXPECT_EQ(compact(h.begin(connection, reused_sequence, {}, hex64(), kNow + 6000)), R"({"disposition":"rejected"})");
}

// What a scenario observed, in a few words, each taken in its own statement.
struct Say {
    std::string text;
    Say& operator<<(const std::string& word) {
        if (!text.empty()) text += ' ';
        text += word;
        return *this;
    }
};

// A scenario returns what it observed.
struct Row {
    const char* name;
    std::function<std::string()> run;
    std::string expected;
};

TEST(CompanionControlOwner, EdgeCases) {
    const std::vector<Row> rows = {
        {"the 17th connection, then a new id after a close",
         [] {
             Harness h;
             for (int i = 0; i < 16; ++i) h.ok(op::OpenConnection{});
             Say say;
             say << h.outcome(op::OpenConnection{});
             h.ok(op::CloseConnection{3});
             say << compact(h.ok(op::OpenConnection{}));
             return say.text;
         },
         R"(ConnectionUnavailable {"connectionId":17})"},
        {"clean closes",
         [] {
             Harness h;
             const auto bytes = framed(request("companion.getState"));
             h.ok(op::OpenConnection{});
             h.ok(op::OpenConnection{});
             h.ok(op::OpenConnection{});
             (void)h.owner.push_bytes(1, std::span(bytes).first(bytes.size() / 2));
             const std::vector<std::uint8_t> zero_length{0, 0, 0, 0};
             const auto poisoned = h.owner.push_bytes(2, zero_length);
             Say say;
             say << kind_name(poisoned.error().kind);
             say << compact(h.ok(op::ConnectionStatus{1})["pendingInput"]);
             say << compact(h.ok(op::CloseConnection{1})) + compact(h.ok(op::CloseConnection{2}));
             say << compact(h.ok(op::CloseConnection{3}));
             return say.text;
         },
         R"(FrameError true {"clean":false}{"clean":false} {"clean":true})"},
        {"pushes of no bytes or to an unknown connection",
         [] {
             Harness h;
             h.ok(op::OpenConnection{});
             Say say;
             say << kind_name(h.owner.push_bytes(1, {}).error().kind);
             say << kind_name(h.owner.push_bytes(9, std::vector<std::uint8_t>{1}).error().kind);
             return say.text;
         },
         "InvalidArgument ConnectionUnavailable"},
        {"begin from process 0 and from a second process",
         [] {
             Harness h;
             const auto c = h.connect();
             json get_state = request("companion.getState");
             Say say;
             say << h.outcome(op::Begin{{}, c, 0, get_state, hex64(), kNow, std::nullopt});
             say << h.outcome(op::Begin{{}, c, kPeer + 1, get_state, hex64(), kNow, std::nullopt});
             return say.text;
         },
         "InvalidArgument ConnectionUnavailable"},
        {"client.setContext with 64 other contexts",
         [] {
             Harness h;
             for (std::uint32_t peer = 1; peer <= 64; ++peer) h.ok(op::CloseConnection{h.connect(peer)});
             // A client version that is no semantic version records no context at initialize.
             const auto c = h.connect(kPeer, "dev-build");
             json answer = h.begin(c, request("client.setContext", {{"vexilAppVersion", "27.1.0"}}));
             json observed = h.context();
             return answer["disposition"].get<std::string>() + " " + error_kind(answer["response"]) + " " +
                    compact(observed["contextCapacityExceeded"]) + " " + compact(observed["retainedClientCount"]);
         },
         "cached operation-cancelled true 64"},
        {"client.setContext records the Vexil version",
         [] {
             Harness h;
             const auto c = h.connect();
             json answer = h.begin(c, request("client.setContext", {{"vexilAppVersion", "27.1.0"}}));
             json observed = h.context(c, kPeer);
             return compact(answer["clientContextChanged"]) + " " + compact(answer["response"]["result"]) + " " +
                    compact(observed["vexilAppVersion"]) + " " + compact(observed["observedPeers"]);
         },
         R"(true {"accepted":true} "27.1.0" [{"observationRevision":2,"peerProcessId":4242}])"},
        {"recording.start without facts, offer with and without audio sources",
         [] {
             Harness with_sources;
             Harness without_sources({"recording.control.v2"});
             json start = request("recording.start");
             json refused = with_sources.begin(with_sources.connect(), start);
             json admitted =
                 without_sources.begin(without_sources.connect(kPeer, "1.2.3", {"recording.control.v2"}), start);
             return error_kind(refused["response"]) + " " + admitted["disposition"].get<std::string>() + " " +
                    compact(admitted["allowsPartialAudioSources"]);
         },
         "recording-unavailable admitted false"},
        {"recording.start for a client without partial sources while one source is missing",
         [] {
             Harness h;
             const auto c = h.connect(kPeer, "1.2.3", {"recording.control.v2"});
             json missing = idle_facts();
             missing["audioSources"] = {{"microphone", "ready"}, {"systemAudio", "device-absent"}};
             json refused = h.begin(c, request("recording.start"), facts(missing));
             // The reservation was given back: the same request is admitted once the source is back.
             missing["audioSources"]["systemAudio"] = "ready";
             json admitted = h.begin(c, request("recording.start"), facts(missing));
             return error_kind(refused["response"]) + " " + admitted["disposition"].get<std::string>();
         },
         "recording-unavailable admitted"},
        {"an account check at admission",
         [] {
             Harness h;
             const auto c = h.connect();
             json settings = request("settings.get", {{"accountScopeFingerprint", hex64()}});
             json uploads =
                 request("recording.getUploads", {{"accountScopeFingerprint", hex64('c')}}, 2, kNow, "req-00000002");
             json other = h.begin(c, settings, {}, hex64('b'));
             json none = h.begin(c, settings, {}, std::nullopt);
             const json v1 = h.begin(c, settings, {}, "v1:" + hex64());
             json unchecked = h.begin(c, uploads, {}, hex64());
             return error_kind(other["response"]) + " " + error_kind(none["response"]) + " " +
                    v1["disposition"].get<std::string>() + " " + unchecked["disposition"].get<std::string>();
         },
         "account-changed account-changed admitted admitted"},
        {"a settings result of another account keeps the claim",
         [] {
             Harness h;
             const auto c = h.connect();
             const auto claim = h.admitted(c, request("settings.get", {{"accountScopeFingerprint", hex64()}}));
             json settings = {{"accountScopeFingerprint", hex64('b')},
                              {"revision", 3},
                              {"status", "ready"},
                              {"canUpdate", true},
                              {"values", {{"soundEffectsEnabled", true}}},
                              {"availability", json::object()}};
             const std::string foreign = h.outcome(op::Complete{std::nullopt, claim, settings, kNow});
             settings["accountScopeFingerprint"] = hex64();
             const std::string own = h.outcome(op::Complete{std::nullopt, claim, settings, kNow});
             return foreign + " " + own;
         },
         "InvalidArgument ok"},
        {"getUploads with a history failure for a client without encryption errors",
         [] {
             Harness h;
             const auto c = h.connect(kPeer, "1.2.3", {"recording.control.v2", "recording.recovery.v1"});
             const auto claim = h.admitted(c, request("recording.getUploads", {{"accountScopeFingerprint", hex64()}}));
             json page = {{"accountScopeFingerprint", hex64()},
                          {"queue",
                           {{"items", json::array()},
                            {"totalCount", 0},
                            {"nextOffset", nullptr},
                            {"revision", hex64('b')},
                            {"hasFailedUploads", false},
                            {"hasUploadsNeedingSignIn", false},
                            {"historyFailure",
                             {{"stage", "local-recovery"},
                              {"category", "decryption-failed"},
                              {"attempt", 1},
                              {"retryable", false}}}}}};
             json out = h.ok(op::Complete{std::nullopt, claim, page, kNow});
             return error_kind(out["response"]) + " " + h.outcome(op::Abort{claim});
         },
         "recording-unavailable ClaimUnavailable"},
        {"a staged quitForUpdate ends only through the update operations",
         [] {
             Harness h;
             const auto c = h.connect();
             const auto claim = h.admitted(c, quit_request());
             Say say;
             say << compact(h.ok(op::Complete{std::nullopt, claim, accepted_quit(), kNow})["updateStaged"]);
             say << h.outcome(op::Abort{claim});
             say << h.outcome(op::Complete{std::nullopt, claim, accepted_quit(), kNow});
             say << h.outcome(op::CompleteError{claim, session::CompanionErrorKind::OperationCancelled, kNow});
             say << compact(h.ok(op::CancelUpdate{claim}));
             return say.text;
         },
         R"(true ClaimConflict ClaimUnavailable ClaimConflict {"disposition":"aborted"})"},
        {"quitForUpdate for bootstrap recovery needs a restartable state",
         [] {
             Harness h;
             const auto c = h.connect();
             json quit =
                 request("lifecycle.quitForUpdate", {{"expectedOwnerEpoch", kEpoch}, {"reason", "bootstrap-recovery"}});
             json refused = h.begin(c, quit, facts());
             json recovering = {{"revision", 1},
                                {"status", "idle"},
                                {"microphone", "granted"},
                                {"systemAudio", "granted"},
                                {"ownerReady", false},
                                {"updateFenced", false},
                                {"bootstrapRecovery", {{"status", "restartable"}}}};
             json admitted = h.begin(c, quit, facts(recovering));
             return error_kind(refused["response"]) + " " + admitted["disposition"].get<std::string>();
         },
         "invalid-arguments admitted"},
        {"retiring a process that keeps a pinned connection",
         [] {
             Harness h;
             h.connect();
             const auto revision = h.context()["observedPeers"][0]["observationRevision"].get<std::uint64_t>();
             return compact(h.ok(op::RetireClientContexts{{{kPeer, revision}}}));
         },
         R"({"retired":0})"},
        {"a process with two contexts stamped 3 and 5",
         [] {
             Harness h;
             h.ok(op::CloseConnection{h.connect(7)});
             h.ok(op::CloseConnection{h.connect(8)});
             const auto first = h.connect(kPeer);
             h.ok(op::CloseConnection{h.connect(9)});
             const auto second = h.connect(kPeer, "1.2.4", all_names(), "client-0002");
             h.ok(op::CloseConnection{first});
             h.ok(op::CloseConnection{second});
             Say say;
             say << compact(h.context()["observedPeers"][3]);
             say << compact(h.context()["observedPluginVersions"]);
             say << compact(h.ok(op::RetireClientContexts{{{kPeer, 3}}}));
             say << compact(h.ok(op::RetireClientContexts{{{kPeer, 5}, {kPeer, 5}}}));
             say << compact(h.context()["retainedClientCount"]);
             say << h.outcome(op::RetireClientContexts{{{kPeer, 0}}});
             return say.text;
         },
         R"({"observationRevision":5,"peerProcessId":4242} ["1.2.3","1.2.4"] {"retired":0} {"retired":1} 3 )"
         "InvalidArgument"},
        {"client_context argument pairs",
         [] {
             Harness h;
             const auto c = h.connect();
             Say say;
             say << h.outcome(op::ClientContext{std::nullopt, kPeer});
             say << h.outcome(op::ClientContext{c, 0});
             say << h.outcome(op::ClientContext{c, std::nullopt});
             say << h.outcome(op::ClientContext{c, 1});
             say << h.outcome(op::ClientContext{99, kPeer});
             return say.text;
         },
         "InvalidArgument InvalidArgument InvalidArgument ConnectionUnavailable ConnectionUnavailable"},
        {"an unwritten initialize answer leaves the connection unusable",
         [] {
             Harness h;
             h.ok(op::OpenConnection{});
             h.ok(op::Initialize{1, kPeer, request("companion.initialize", initialize_params(all_names())), facts(),
                                 kNow});
             Say say;
             say << compact(h.ok(op::FinishInitialize{1, false}));
             say << error_kind(h.begin(1, request("companion.getState"))["response"]);
             say << h.outcome(op::FinishInitialize{1, true});
             say << compact(h.context()["retainedClientCount"]);
             return say.text;
         },
         R"({"clientContextAccepted":false,"negotiated":false} unsupported-protocol InvalidInput 0)"},
        {"abort gives the reservation back once",
         [] {
             Harness h;
             const auto c = h.connect();
             const auto claim = h.admitted(c, request("companion.getState"));
             Say say;
             say << compact(h.ok(op::Abort{claim}));
             say << h.outcome(op::Abort{claim});
             say << h.begin(c, request("companion.getState"))["disposition"].get<std::string>();
             return say.text;
         },
         R"({"aborted":true} ClaimUnavailable admitted)"},
        {"claims outlive their connection",
         [] {
             Harness h;
             const auto c = h.connect();
             const auto claim = h.admitted(c, request("companion.getState"));
             h.ok(op::CloseConnection{c});
             return compact(h.ok(op::Complete{std::nullopt, claim, parse(kIdleState), kNow})["updateStaged"]);
         },
         "false"},
        {"a state result that does not read, then one that reads but is not consistent, then a good one",
         [] {
             Harness h;
             const auto c = h.connect();
             const auto claim = h.admitted(c, request("companion.getState"));
             json unreadable = parse(kIdleState);
             unreadable.erase("revision");
             json inconsistent = parse(kIdleState);
             inconsistent["recording"]["controls"]["stop"]["enabled"] = true;  // stop without a session
             Say say;
             say << h.outcome(op::Complete{std::nullopt, claim, unreadable, kNow});
             say << h.outcome(op::Complete{std::nullopt, claim, inconsistent, kNow});
             say << compact(h.ok(op::Complete{std::nullopt, claim, parse(kIdleState), kNow})["updateStaged"]);
             return say.text;
         },
         "InvalidArgument InvalidInput false"},
        {"classify",
         [] {
             Harness h;
             const auto c = h.connect();
             json bad_meta = request("recording.stop", {{"expectedSessionId", "session-0001"}});
             bad_meta["meta"]["ownerEpoch"] = "epoch-0002";
             Say say;
             say << compact(h.ok(op::Classify{c, request("recording.stop", {{"expectedSessionId", "session-0001"}}),
                                              kNow, std::nullopt}));
             say << compact(h.ok(op::Classify{c, bad_meta, kNow, std::nullopt})["kind"]);
             say << h.outcome(op::Classify{c, json{{"jsonrpc", "2.0"}, {"method", "x"}}, kNow, std::nullopt});
             return say.text;
         },
         R"({"kind":"stop","method":"recording.stop","requestId":"req-00000001"} "protocolError" InvalidInput)"},
        {"the health channel and the recovery budget go through the owner",
         [] {
             Harness h;
             Say say;
             say << h.outcome(op::HealthCheckSupport{0});
             say << compact(h.ok(op::HealthCheckSupport{7}));
             say << compact(h.ok(op::HealthCheck{"{}", kNow}));
             say << compact(h.ok(op::HealthCheckAbort{"none"}));
             const json reserved = h.ok(op::BootstrapRecovery{owner_ns::BootstrapRecoveryAction::Reserve, hex64(), {}});
             say << reserved["status"].get<std::string>();
             say << h.outcome(op::BootstrapRecovery{owner_ns::BootstrapRecoveryAction::Reserve, hex64(),
                                                    owner_ns::BootstrapRecoveryBudget{1, hex64(), true}});
             return say.text;
         },
         R"(InvalidArgument {"ownerEpoch":"epoch-0001","pid":7,"version":1} {"decision":"ignore"} {} restarting )"
         "InvalidArgument"},
        {"notifications follow the connection's negotiation",
         [] {
             Harness h;
             const auto full = h.connect();
             const auto plain = h.connect(kPeer + 1, "1.2.3", {"recording.control.v2"});
             h.ok(op::OpenConnection{});
             Say say;
             say << compact(h.ok(op::RecordingCompletedNotification{full, "session-0001"}));
             say << compact(h.ok(op::WorkspaceChangedNotification{full, session::CompanionWorkspaceResource::Notes,
                                                                  hex64()})["params"]);
             say << h.outcome(
                 op::WorkspaceChangedNotification{plain, session::CompanionWorkspaceResource::Notes, hex64()});
             say << h.ok(op::StateNotification{plain, facts()})["method"].get<std::string>();
             say << h.outcome(op::StateNotification{3, facts()});
             say << h.outcome(op::StateNotification{99, facts()});
             json broken = idle_facts();
             broken["revision"] = 9007199254740992ull;
             say << h.outcome(op::StateNotification{full, facts(broken)});
             say << h.outcome(op::ProjectState{facts(broken)});
             return say.text;
         },
         R"({"jsonrpc":"2.0","method":"recording.completed","params":{"outcome":"saved","sessionId":"session-0001"}} )"
         R"({"accountScopeFingerprint":")" +
             hex64() +
             R"(","resource":"notes"} InvalidInput companion.stateChanged InvalidInput ConnectionUnavailable )"
             "InvalidArgument InvalidArgument"},
    };
    for (const auto& row : rows) EXPECT_EQ(row.run(), row.expected) << row.name;
}

TEST(CompanionControlOwner, EligibilityIsDecidedForEachClientAndResetOnReplay) {
    Harness h;
    json cache = {{"platform", "macos"},
                  {"appVersion", "1.0.0"},
                  {"accountScopeFingerprint", hex64()},
                  {"clientPolicy",
                   {{"app", {{"minimum_version", ""}, {"warning_version", ""}}},
                    {"plugin", {{"minimum_version", "1.3.0"}, {"warning_version", ""}}},
                    {"vexil", {{"minimum_version", ""}, {"warning_version", ""}}},
                    {"service_capacity", "off"}}}};
    json signed_in = idle_facts();
    signed_in["accountScopeFingerprint"] = hex64();
    signed_in["norvalisEligibilityCache"] = cache;
    const auto eligibility_cache = norvalis::domain::companion_eligibility::read_eligibility_cache(compact(cache));
    ASSERT_TRUE(eligibility_cache);

    // The handshake's state is decided for the version the client gave, as given.
    h.ok(op::OpenConnection{});
    json params = initialize_params(all_names());
    params["client"]["version"] = "1.2.3-rc.1";
    json initialized = h.ok(op::Initialize{1, kPeer, request("companion.initialize", params), facts(signed_in), kNow});
    ASSERT_TRUE(initialized.contains("/response/result/state/norvalisEligibility"_json_pointer))
        << compact(initialized);
    json decided = initialized["response"]["result"]["state"]["norvalisEligibility"];
    EXPECT_EQ(decided["status"], "resolved");
    EXPECT_EQ(compact(decided["decision"]["client"]), R"({"pluginVersion":"1.2.3-rc.1"})");
    EXPECT_EQ(decided.value("/decision/reason"_json_pointer, json()), "plugin_update");
    h.ok(op::FinishInitialize{1, true});
    EXPECT_EQ(h.context()["observedPluginVersions"], json({"1.2.3-rc.1"}));

    json notified = h.ok(op::StateNotification{1, facts(signed_in)});
    EXPECT_EQ(notified["params"]["norvalisEligibility"], decided);

    // A completed state is decided from the cache handed in with the result.
    json state = h.ok(op::ProjectState{facts(signed_in)});
    EXPECT_FALSE(state.contains("norvalisEligibility"));
    const auto first = h.admitted(1, request("companion.getState"));
    json completed = h.ok(op::Complete{*eligibility_cache, first, state, kNow});
    EXPECT_EQ(completed["response"]["result"]["norvalisEligibility"], decided);
    const auto second = h.admitted(1, request("companion.getState", json::object(), 2, kNow, "req-00000002"));
    EXPECT_EQ(h.ok(op::Complete{std::nullopt, second, state, kNow})["response"]["result"]["norvalisEligibility"],
              json({{"status", "unresolved"}}));

    // Replays keep the decision only for the same account and the same client.
    json get_state = request("companion.getState");
    json same = h.begin(1, get_state, {}, "v1:" + hex64());
    EXPECT_EQ(same["response"]["result"]["norvalisEligibility"], decided);
    json other_account = h.begin(1, get_state, {}, hex64('b'));
    EXPECT_EQ(other_account["response"]["result"]["norvalisEligibility"], json({{"status", "unresolved"}}));
    json context = h.begin(1, request("client.setContext", {{"vexilAppVersion", "27.1.0"}}, 3, kNow, "req-00000003"));
    EXPECT_EQ(context["clientContextChanged"], true);
    json other_client = h.begin(1, get_state, {}, hex64());
    EXPECT_EQ(other_client["response"]["result"]["norvalisEligibility"], json({{"status", "unresolved"}}));
    json renotified = h.ok(op::StateNotification{1, facts(signed_in)});
    EXPECT_EQ(renotified["params"]["norvalisEligibility"]["decision"]["client"]["vexilVersion"], "27.1.0");

    // Unreadable eligibility inputs refuse the operation.
    json unreadable = signed_in;
    unreadable["norvalisEligibilityCache"]["platform"] = "linux";
    EXPECT_EQ(h.outcome(op::StateNotification{1, facts(unreadable)}), "InvalidArgument");
}

TEST(CompanionControlOwner, UploadPagesAreShapedForTheClient) {
    json failure = {
        {"stage", "local-recovery"}, {"category", "database-too-new"}, {"attempt", 1}, {"retryable", false}};
    json item = {
        {"recordingId", "recording-" + hex64('1')},
        {"phase", "failed"},
        {"createdAt", "2026-01-01"},
        {"audioDurationMs", 1},
        {"audioBytes", 1},
        {"canRetry", true},
        {"memoryOnly", true},
        {"failure",
         {{"stage", "audio-delivery"}, {"category", "decryption-failed"}, {"attempt", 1}, {"retryable", true}}}};
    json page = {{"accountScopeFingerprint", hex64()},
                 {"queue",
                  {{"items", {item}},
                   {"totalCount", 1},
                   {"nextOffset", nullptr},
                   {"revision", hex64('b')},
                   {"hasFailedUploads", true},
                   {"hasUploadsNeedingSignIn", false},
                   {"historyFailure", failure}}}};
    json without_history = page;
    without_history["queue"].erase("historyFailure");

    struct Case {
        const char* name;
        std::vector<std::string> capabilities;
        json page;
        std::string expected;  // the history category, the item's category and memoryOnly, or the error kind
    };
    const std::vector<std::string> base{"recording.control.v2", "recording.recovery.v1"};
    auto with = [&](std::vector<std::string> more) {
        auto out = base;
        out.insert(out.end(), more.begin(), more.end());
        return out;
    };
    const Case cases[] = {
        {"every error capability", with({"recording.encryption-errors.v1", "recording.database-version-errors.v1"}),
         page, "database-too-new decryption-failed true"},
        {"encryption errors only", with({"recording.encryption-errors.v1"}), page, "internal decryption-failed true"},
        {"database errors only, no history failure", with({"recording.database-version-errors.v1"}), without_history,
         "- internal -"},
        {"database errors only, with a history failure", with({"recording.database-version-errors.v1"}), page,
         "recording-unavailable"},
    };
    for (const auto& c : cases) {
        Harness h;
        const auto connection = h.connect(kPeer, "1.2.3", c.capabilities);
        const auto claim =
            h.admitted(connection, request("recording.getUploads", {{"accountScopeFingerprint", hex64()}}));
        json answer = h.ok(op::Complete{std::nullopt, claim, c.page, kNow})["response"];
        std::string observed = error_kind(answer);
        if (observed.empty()) {
            const json& queue = answer["result"]["queue"];
            Say say;
            say << queue.value("/historyFailure/category"_json_pointer, std::string("-"));
            say << queue["items"][0]["failure"]["category"].get<std::string>();
            say << (queue["items"][0].contains("memoryOnly") ? compact(queue["items"][0]["memoryOnly"]) : "-");
            observed = say.text;
        }
        EXPECT_EQ(observed, c.expected) << c.name;

        // A replay is shaped for the connection that asks again.
        if (c.expected != "recording-unavailable") {
            json replayed =
                h.begin(connection, request("recording.getUploads", {{"accountScopeFingerprint", hex64()}}));
            EXPECT_EQ(replayed["response"], answer) << c.name;
        }
    }
}

TEST(CompanionControlOwner, OffersThatAreRefused) {
    auto caps = all_names();
    std::vector<std::string> thirty_three(33, "recording.control.v2");
    for (std::size_t i = 0; i < thirty_three.size(); ++i) thirty_three[i] = caps[i % caps.size()];
    const json offers[] = {
        offer_document({"client.context.v1"}),
        offer_document({"recording.control.v2", "client.context.v1", "client.context.v1"}),
        offer_document(thirty_three),
        offer_document({"recording.control.v2", "telepathy.v1"}),
        {{"ownerEpoch", "epoch-1"}, {"companionVersion", "1.0.0"}, {"capabilities", {"recording.control.v2"}}},
        {{"ownerEpoch", "epoch.0001"}, {"companionVersion", "1.0.0"}, {"capabilities", {"recording.control.v2"}}},
        {{"ownerEpoch", kEpoch}, {"companionVersion", ""}, {"capabilities", {"recording.control.v2"}}},
        {{"ownerEpoch", kEpoch}, {"companionVersion", "1.0.0"}, {"capabilities", json::array()}},
        {{"ownerEpoch", kEpoch}, {"companionVersion", "1.0.0"}, {"capabilities", {"recording.control.v2"}}, {"x", 1}},
    };
    for (const auto& offer : offers) {
        const auto opened = CompanionControlOwner::open(compact(offer));
        ASSERT_FALSE(opened) << compact(offer);
        EXPECT_EQ(opened.error().kind, OwnerErrorKind::InvalidInput) << compact(offer);
    }
    EXPECT_TRUE(CompanionControlOwner::open(R"(["epoch-0001","1.0.0",["recording.control.v2"]])"));
}

TEST(CompanionControlOwner, UpdateHandOff) {
    struct Case {
        const char* name;
        std::vector<std::function<std::string(Harness&, std::uint64_t)>> steps;
        std::string expected;
    };
    auto mark = [](bool written) {
        return [written](Harness& h, std::uint64_t claim) {
            auto out = h.apply(op::MarkUpdate{claim, written});
            return out ? (*out)["disposition"].get<std::string>() : kind_name(out.error().kind);
        };
    };
    auto finalize = [](bool commit) {
        return [commit](Harness& h, std::uint64_t claim) {
            auto out = h.apply(op::FinalizeUpdate{claim, commit});
            return out ? (*out)["disposition"].get<std::string>() : kind_name(out.error().kind);
        };
    };
    auto cancel = [](Harness& h, std::uint64_t claim) {
        auto out = h.apply(op::CancelUpdate{claim});
        return out ? (*out)["disposition"].get<std::string>() : kind_name(out.error().kind);
    };
    // Whether a new request is admitted now.
    auto next_request = [](Harness& h, std::uint64_t) {
        return h.begin(1, request("companion.getState", json::object(), 2, kNow, "req-00000002"))["disposition"]
            .get<std::string>();
    };
    const Case cases[] = {
        {"committed", {mark(true), finalize(true), next_request}, "delivered committed rejected"},
        {"dropped after delivery", {mark(true), finalize(false), next_request}, "delivered aborted admitted"},
        // The withdrawn answer stays in its queue until its window ends.
        {"not written", {mark(false), next_request, mark(true)}, "aborted rejected ClaimUnavailable"},
        {"marked twice", {mark(true), mark(true)}, "delivered ClaimUnavailable"},
        {"finalized before it was marked", {finalize(true), mark(true)}, "ClaimUnavailable delivered"},
        {"cancelled after delivery", {mark(true), cancel, finalize(true)}, "delivered aborted ClaimUnavailable"},
        {"cancelled before delivery", {cancel, cancel}, "aborted ClaimUnavailable"},
        {"new requests wait for the hand-off", {next_request, mark(true), next_request}, "rejected delivered rejected"},
    };
    for (const auto& c : cases) {
        Harness h;
        const auto connection = h.connect();
        const auto claim = h.admitted(connection, quit_request());
        ASSERT_EQ(h.ok(op::Complete{std::nullopt, claim, accepted_quit(), kNow})["updateStaged"], true) << c.name;
        std::string observed;
        for (const auto& step : c.steps) observed += (observed.empty() ? "" : " ") + step(h, claim);
        EXPECT_EQ(observed, c.expected) << c.name;
    }

    // A blocked answer ends the claim at once.
    Harness h;
    const auto connection = h.connect();
    const auto claim = h.admitted(connection, quit_request());
    json blocked =
        h.ok(op::Complete{std::nullopt, claim, {{"disposition", "blocked"}, {"reason", "recording-active"}}, kNow});
    EXPECT_EQ(blocked["updateStaged"], false);
    EXPECT_EQ(h.outcome(op::MarkUpdate{claim, true}), "ClaimUnavailable");
}

}  // namespace
