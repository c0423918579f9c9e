// Real client processes against the server and the core's real owner: who
// gets in, how many, the time-outs, admission, and what reaches the client.

#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <csignal>
#include <cstdio>

#include "client_process.hpp"
#include "norvalis/app/companion_contract/companion_envelopes.hpp"
#include "transport_fixture.hpp"

namespace norvalis::app::control_transport::transport_test {

namespace {

using namespace std::chrono_literals;
using Connection = Server::Connection;

// What the test's request handler does; it answers through the owner as the
// coordinator will.
struct Behaviour {
    // The handler sleeps this long on the virtual clock before it answers an initialize; at zero
    // it does not sleep at all.
    std::chrono::nanoseconds initializeDelay{0};
    // How long ordinary answers take (virtual time).
    std::chrono::nanoseconds ordinaryDelay{0};
    // The exact size of each ordinary answer message (0: a small one).
    std::size_t answerBytes = 0;
    // Guards ordinaryWrites, which the write callbacks append to while a test may be reading it.
    // The other fields are set without it, so a test sets them before it sends the requests they
    // apply to.
    std::mutex lock;
    // One entry per ordinary answer, in the order the callbacks ran: true if the answer was
    // written, false if it was given up. It outlives a restart, so tests with several rows clear
    // it themselves.
    std::vector<bool> ordinaryWrites;
};

std::uint64_t wallMillis(const testing::VirtualClock& clock) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall().time_since_epoch()).count());
}

// Builds a result whose whole text, envelope included, is exactly the given number of bytes. A
// size smaller than the envelope gives an empty pad, so 0 yields the smallest valid answer rather
// than an empty string.
std::string answerOfSize(const std::string& requestID, std::size_t bytes) {
    const std::string head = R"({"id":")" + requestID + R"(","jsonrpc":"2.0","result":{"pad":")";
    const std::string tail = R"("}})";
    // The sizes are unsigned, so they are compared before subtracting; otherwise a small request
    // would wrap round to an enormous pad.
    const std::size_t pad = bytes > head.size() + tail.size() ? bytes - head.size() - tail.size() : 0;
    return head + std::string(pad, 'p') + tail;
}

// The coroutine may sleep before it answers, so it takes its arguments by value and shares
// ownership of the connection and the behaviour. The clock is a plain pointer and has to outlive
// every request still asleep on it.
runtime::Async<std::optional<Server::Response>> answerRequest(std::shared_ptr<Connection> connection, std::uint32_t pid,
                                                              std::string message,
                                                              Server::Classification classification,
                                                              testing::VirtualClock* clock,
                                                              std::shared_ptr<Behaviour> behaviour) {
    if (classification.kind == Server::RequestKind::initialize) {
        if (behaviour->initializeDelay > 0ns) co_await clock->sleepFor(behaviour->initializeDelay);
        const support::JSON facts =
            support::JSON::parse(R"({"revision":1,"status":"idle","microphone":"granted",)"
                                 R"("systemAudio":"granted","ownerReady":true,"updateFenced":false})");
        // The time is read after the delay, so the connection sees the moment of the answer and
        // not that of the request.
        auto answered = connection->initialize(pid, message, facts, wallMillis(*clock));
        // A refused initialize yields no response at all, and so no write callback either.
        if (!answered) co_return std::nullopt;
        // The connection learns the outcome from the callback, once the write has succeeded or
        // failed. The captured pointer keeps it alive until then, even if the client has left.
        co_return Server::Response{*answered,
                                   [connection](bool written) { (void)connection->finishInitialize(written); }};
    }
    // Whatever is not an initialize comes here, recording.stop included, so a long delay keeps
    // both kinds of request in flight.
    if (behaviour->ordinaryDelay > 0ns) co_await clock->sleepFor(behaviour->ordinaryDelay);
    // An exact size wins over everything else. Without one, a request that was classified with an
    // error gets that error, and the rest get the smallest answer.
    const std::string body = behaviour->answerBytes > 0
                                 ? answerOfSize(classification.requestID, behaviour->answerBytes)
                                 : classification.errorResponse.value_or(answerOfSize(classification.requestID, 0));
    // Records the fate of the answer. Tests wait for this entry to know that the server is done
    // with the request.
    co_return Server::Response{body, [behaviour](bool written) {
                                   std::lock_guard hold(behaviour->lock);
                                   behaviour->ordinaryWrites.push_back(written);
                               }};
}

