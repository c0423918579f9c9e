// The coordinator: construction, start and stop, one request from the
// server's handler to its answer, client-context upkeep, and the update
// hand-off that a staged "lifecycle.quitForUpdate" leaves pending.

#include "norvalis/app/control_transport/companion_control_coordinator.hpp"

#include <signal.h>

#include <cassert>
#include <cerrno>

#include "companion_control_coordinator_parts.hpp"
#include "companion_control_server_internal.hpp"
#include "norvalis/app/companion_contract/companion_control_contract.hpp"
#include "norvalis/app/companion_contract/companion_envelopes.hpp"
#include "norvalis/app/companion_contract/companion_results.hpp"
#include "norvalis/app/runtime/executor.hpp"
#include "norvalis/app/runtime/task.hpp"
#include "norvalis/app/support/random_uuid.hpp"

namespace norvalis::app::control_transport {

using Coordinator = NorvalisCaptureCompanionControlV2Coordinator;

namespace {

// The request handler the server holds: it keeps the coordinator weakly. The
// server starts it on the main executor (its `requests`), so the request runs
// there in the server's own request task, with no hop of its own.
runtime::Async<std::optional<Coordinator::Response>> relayRequest(std::weak_ptr<Coordinator> weak,
                                                                  std::shared_ptr<Coordinator::Connection> connection,
                                                                  std::uint32_t peerPID, std::string request,
                                                                  Coordinator::Classification classification) {
    // The strong reference lives in this coroutine's frame, so the coordinator cannot be destroyed
    // while the request is suspended. If it is already gone, the server gets no response at all.
    auto coordinator = weak.lock();
    if (!coordinator) co_return std::nullopt;
    // Held until the answer is made: the request runs on the coordinator.
    auto body =
        coordinator->handleRequest(std::move(connection), peerPID, std::move(request), std::move(classification));
    co_return co_await std::move(body);
}

// A coroutine around the plain function, so that the system calls can be spawned on another
// executor. The peers are taken by value because the frame may outlive the caller's list.
runtime::Async<std::vector<Coordinator::ClientContextPeer>> probePeers(
    std::vector<Coordinator::ClientContextPeer> peers) {
    co_return Coordinator::deadPeers(peers);
}

}  // namespace

// Opens the authority first, so a failure there leaves nothing half built. The endpoint is worked
// out from the root before the root is moved into the constructor. The result must be held by a
// shared_ptr, because the methods rely on shared_from_this and weak_from_this.
std::expected<std::shared_ptr<Coordinator>, Coordinator::ControlError> Coordinator::make(
    const std::string& epoch, const std::string& companionVersion, Host host, std::string endpointRoot,
    BeforeInitializeResponse beforeInitializeResponse, Environment environment,
    core_bridge::velmora_norvalis_core_bridge::CoreFunctions functions) {
    auto authority = Authority::open(epoch, companionVersion,
                                     companion_contract::companion_control_v2_contract::capabilities(), functions);
    if (!authority) return std::unexpected(authority.error());
    std::string endpoint = controlSocketURL(epoch, endpointRoot);
    return std::make_shared<Coordinator>(Private{}, std::move(*authority), std::move(endpoint), std::move(endpointRoot),
                                         std::move(host), std::move(beforeInitializeResponse), std::move(environment));
}

// The Private argument keeps construction inside make. The server is not created here: its handler
// needs weak_from_this, which yields nothing until the shared_ptr owns the object.
Coordinator::NorvalisCaptureCompanionControlV2Coordinator(Private, std::shared_ptr<Authority> authority,
                                                          std::string endpoint, std::string endpointRoot, Host host,
                                                          BeforeInitializeResponse beforeInitializeResponse,
                                                          Environment environment)
    : endpoint_(std::move(endpoint)),
      capabilities_(companion_contract::companion_control_v2_contract::capabilities()),
      endpointRoot_(std::move(endpointRoot)),
      authority_(std::move(authority)),
      host_(std::move(host)),
      beforeInitializeResponse_(std::move(beforeInitializeResponse)),
      environment_(std::move(environment)),
      handoffs_(std::make_unique<UpdateHandoffs>(*this)) {}

Coordinator::~NorvalisCaptureCompanionControlV2Coordinator() = default;

std::size_t Coordinator::pendingUpdateCount() const noexcept { return handoffs_->size(); }

// Creates the server on first use and returns the same one after that. The coordinator owns the
// server and the server owns the handler, so the handler holds only a weak reference; a strong one
// would form a cycle and neither would ever be freed.
std::shared_ptr<Coordinator::Server> Coordinator::server() {
    if (server_) return server_;
    std::weak_ptr<Coordinator> weak = weak_from_this();
    Server::Handler handler = [weak](std::shared_ptr<Connection> connection, std::uint32_t peerPID, std::string request,
                                     Classification classification) {
        return relayRequest(weak, std::move(connection), peerPID, std::move(request), std::move(classification));
    };
    auto environment = environment_.server;
    // Overrides whatever executor was configured, because handleRequest asserts that it runs on
    // the main one.
    environment.requests = environment_.main;
    server_ = Server::make(endpoint_, authority_, host_.reportDiagnostic, std::move(handler), std::move(environment));
    return server_;
}

// Checked again after most suspensions, since a stop or a change in the host can come in while a
// request waits. A host without an isActive function counts as inactive.
bool Coordinator::isActiveNow() const { return started_ && !stopping_ && host_.isActive && host_.isActive(); }

// An error must name the request it answers, so without a request ID there is nothing to send and
// the result is empty. The completion does nothing, as a refusal leaves no state to settle once it
// is written.
std::optional<Coordinator::Response> Coordinator::refuse(const Classification& classification,
                                                         companion_contract::CompanionErrorKind kind) const {
    if (classification.requestID.empty()) return std::nullopt;
    return Response{control_transport_detail::companionErrorText(kind, classification.requestID), [](bool) {}};
}

// For failures that should not happen in normal running: it tells the host first, then answers as
// refuse does. Ordinary refusals, such as an inactive host, go to refuse directly and are not
// reported.
std::optional<Coordinator::Response> Coordinator::fail(const Classification& classification,
                                                       companion_contract::CompanionErrorKind kind) const {
    if (host_.reportFailure) host_.reportFailure(FailureStage::replayInvariant);
    return refuse(classification, kind);
}

// Runs the blocking part on the server's own queue and resumes here with its outcome. A call after
// a finished start, or after stop, succeeds without doing anything. A failed start leaves started_
// false, so it can be tried again.
runtime::Async<std::expected<void, DarwinControlStreamServerError>> Coordinator::start() {
    assert(runtime::onMainExecutor());
    auto self = shared_from_this();
    if (started_ || stopping_) co_return std::expected<void, DarwinControlStreamServerError>();
    auto listening = server();
    auto work = [listening] { return listening->start(); };
    auto outcome = co_await listening->queue().run(std::move(work));
    if (!outcome) co_return outcome;
    // A stop that came while the server was starting wins.
    if (stopping_) co_return std::expected<void, DarwinControlStreamServerError>();
    // Set only after the server is up. Until then handleRequest answers nothing, even if a client
    // has already connected.
    started_ = true;
    co_return outcome;
}

// Final: stopping_ is not cleared again here, so a later start does nothing. It is set before
// anything else so that suspended requests and hand-offs see it as soon as they resume.
void Coordinator::stop() {
    assert(runtime::onMainExecutor());
    if (stopping_) return;
    stopping_ = true;
    if (server_) {
        // The server stops on its own queue; the main thread never waits for it.
        auto stopping = server_;
        // The lambda holds the server by shared_ptr, so it lives until it has stopped even if the
        // coordinator is destroyed first. Going through the same queue as start also means that a
        // stop issued during a start runs after it.
        stopping->queue().post([stopping] { stopping->stop(); });
    }
    // Must come before the authority is closed, because cancelling each hand-off still calls into
    // it.
    handoffs_->cancelAll();
    authority_->close();
}

// ---- Requests ------------------------------------------------------------------

runtime::Async<std::optional<Coordinator::Response>> Coordinator::handleRequest(std::shared_ptr<Connection> connection,
                                                                                std::uint32_t peerPID,
                                                                                std::string request,
                                                                                Classification classification) {
    assert(runtime::onMainExecutor());
    auto self = shared_from_this();
    using Kind = companion_contract::CompanionErrorKind;
    // A refusal that the client can see but that is not reported to the host as a failure.
    const auto cancelled = [&] { return refuse(classification, Kind::operationCancelled); };
    // Before start has finished, or once stopping, the request gets no response. An inactive host
    // is different: the client is told that its operation was cancelled.
    if (!started_ || stopping_) co_return std::nullopt;
    if (!isActiveNow()) co_return cancelled();
    // 2. An answer the core made while classifying goes out as it is.
    if (classification.errorResponse) co_return Response{*classification.errorResponse, [](bool) {}};

    const bool initialize = classification.kind == RequestKind::initialize;
    const std::optional<Method> method = classification.method;

    // 3. Keep room for new contexts: retire those of peers that are gone.
    if (initialize || method == Method::clientSetContext) {
        auto context = authority_->clientContext();
        if (!context) co_return fail(classification, Kind::operationCancelled);
        // Probing for dead peers costs a trip to another executor, so it happens only once the
        // retained contexts reach the threshold. Below it the request goes straight on.
        if (context->retainedClientCount >= clientContextRetirementThreshold) {
            auto retiring = retireDeadClientContexts();
            auto retired = co_await std::move(retiring);
            if (!retired) co_return fail(classification, Kind::operationCancelled);
            if (!isActiveNow()) co_return cancelled();
        }
    }

    // 4. A start is judged against the latest client versions.
    if (method == Method::recordingStart && !refreshClientContext()) {
        co_return fail(classification, Kind::operationCancelled);
    }

    // 5. The handshake.
    if (initialize) {
        auto asking = host_.currentFacts();
        auto facts = co_await std::move(asking);
        if (!facts) co_return fail(classification, Kind::operationCancelled);
        if (!facts->is_object() || !facts->contains("revision"))
            co_return fail(classification, Kind::operationCancelled);
        // Decoded before the connection is initialized, so facts without a usable revision fail
        // while the handshake has not begun. The number is kept for the completion, which catches
        // the client up from that point.
        const auto revision = support::decodeValue<std::uint64_t>((*facts)["revision"]);
        if (!revision) co_return fail(classification, Kind::operationCancelled);
        auto answer = connection->initialize(peerPID, request, *facts, host_.nowMillis());
        if (!answer) co_return fail(classification, Kind::operationCancelled);
        if (beforeInitializeResponse_) {
            auto hook = beforeInitializeResponse_();
            // The answer is already made but not yet handed to the server, so whatever the hook
            // does is finished before the client can see the handshake succeed.
            co_await std::move(hook);
        }
        // The handshake is not finished at this point. The completion tells the connection whether
        // the answer was really written, and only then does the catch-up start.
        co_return Response{*answer, Completions::initialize(*this, connection, *revision)};
    }

    // 6. Every other request.
    auto askingAccount = host_.currentAccount();
    auto account = co_await std::move(askingAccount);
    if (!account) co_return fail(classification, Kind::operationCancelled);
    if (!isActiveNow()) co_return cancelled();
    // Stays empty for other methods, which spares them a second question to the host. Only a quit
    // for update and a recording start are admitted against the current facts.
    std::optional<support::JSON> state;
    if (method == Method::lifecycleQuitForUpdate || method == Method::recordingStart) {
        auto asking = host_.currentFacts();
        auto facts = co_await std::move(asking);
        if (!facts) co_return fail(classification, Kind::operationCancelled);
        if (!isActiveNow()) co_return cancelled();
        state = std::move(*facts);
    }
    // Admission is where the core decides what becomes of the request: answer it at once, reject
    // it, report it as already running, or hand back a claim to carry out. From here on a claim
    // must be completed, aborted or staged.
    auto admission = connection->begin(peerPID, request, *account, host_.nowMillis(), state);
    if (!admission) co_return fail(classification, Kind::operationCancelled);

    // The core already has the answer, so the host executes nothing. That is why the completions
    // made in this branch are told executed is false.
    if (admission->response) {
        const std::string& response = *admission->response;
        if (method == Method::clientSetContext) {
            if (!refreshClientContext()) co_return fail(classification, Kind::operationCancelled);
            // The host is told about eligibility only when the context changed, and only after the
            // answer has been written.
            if (admission->clientContextChanged) co_return Response{response, Completions::clientContext(*this)};
            // An accepted context that changed nothing is still the client's
            // answer: dropping the client for it would punish a valid request.
            co_return Response{response, Completions::response(*this, response, method, false)};
        }
        co_return Response{response, Completions::response(*this, response, method, false)};
    }

    if (admission->disposition == Disposition::rejected) co_return cancelled();
    // The same request is still being carried out: its own answer follows.
    if (admission->disposition == Disposition::inFlight) co_return refuse(classification, Kind::operationAmbiguous);
    // An admitted request needs its claim, method and arguments together. If one is missing the
    // request is treated as a broken invariant and the host is not called.
    if (admission->disposition != Disposition::admitted || !admission->claimID || !admission->method ||
        !admission->arguments) {
        co_return fail(classification, Kind::operationCancelled);
    }
    const std::uint64_t claimID = *admission->claimID;
    // Nothing else runs while an update hand-off is pending.
    if (!handoffs_->empty()) {
        // The claim was granted a moment ago and has to be given back. Simply refusing would leave
        // it open in the core with nobody carrying it out.
        if (!authority_->abort(claimID)) co_return fail(classification, Kind::operationCancelled);
        co_return cancelled();
    }
    auto executing = host_.execute(*admission->method, *admission->arguments, support::randomUUIDText(),
                                   admission->allowsPartialAudioSources);
    Execution execution = co_await std::move(executing);
    // An execution that failed is still completed, not aborted, so the core records the error and
    // supplies the text sent to the client. If that step fails the outcome is unknown, hence
    // operationAmbiguous rather than operationCancelled.
    if (execution.errorKind) {
        auto answer = authority_->completeError(claimID, *execution.errorKind, host_.nowMillis());
        if (!answer) co_return fail(classification, Kind::operationAmbiguous);
        co_return Response{*answer, Completions::response(*this, *answer, method, true)};
    }
    if (execution.result) {
        std::optional<CompanionEligibilityCache> cache = std::move(execution.eligibility);
        // An execution may bring the eligibility that goes with its result; only when it does not
        // is the host asked for the current one.
        if (!cache) {
            auto caching = host_.currentEligibilityCache();
            cache = co_await std::move(caching);
        }
        // Refused here, the claim stays with the core, which ends it.
        if (!isActiveNow()) co_return refuse(classification, Kind::operationAmbiguous);
        // When the host supplies the result already written as text, it must be exactly what
        // dumping the JSON value would give. The core is then handed that text in place of the
        // value.
        assert(!execution.writtenResult || execution.result->dump() == *execution.writtenResult);
        auto completion = execution.writtenResult
                              ? authority_->completeWritten(claimID, *execution.writtenResult, host_.nowMillis(), cache)
                              : authority_->complete(claimID, *execution.result, host_.nowMillis(), cache);
        if (!completion) co_return fail(classification, Kind::operationAmbiguous);
        // An ordinary result is finished here. A staged update is not: its response goes through
        // the hand-off, which may still replace it with a refusal.
        if (!completion->updateStaged) {
            // The answer moves on to the server; it is read for its
            // completion before, as the braces would read it after the move.
            auto didWrite = Completions::response(*this, completion->response, method, true);
            co_return Response{std::move(completion->response), std::move(didWrite)};
        }
        auto staging = handoffs_->stage(claimID, std::move(execution), std::move(completion->response), classification);
        co_return co_await std::move(staging);
    }
    // Reached when the execution gave neither an error nor a result. Nothing was done that could
    // be reported, so the claim is given back and the client sees a cancellation.
    if (!authority_->abort(claimID)) co_return fail(classification, Kind::operationCancelled);
    co_return cancelled();
}

// ---- Completions ---------------------------------------------------------------

std::function<void(bool)> Coordinator::Completions::initialize(Coordinator& coordinator,
                                                               std::shared_ptr<Connection> connection,
                                                               std::uint64_t revision) {
    std::weak_ptr<Coordinator> weak = coordinator.weak_from_this();
    auto main = coordinator.environment_.main;
    // Holds the coordinator weakly, so an answer waiting to be written does not keep it alive. The
    // connection is held strongly because it must learn the result of the write.
    return [weak, main, connection, revision](bool written) {
        if (!weak.lock()) return;
        // Called for a failed write too, so the connection can settle the handshake either way.
        // The catch-up needs both a finished handshake and a written answer.
        if (!connection->finishInitialize(written)) return;
        if (!written) return;
        // Takes its values as parameters, not captures. Parameters are copied into the coroutine
        // frame, while captures would live in this lambda object, which is gone by the time the
        // detached task resumes.
        auto catchUp = [](std::weak_ptr<Coordinator> weak, std::uint64_t revision) -> runtime::Async<void> {
            auto coordinator = weak.lock();
            if (!coordinator || !coordinator->isActiveNow()) co_return;
            (void)coordinator->refreshClientContext();
            if (!coordinator->host_.catchUpState) co_return;
            auto publishing = coordinator->host_.catchUpState(revision);
            co_await std::move(publishing);
        };
        auto body = catchUp(weak, revision);
        runtime::spawnDetached(main, std::move(body));
    };
}

std::function<void(bool)> Coordinator::Completions::clientContext(Coordinator& coordinator) {
    std::weak_ptr<Coordinator> weak = coordinator.weak_from_this();
    auto main = coordinator.environment_.main;
    return [weak, main](bool written) {
        // If the write failed, the host is not told: the client never learned that its new context
        // was accepted.
        if (!written || !weak.lock()) return;
        auto tell = [](std::weak_ptr<Coordinator> weak) -> runtime::Async<void> {
            auto coordinator = weak.lock();
            if (!coordinator || !coordinator->isActiveNow() || !coordinator->host_.clientEligibilityDidChange)
                co_return;
            auto telling = coordinator->host_.clientEligibilityDidChange();
            co_await std::move(telling);
        };
        auto body = tell(weak);
        runtime::spawnDetached(main, std::move(body));
    };
}

// Only a stop whose recording was saved has something to do after the write. The response text is
// decoded to find that out, so an error, a missing completion or another outcome gives a
// completion that does nothing.
std::function<void(bool)> Coordinator::Completions::response(Coordinator& coordinator, const std::string& response,
                                                             std::optional<Method> method, bool executed) {
    auto nothing = [](bool) {};
    if (method != Method::recordingStop) return nothing;
    auto envelope = support::decodeFromText<
        companion_contract::CompanionResponseEnvelope<companion_contract::CompanionStopRecordingResult>>(response);
    if (!envelope || !envelope->result || !envelope->result->completion ||
        envelope->result->completion->outcome != companion_contract::companionSavedOutcome) {
        return nothing;
    }
    // Passes on whether this request carried out the stop or only received an answer the core
    // already had, so the two cases can be told apart.
    return savedStop(coordinator, envelope->result->completion->sessionId, executed);
}

std::function<void(bool)> Coordinator::Completions::stagedUpdate(Coordinator& coordinator, std::uint64_t claimID) {
    std::weak_ptr<Coordinator> weak = coordinator.weak_from_this();
    auto main = coordinator.environment_.main;
    // Unlike the client-context completion, this one goes on when the write failed, because a
    // staged update has to be rolled back then.
    return [weak, main, claimID](bool written) {
        auto settle = [](std::weak_ptr<Coordinator> weak, std::uint64_t claimID, bool written) -> runtime::Async<void> {
            auto coordinator = weak.lock();
            if (!coordinator) co_return;
            auto completing = coordinator->completeUpdateHandoff(claimID, written);
            co_await std::move(completing);
        };
        auto body = settle(weak, claimID, written);
        runtime::spawnDetached(main, std::move(body));
    };
}

// ---- Update hand-off -----------------------------------------------------------

runtime::Async<std::optional<Coordinator::Response>> Coordinator::UpdateHandoffs::stage(std::uint64_t claimID,
                                                                                        Execution execution,
                                                                                        std::string response,
                                                                                        Classification classification) {
    auto self = owner_.shared_from_this();
    auto& authority = *owner_.authority_;
    const Host& host = owner_.host_;
    if (!execution.updateClaim) {
        (void)authority.cancelUpdate(claimID);
        co_return owner_.refuse(classification, companion_contract::CompanionErrorKind::updateBlocked);
    }
    const UpdateClaim claim = *execution.updateClaim;
    auto marking = host.markUpdateStaged(claim);
    const bool marked = co_await std::move(marking);
    if (!marked) {
        (void)authority.cancelUpdate(claimID);
        // The host may have acted on the marking even though it reported failure, so it is asked
        // to roll back, with resume set because the program carries on.
        auto rollback = host.rollbackUpdate(claim, true);
        co_await std::move(rollback);
        co_return owner_.refuse(classification, companion_contract::CompanionErrorKind::updateBlocked);
    }
    // From here until the entry is erased, handleRequest turns away newly admitted work.
    pending_[claimID] = claim;
    co_return Response{std::move(response), Completions::stagedUpdate(owner_, claimID)};
}

runtime::Async<void> Coordinator::completeUpdateHandoff(std::uint64_t claimID, bool written) {
    assert(runtime::onMainExecutor());
    auto self = shared_from_this();
    auto settling = handoffs_->settle(claimID, written);
    co_await std::move(settling);
}

// Ends a hand-off in one of two ways. If the answer was delivered, the host commits and the core
// finalizes, the program is terminated. If a step on that path fails, the host's update is rolled
// back. For example, a commit that succeeds but cannot be finalized still leaves rollback true.
runtime::Async<void> Coordinator::UpdateHandoffs::settle(std::uint64_t claimID, bool written) {
    auto self = owner_.shared_from_this();
    auto& authority = *owner_.authority_;
    const Host& host = owner_.host_;
    const auto found = pending_.find(claimID);
    // The entry is gone when a stop has cancelled the hand-off before its answer was written;
    // there is nothing left to settle then.
    if (found == pending_.end()) co_return;
    // Copied out of the map, because the iterator would not survive a stop that empties the map
    // while this coroutine is suspended.
    const UpdateClaim claim = found->second;
    bool rollback = true;
    const auto delivered = authority.markUpdate(claimID, written);
    // The outer test is whether the call worked, the inner one whether the core accepts the update
    // as delivered. Both must hold before the host may commit.
    if (delivered && *delivered) {
        auto committing = host.commitUpdate(claim);
        const bool committed = co_await std::move(committing);
        // A stop that came while the host was committing has cancelled the
        // hand-off and rolled it back already; it must not end twice.
        if (!pending_.contains(claimID)) co_return;
        if (committed) {
            const auto finalized = authority.finalizeUpdate(claimID, true);
            if (finalized && *finalized) {
                if (host.terminateCommittedUpdate) host.terminateCommittedUpdate();
                pending_.erase(claimID);
                rollback = false;
            }
        } else {
            (void)authority.finalizeUpdate(claimID, false);
        }
    }
    if (!rollback) co_return;
    // Read now: a hand-off that fails once stopping began never resumes.
    const bool resume = !owner_.stopping_;
    auto rollingBack = host.rollbackUpdate(claim, resume);
    co_await std::move(rollingBack);
    // Erased only after the rollback has finished, so no new operation starts while the host is
    // still undoing the update.
    pending_.erase(claimID);
}

void Coordinator::UpdateHandoffs::cancelAll() {
    // Emptying the map first is what tells a settle suspended in its commit that the hand-off is
    // no longer its own. It finds its claim missing and leaves without a second rollback.
    auto claims = std::exchange(pending_, {});
    for (auto& [claimID, claim] : claims) {
        (void)owner_.authority_->cancelUpdate(claimID);
        if (owner_.host_.rollbackUpdate) {
            auto rollback = owner_.host_.rollbackUpdate(claim, false);
            // stop is not a coroutine and cannot wait, so each rollback runs detached on the main
            // executor. The false passed to it means that nothing is resumed afterwards.
            runtime::spawnDetached(owner_.environment_.main, std::move(rollback));
        }
    }
}

// ---- Client contexts -----------------------------------------------------------

std::expected<void, Coordinator::ControlError> Coordinator::refreshClientContext() {
    // lastClientContext_ and its count are used without a lock, so they may be touched only on the
    // main executor.
    assert(runtime::onMainExecutor());
    // Read before the owner is asked: a change that lands during the read
    // moves the count on, and the next refresh asks again.
    const std::uint64_t changes = authority_->clientContextChanges();
    if (lastClientContext_ && changes == lastClientContextChanges_) return {};
    auto observation = authority_->clientContext();
    if (!observation) return std::unexpected(observation.error());
    // Stored only after a successful read, so a failed one is tried again next time. If the count
    // was 7 and a change makes it 8 during the read, 7 is stored and the next call sees the
    // difference.
    lastClientContextChanges_ = changes;
    // The count can move while the contents end up the same; the host is then left alone.
    if (lastClientContext_ && *lastClientContext_ == *observation) return {};
    lastClientContext_ = *observation;
    if (host_.clientContextDidChange) host_.clientContextDidChange(*observation);
    return {};
}

std::vector<Coordinator::ClientContextPeer> Coordinator::deadPeers(const std::vector<ClientContextPeer>& peers) {
    std::vector<ClientContextPeer> dead;
    for (const auto& peer : peers) {
        // Process ID 0 would make kill address the caller's own process group, and a value above
        // INT32_MAX would turn negative in the cast and address a group or more. Neither names a
        // single process, so such peers are skipped and never counted as dead.
        if (peer.peerProcessId == 0 || peer.peerProcessId > static_cast<std::uint32_t>(INT32_MAX)) continue;
        // Signal 0 delivers nothing and only checks that the process exists. Only ESRCH proves
        // that it is gone; a failure such as EPERM means that it exists but may not be signalled,
        // so the peer is kept.
        if (::kill(static_cast<pid_t>(peer.peerProcessId), 0) != 0 && errno == ESRCH) dead.push_back(peer);
    }
    return dead;
}

// Reads the peers, probes them on the utility executor and returns to the main one to retire the
// dead. Having no peers, or none that are dead, is a success that changes nothing.
runtime::Async<std::expected<void, Coordinator::ControlError>> Coordinator::retireDeadClientContexts() {
    assert(runtime::onMainExecutor());
    auto self = shared_from_this();
    auto observation = authority_->clientContext();
    if (!observation) co_return std::unexpected(observation.error());
    if (observation->observedPeers.empty()) co_return std::expected<void, ControlError>();
    auto probing = runtime::spawnDetached(environment_.utility, probePeers(observation->observedPeers));
    const std::vector<ClientContextPeer> dead = co_await probing.value();
    // An inactive coordinator also ends in success here, without retiring anything. The caller
    // checks for activity itself after this returns.
    if (!isActiveNow() || dead.empty()) co_return std::expected<void, ControlError>();
    if (auto retired = authority_->retireClientContexts(dead); !retired) co_return std::unexpected(retired.error());
    // Retiring changes the contexts, so the stored copy is refreshed at once and the host hears of
    // it.
    co_return refreshClientContext();
}

}  // namespace norvalis::app::control_transport