// The number changes just the request id, as in "req-init-1"; the client id is the same for every
// process that sends this.
std::string initializeMessage(int n = 1) {
    return R"({"id":"req-init-)" + std::to_string(n) +
           R"(","jsonrpc":"2.0","method":"companion.initialize","params":{"client":{"id":"client-0001",)"
           R"("kind":"norvalis-mcp","version":"1.2.3"},"protocolVersion":2,)"
           R"("requestedCapabilities":["recording.control.v2"]}})";
}

// The sequence appears twice, as a number in the metadata and padded to eight digits in the id: 10
// becomes "req-00000010". The params must already be valid JSON, since they are pasted in
// unquoted.
std::string requestMessage(const std::string& method, const std::string& params, int sequence, std::uint64_t now) {
    std::string id = std::to_string(sequence);
    // The pad length is an unsigned difference, so the sequence may have at most eight digits.
    id.insert(0, 8 - id.size(), '0');
    return R"({"id":"req-)" + id +
           R"(","jsonrpc":"2.0","meta":{"clientId":"client-0001",)"
           R"("issuedAtMillis":)" +
           std::to_string(now) + R"(,"ownerEpoch":"epoch-0001","sequence":)" + std::to_string(sequence) +
           R"(},"method":")" + method + R"(","params":)" + params + "}";
}

}  // namespace

// Runs one server at a time with answerRequest as its handler and starts real client processes
// against it. Tests steer the handler through behaviour, move the virtual clock by hand and judge
// the server by its reports and by the frames the clients read. After each clock step they pump,
// so that the woken work can run.
class ClientsTest : public TransportFixture {
protected:
    void SetUp() override {
        // The clients' outputs stay beside the socket's own directory, which
        // a stopped server removes.
        endpoint = directory + "/endpoint/control.sock";
        // The handler captures the shared behaviour and the clock pointer instead of the fixture,
        // so a request still running keeps its behaviour alive.
        auto held = behaviour;
        auto* virtualClock = clock.get();
        server = makeServer(endpoint, [held, virtualClock](std::shared_ptr<Connection> connection, std::uint32_t pid,
                                                           std::string message, Server::Classification classification) {
            return answerRequest(std::move(connection), pid, std::move(message), std::move(classification),
                                 virtualClock, held);
        });
        // The server is started on its queue, as finish() also stops it there.
        ASSERT_TRUE(onQueue([this] { return server->start(); }).has_value());
        // Takes away what start-up reported, so the test begins with its own reports.
        takeReports();
    }

    // Each client writes to a file of its own. The counter is not reset by restart(), so a later
    // row cannot read the output of an earlier one.
    std::unique_ptr<ClientProcess> client(const std::vector<std::string>& steps, bool asNobody = false) {
        const std::string output = directory + "/out-" + std::to_string(++clientCount);
        return std::make_unique<ClientProcess>(endpoint, output, steps, asNobody);
    }

    // Reports are compared whole: category, event, reason and the peer's process id. Two clients
    // alive in the same test can therefore be told apart.
    Report accepted(const ClientProcess& c) { return {"connection", "accepted", std::nullopt, c.peer()}; }
    Report disconnected(const ClientProcess& c, const char* reason) {
        return {"connection", "disconnected", reason, c.peer()};
    }
    Report completed(const ClientProcess& c) { return {"initialize", "completed", std::nullopt, c.peer()}; }

    // Ends the server and waits for the client to write what it read.
    std::string finish(ClientProcess& c) {
        // The hold is released first; a client still waiting in its hold step would not get to its
        // exit, and the wait below would fail.
        c.releaseHold();
        onQueue([this] { server->stop(); });
        EXPECT_TRUE(pumpUntil([&] { return c.exited(); }));
        return c.received();
    }

    // Requests carry the virtual time, the same clock the handler reads, so they do not go stale
    // while real time passes.
    std::uint64_t now() const { return wallMillis(*clock); }

    // A fresh server at the same endpoint, for the next row.
    void restart() {
        // The fixture's list is cleared as well as this pointer, so that the old server is gone
        // before a new one takes the same endpoint. The short pump lets its last work finish, and
        // the reports that this leaves are dropped. The clock and the behaviour carry over.
        server.reset();
        servers.clear();
        pumpFor(std::chrono::milliseconds(20));
        takeReports();
        SetUp();
    }

    std::shared_ptr<Behaviour> behaviour = std::make_shared<Behaviour>();
    std::string endpoint;
    std::shared_ptr<Server> server;
    int clientCount = 0;
};

TEST_F(ClientsTest, ASilentClientIsEndedAfterTwoSeconds) {
    // With no steps the client connects and sends nothing, so it never begins its initialize.
    auto silent = client({});
    ASSERT_TRUE(waitForReport(accepted(*silent)));
    // Lets the server set its deadline before the clock moves. The steps then check 1900 ms, still
    // connected, and 2000 ms, ended.
    pumpFor(20ms);
    clock->advance(1900ms);
    pumpFor(20ms);
    EXPECT_FALSE(sawReport(disconnected(*silent, "initialization-timeout")));
    clock->advance(100ms);
    EXPECT_TRUE(waitForReport(disconnected(*silent, "initialization-timeout")));
    EXPECT_TRUE(pumpUntil([&] { return silent->exited(); }));
    // The client is closed without a message: it read no bytes at all.
    EXPECT_EQ(silent->received(), "");
}

// A companion that reconnects at once, again and again: each connection's
// initialization deadline ends with the connection, so none leaves a task
// asleep behind it.
TEST_F(ClientsTest, AClientThatLeavesAtOnceLeavesNoDeadlineBehind) {
    // The baseline is taken before the first connection, since the server may have sleepers of its
    // own.
    const auto sleepers = clock->sleeperCount();
    auto churn = client({"c", "c", "c", "q"});
    ASSERT_TRUE(pumpUntil([&] { return churn->exited(); }));
    // The connections come from one process and give equal reports, so they are counted rather
    // than looked up.
    const auto ended = [&] { return std::ranges::count(currentReports(), disconnected(*churn, "peer-closed")); };
    ASSERT_TRUE(pumpUntil([&] { return ended() == 4; })) << ended();
    // The clock is never advanced here, so a deadline cannot simply run out; the count falls back
    // only if each one is cancelled with its connection.
    EXPECT_TRUE(pumpUntil([&] { return clock->sleeperCount() == sleepers; })) << clock->sleeperCount();
}

// Connections made and closed in a loop, waiting in the listener's backlog
// with a companion that stays: at capacity, those whose peer has closed end
// as "peer-closed" instead of keeping it out.
TEST_F(ClientsTest, ClosedConnectionsMakeRoomForOneThatStays) {
    // Connects from the test process itself. A connect on a Unix socket succeeds once the listener
    // has queued it, before the server accepts, which is what lets the connections pile up here.
    const auto connectToServer = [&] {
        const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", endpoint.c_str());
        EXPECT_EQ(::connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        return descriptor;
    };
    // All of them wait in the backlog before the server takes the first.
    for (std::size_t i = 0; i < Server::maximumClients; ++i) ::close(connectToServer());
    const int staying = connectToServer();
    // These connections belong to the test, so the server reports the test's own process id as
    // their peer.
    const auto pid = static_cast<std::uint32_t>(::getpid());
    const Report accepted{"connection", "accepted", std::nullopt, pid};
    const Report refused{"connection", "rejected", "client-capacity", pid};
    const auto acceptedCount = [&] { return std::ranges::count(currentReports(), accepted); };
    // A refusal also ends the wait, so a failure shows at once instead of after the full time-out.
    ASSERT_TRUE(pumpUntil([&] { return acceptedCount() == Server::maximumClients + 1 || sawReport(refused); }))
        << acceptedCount();
    EXPECT_FALSE(sawReport(refused));
    // Each closed connection must have been ended for its own reason by the time the last one is
    // accepted.
    EXPECT_EQ(std::ranges::count(currentReports(), Report{"connection", "disconnected", "peer-closed", pid}),
              static_cast<long>(Server::maximumClients));
    ::close(staying);
}

TEST_F(ClientsTest, AnotherUsersClientIsRejected) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a client as another user";
    auto stranger = client({}, true);
    // The report names no peer, unlike those for accepted clients, so it is matched without a
    // process id.
    ASSERT_TRUE(waitForReport({"connection", "rejected", "peer-invalid", std::nullopt}));
    EXPECT_TRUE(pumpUntil([&] { return stranger->exited(); }));
    EXPECT_EQ(stranger->exitStatus(), 0) << "it reached the server and was closed";
    for (const auto& report : currentReports()) EXPECT_NE(std::get<1>(report), "accepted");
}

TEST_F(ClientsTest, BroadcastsReachAClientOnlyOnceItsInitializeAnswerWasWritten) {
    // Holds the initialize answer back for a second, so that the first broadcast falls between the
    // request and its answer.
    behaviour->initializeDelay = 1s;
    auto c = client({writeStep(framed(initializeMessage())), "hold"});
    ASSERT_TRUE(waitForReport({"initialize", "started", std::nullopt, c->peer()}));
    auto note = [](const char* marker) {
        // The server calls this to make the message for a connection; the marker tells the two
        // broadcasts apart in what the client read.
        return [marker](Connection&) -> std::expected<std::optional<std::string>, std::string> {
            return std::optional<std::string>(
                std::string(R"({"jsonrpc":"2.0","method":"test.note","params":{"marker":")") + marker + R"("}})");
        };
    };
    server->broadcast(note("before"));
    pumpFor(20ms);
    clock->advance(1s);
    ASSERT_TRUE(waitForReport(completed(*c)));
    server->broadcast(note("after"));
    pumpFor(50ms);
    const auto frames = framesIn(finish(*c));
    // Two frames, the answer and "after": the early broadcast is dropped for this client, not kept
    // and sent later.
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(support::JSON::parse(frames[0])["id"], "req-init-1");
    EXPECT_EQ(support::JSON::parse(frames[1])["params"]["marker"], "after");
    EXPECT_FALSE(sawReport(disconnected(*c, "initialization-timeout"))) << "a request was in flight at the deadline";
}

// A companion turned away learns it from an error it can back off from, read
// before the end of its stream; the limit of 16 stays.
TEST_F(ClientsTest, ASeventeenthClient) {
    // The last frame is examined, because a client that had negotiated read its initialize answer
    // first. The error carries the connection's own id, since it answers no request.
    const auto expectBackOff = [](const ClientProcess& c, const std::string& reason, const char* row) {
        const auto frames = framesIn(c.received());
        ASSERT_FALSE(frames.empty()) << row;
        const support::JSON answer = support::JSON::parse(frames.back());
        EXPECT_EQ(answer["id"], Server::connectionAnswerID) << row << ": " << frames.back();
        EXPECT_EQ(answer["error"]["code"], companion_contract::companionErrorCode) << row;
        EXPECT_EQ(answer["error"]["data"]["kind"], "operation-cancelled") << row;
        EXPECT_EQ(answer["error"]["data"]["reason"], reason) << row;
    };
    struct Row {
        const char* name;
        bool negotiate;
    };
    // The two rows differ in who may be displaced. A client that has not negotiated does not count
    // as idle, so the newcomer is refused; among negotiated idle ones the oldest gives way.
    for (const Row& row : {Row{"16 un-negotiated", false}, Row{"16 negotiated idle", true}}) {
        std::vector<std::unique_ptr<ClientProcess>> sixteen;
        for (int i = 0; i < 16; ++i) {
            sixteen.push_back(row.negotiate ? client({writeStep(framed(initializeMessage())), "hold"})
                                            : client({"hold"}));
            // Waiting for each client before starting the next fixes their order of activity, so
            // the front one is certain to be the least recently active.
            ASSERT_TRUE(waitForReport(row.negotiate ? completed(*sixteen.back()) : accepted(*sixteen.back())))
                << row.name;
        }
        auto seventeenth = client({writeStep(framed(initializeMessage())), "f:1", "hold"});
        if (row.negotiate) {
            // The least recently active idle one makes room at once.
            EXPECT_TRUE(waitForReport(disconnected(*sixteen.front(), "idle-capacity"))) << row.name;
            EXPECT_TRUE(waitForReport(accepted(*seventeenth))) << row.name;
            EXPECT_TRUE(waitForReport(completed(*seventeenth))) << row.name;
            sixteen.front()->releaseHold();
            ASSERT_TRUE(pumpUntil([&] { return sixteen.front()->exited(); })) << row.name;
            EXPECT_EQ(framesIn(sixteen.front()->received()).size(), 2u)
                << row.name << ": its handshake, then the error";
            expectBackOff(*sixteen.front(), "idle-capacity", row.name);
        } else {
            // Nobody is idle: refused, and told so before the close.
            EXPECT_TRUE(waitForReport({"connection", "rejected", "client-capacity", seventeenth->peer()})) << row.name;
            seventeenth->releaseHold();
            ASSERT_TRUE(pumpUntil([&] { return seventeenth->exited(); })) << row.name;
            EXPECT_EQ(framesIn(seventeenth->received()).size(), 1u) << row.name;
            expectBackOff(*seventeenth, "client-capacity", row.name);
            EXPECT_FALSE(sawReport(accepted(*seventeenth))) << row.name;
        }
        // Starts at 1 because the front client is the one that may be displaced; the other fifteen
        // must stay in both rows.
        for (std::size_t i = 1; i < sixteen.size(); ++i) {
            EXPECT_FALSE(sawReport(disconnected(*sixteen[i], "idle-capacity"))) << row.name << " client " << i;
        }
        sixteen.clear();
        seventeenth.reset();
        restart();
    }
}

TEST_F(ClientsTest, FramesAndAdmission) {
    // No ordinary answer falls due within the test, so the requests sent stay in flight and count
    // against the limits.
    behaviour->ordinaryDelay = std::chrono::hours(1);
    const std::string init = framed(initializeMessage());
    auto ordinaries = [&](int count) {
        std::string bytes;
        for (int i = 0; i < count; ++i) bytes += framed(requestMessage("companion.getState", "{}", 10 + i, now()));
        return bytes;
    };
    // Numbered from 40, clear of the ordinary requests, which use 10 to 24 when fifteen are sent.
    auto stops = [&](int count) {
        std::string bytes;
        for (int i = 0; i < count; ++i) {
            bytes += framed(requestMessage("recording.stop", R"({"expectedSessionId":"session-0001"})", 40 + i, now()));
        }
        return bytes;
    };
    struct Row {
        const char* name;
        std::string after;  // written once the initialize answer arrived
        std::chrono::seconds advance;
        const char* reason;
    };
    // Frames start with a four-byte little-endian length. 64 00 00 00 announces 100 bytes, of
    // which 50 follow; 01 00 10 00 is 1048577, one more than the largest message, and is refused
    // on the length alone. The strings are given explicit sizes because the zero bytes would
    // otherwise end them.
    const std::vector<Row> rows = {
        {"half a frame", std::string("\x64\x00\x00\x00", 4) + std::string(50, 'x'), 5s, "partial-frame-timeout"},
        {"length 0", std::string(4, '\0'), 0s, "frame-invalid"},
        {"length 1048577", std::string("\x01\x00\x10\x00", 4), 0s, "frame-invalid"},
        {"a 15th ordinary request", ordinaries(15), 0s, "request-rejected"},
        {"a second stop", stops(2), 0s, "request-rejected"},
        // A second initialize after negotiation is not in this table: the
        // owner classifies it as a protocol error, not as an initialize.
    };
    for (const auto& row : rows) {
        auto c = client({writeStep(init), "r:1", writeStep(row.after), "hold"});
        ASSERT_TRUE(waitForReport(completed(*c))) << row.name;
        if (row.advance > 0s) {
            // The half frame has to arrive before the clock moves, or its deadline would start
            // late. The clock then stops at 4900 ms to show that nothing ends early, and reaches
            // 5000 ms with the second step.
            pumpFor(50ms);
            clock->advance(row.advance - 100ms);
            pumpFor(20ms);
            EXPECT_FALSE(sawReport(disconnected(*c, row.reason))) << row.name << ": too early";
            clock->advance(100ms);
        }
        EXPECT_TRUE(waitForReport(disconnected(*c, row.reason))) << row.name;
        const auto frames = framesIn(finish(*c));
        ASSERT_EQ(frames.size(), 1u) << row.name << ": nothing but the initialize answer";
        EXPECT_EQ(support::JSON::parse(frames[0])["id"], "req-init-1") << row.name;
        restart();
    }
}

// Frames that arrive in one write are each answered, in the order they were
// sent.
TEST_F(ClientsTest, FramesOfOneWriteAreAnsweredInTheirOrder) {
    std::string together;
    for (int sequence = 10; sequence < 13; ++sequence) {
        together += framed(requestMessage("companion.getState", "{}", sequence, now()));
    }
    auto c = client({writeStep(framed(initializeMessage())), "r:1", writeStep(together), "r:3", "hold"});
    ASSERT_TRUE(waitForReport(completed(*c)));
    // Waits for the three write callbacks before finish() stops the server, which could otherwise
    // cut off answers still on their way.
    EXPECT_TRUE(pumpUntil([&] {
        std::lock_guard hold(behaviour->lock);
        return behaviour->ordinaryWrites.size() == 3;
    }));
    std::vector<std::string> ids;
    for (const auto& frame : framesIn(finish(*c))) ids.push_back(support::JSON::parse(frame)["id"].get<std::string>());
    EXPECT_EQ(ids, (std::vector<std::string>{"req-init-1", "req-00000010", "req-00000011", "req-00000012"}));
    std::lock_guard hold(behaviour->lock);
    EXPECT_EQ(behaviour->ordinaryWrites, (std::vector<bool>{true, true, true}));
}

// Half a frame read behind a request keeps the deadline it was given when
// it came, whatever answer goes out meanwhile: without its rest the client
// is ended five seconds after the half came; with it, the finished request is
// answered like any other and nothing ends the client.
TEST_F(ClientsTest, HalfAFrameBehindAnAnsweredRequestKeepsItsDeadline) {
    behaviour->ordinaryDelay = 2s;
    const std::string first = framed(requestMessage("companion.getState", "{}", 10, now()));
    const std::string second = framed(requestMessage("companion.getState", "{}", 11, now()));
    // The cut falls inside the message, well past the four length bytes, so the server knows how
    // much is still to come.
    const std::string half = second.substr(0, second.size() / 2);
    const std::string rest = second.substr(second.size() / 2);
    const auto answered = [&](std::size_t count) {
        return pumpUntil([&] {
            std::lock_guard hold(behaviour->lock);
            return behaviour->ordinaryWrites.size() == count;
        });
    };
    struct Row {
        const char* name;
        bool restComes;
        std::vector<std::string> ids;  // of the frames the client read
    };
    const Row rows[] = {
        {"the rest never comes", false, {"req-init-1", "req-00000010"}},
        {"the rest comes after the answer", true, {"req-init-1", "req-00000010", "req-00000011"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> steps{writeStep(framed(initializeMessage())), "f:1", writeStep(first + half), "f:2"};
        if (row.restComes) steps.insert(steps.end(), {writeStep(rest), "f:3"});
        steps.push_back("hold");
        auto c = client(steps);
        ASSERT_TRUE(waitForReport(completed(*c)));
        // The request and the half frame must both be in before the clock moves, so that the
        // two-second answer and the five-second deadline count from the same moment.
        pumpFor(100ms);
        // The first request is answered two seconds after the half came.
        clock->advance(2s);
        ASSERT_TRUE(answered(1));
        if (row.restComes) {
            // The rest is written after the first answer, at two seconds, so the second answer is
            // due at four. Going on to nine passes the original deadline at five and shows that
            // completing the frame cancelled it.
            pumpFor(100ms);
            clock->advance(2s);
            ASSERT_TRUE(answered(2));
            clock->advance(5s);
            pumpFor(50ms);
            EXPECT_FALSE(sawReport(disconnected(*c, "partial-frame-timeout")));
        } else {
            pumpFor(20ms);
            // Two seconds have passed, so this reaches 4.9 and the next step 5.0. A deadline
            // restarted by the answer would not end the client until seven.
            clock->advance(2900ms);
            pumpFor(20ms);
            EXPECT_FALSE(sawReport(disconnected(*c, "partial-frame-timeout"))) << "too early";
            clock->advance(100ms);
            EXPECT_TRUE(waitForReport(disconnected(*c, "partial-frame-timeout")));
        }
        std::vector<std::string> ids;
        for (const auto& frame : framesIn(finish(*c)))
            ids.push_back(support::JSON::parse(frame)["id"].get<std::string>());
        EXPECT_EQ(ids, row.ids);
        {
            std::lock_guard hold(behaviour->lock);
            // The behaviour survives the restart, and a leftover entry would upset the count that
            // answered() waits for in the next row.
            behaviour->ordinaryWrites.clear();
        }
        restart();
    }
}

TEST_F(ClientsTest, AClientThatNeverReadsIsEndedFourSecondsAfterTheBatchBegan) {
    // Each answer is a mebibyte, too much for the socket to take while the client does not read,
    // so the write stalls.
    behaviour->answerBytes = 1048576;
    auto c = client({writeStep(framed(initializeMessage())), "r:1",
                     writeStep(framed(requestMessage("companion.getState", "{}", 10, now())) +
                               framed(requestMessage("companion.getState", "{}", 11, now()))),
                     "hold"});
    ASSERT_TRUE(waitForReport(completed(*c)));
    pumpFor(100ms);
    clock->advance(3s);
    pumpFor(20ms);
    EXPECT_FALSE(sawReport(disconnected(*c, "response-timeout")));
    // Reaches four seconds from the start of the batch. The limit covers both answers together,
    // and neither callback reports a write.
    clock->advance(1s);
    EXPECT_TRUE(waitForReport(disconnected(*c, "response-timeout")));
    std::lock_guard hold(behaviour->lock);
    EXPECT_EQ(behaviour->ordinaryWrites, (std::vector<bool>{false, false}));
}

TEST_F(ClientsTest, QueueLimits) {
    using MakeMessage = Server::MakeMessage;
    auto noteOf = [](std::size_t bytes) -> MakeMessage {
        const std::string head = R"({"jsonrpc":"2.0","method":"test.note","params":{"pad":")";
        // The 3 is the length of the closing quote and braces, so the message is exactly the size
        // asked for. The size must be at least the 58 bytes of the envelope, as the difference is
        // unsigned.
        const std::string message = head + std::string(bytes - head.size() - 3, 'n') + R"("}})";
        return [message](Connection&) -> std::expected<std::optional<std::string>, std::string> { return message; };
    };
    // The first large note fills the socket, so what follows stays queued.
    auto notes = [](std::size_t large, std::size_t small) {
        std::vector<std::size_t> out(large, 1048576);
        out.insert(out.end(), small, 100);
        return out;
    };
    struct Row {
        const char* name;
        std::vector<std::size_t> notes;     // broadcast while the answer is pending
        // Without a value no request is sent, so no write is recorded and the expected list is
        // empty.
        std::optional<std::size_t> answer;  // one ordinary answer of this size
        bool reads;
        const char* reason;  // none: the client stays
        std::vector<bool> answerWrites;
    };
    // The large first note counts too: 1 + 16 notes, or 1 + 15 and an answer, make the seventeenth
    // frame. A full message of 1048576 bytes is a frame of 1048580 with its length, and two of
    // these are exactly 2097160, so a third large one goes past the limit. The last two rows stand
    // on either side of the largest single frame.
    const std::vector<Row> rows = {
        {"a 17th notification frame", notes(1, 16), std::nullopt, false, "notification-delivery-failed", {}},
        {"a 17th answer frame", notes(1, 15), 100, false, "response-backpressure", {false}},
        {"a notification past 2097160 queued bytes",
         notes(3, 0),
         std::nullopt,
         false,
         "notification-delivery-failed",
         {}},
        {"an answer past 2097160 queued bytes", notes(2, 0), 1048576, false, "response-backpressure", {false}},
        {"a 1048581-byte frame", {}, 1048577, false, "response-unavailable", {false}},
        {"a 1048580-byte frame", {}, 1048576, true, nullptr, {true}},
    };
    for (const auto& row : rows) {
        behaviour->answerBytes = row.answer.value_or(0);
        // Keeps the answer pending while the notes are broadcast, so it is the last frame to join
        // the queue.
        behaviour->ordinaryDelay = 1s;
        {
            std::lock_guard hold(behaviour->lock);
            behaviour->ordinaryWrites.clear();
        }
        std::vector<std::string> steps = {writeStep(framed(initializeMessage())), "r:1"};
        if (row.answer) steps.push_back(writeStep(framed(requestMessage("companion.getState", "{}", 10, now()))));
        if (!row.reads) steps.push_back("hold");
        auto c = client(steps);
        ASSERT_TRUE(waitForReport(completed(*c))) << row.name;
        // Lets the request reach the handler and fall asleep; a clock moved earlier would not
        // release its answer.
        pumpFor(100ms);
        for (std::size_t size : row.notes) server->broadcast(noteOf(size));
        pumpFor(50ms);
        clock->advance(1s);
        pumpFor(100ms);
        if (row.reason) {
            EXPECT_TRUE(waitForReport(disconnected(*c, row.reason))) << row.name;
        } else {
            EXPECT_TRUE(pumpUntil([&] {
                std::lock_guard hold(behaviour->lock);
                return !behaviour->ordinaryWrites.empty();
            })) << row.name;
            const auto frames = framesIn(finish(*c));
            ASSERT_EQ(frames.size(), 2u) << row.name;
            // The largest message arrives whole, behind the initialize answer.
            EXPECT_EQ(frames[1].size(), 1048576u) << row.name;
        }
        {
            std::lock_guard hold(behaviour->lock);
            EXPECT_EQ(behaviour->ordinaryWrites, row.answerWrites) << row.name;
        }
        // The client is ended before its server is replaced, so it cannot linger into the next
        // row.
        c.reset();
        restart();
    }
}

TEST_F(ClientsTest, AnAnswerForADepartedClientIsNotWritten) {
    behaviour->ordinaryDelay = 1s;
    // The whole answer is read: a peer that dies with bytes unread resets the
    // connection, which the server rightly reports as a failed read.
    auto departing = client({writeStep(framed(initializeMessage())), "m:req-init-1",
                             writeStep(framed(requestMessage("companion.getState", "{}", 10, now()))), "hold"});
    ASSERT_TRUE(waitForReport(completed(*departing)));
    // The request must be with the handler before the client is killed, so that its answer comes
    // due for a connection that no longer exists.
    pumpFor(100ms);
    ::kill(departing->pid(), SIGKILL);
    ASSERT_TRUE(waitForReport(disconnected(*departing, "peer-closed")));
    // The next client most likely gets the same descriptor number.
    auto next = client({writeStep(framed(initializeMessage())), "hold"});
    ASSERT_TRUE(waitForReport(completed(*next)));
    // The departed client's answer falls due now, while the next client is connected and ready to
    // receive.
    clock->advance(1s);
    EXPECT_TRUE(pumpUntil([&] {
        std::lock_guard hold(behaviour->lock);
        return !behaviour->ordinaryWrites.empty();
    }));
    {
        std::lock_guard hold(behaviour->lock);
        // The answer is given up and reported as not written, even though its descriptor number
        // may be open again.
        EXPECT_EQ(behaviour->ordinaryWrites, std::vector<bool>{false});
    }
    const auto frames = framesIn(finish(*next));
    // Nothing but its own initialize answer reached the new client, so the old answer did not go
    // to the wrong connection.
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(support::JSON::parse(frames[0])["id"], "req-init-1");
    EXPECT_FALSE(sawReport(disconnected(*next, "response-unavailable")));
}

}  // namespace norvalis::app::control_transport::transport_test
