// The start-up clean-up against real files in a private root, a really bound
// socket and the real single-owner lease.

#include "norvalis/app/control_bridge/stale_control_descriptor.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "bridge_test_root.hpp"
#include "norvalis/app/control_transport/capture_control_utilities.hpp"
#include "norvalis/app/control_transport/companion_control_coordinator.hpp"
#include "norvalis/app/settings/single_owner_lease.hpp"
#include "norvalis/app/support/control_files.hpp"

namespace norvalis::app::control_bridge {
namespace {

using control_bridge_test::exists;
using control_bridge_test::TemporaryRoot;
using Outcome = ExistingDescriptorOutcome;
namespace utilities = control_transport::norvalis_capture_control_utilities;

// One epoch feeds the directories, the socket path and the descriptor. They agree unless a case
// changes one of them, and that agreement is what the inspection checks.
constexpr const char* kEarlierEpoch = "3F2A1B0C-4D5E-4F60-8A7B-9C8D7E6F5A4B";

// An earlier instance's leftovers: its control directory with the
// descriptor it published, and its endpoint directory with the socket file
// it bound.
class Leftovers {
public:
    // Prepares the private directories and takes the lease but publishes nothing, so a case can
    // choose between descriptor, socket, both or neither. Failures are only recorded with EXPECT,
    // because an ASSERT macro cannot return from a constructor.
    Leftovers() {
        EXPECT_EQ(::mkdir(endpointRoot().c_str(), 0700), 0);
        EXPECT_TRUE(utilities::prepareControlDirectories(controlRoot(), kEarlierEpoch, endpointRoot()).has_value());
        auto lease = settings::VelmoraNorvalisSingleOwnerLease::acquire(lockPath());
        EXPECT_TRUE(lease.has_value());
        if (lease) lease_ = std::move(*lease);
    }

    std::string controlRoot() const { return root_ / "control"; }
    std::string endpointRoot() const { return root_ / "endpoints"; }
    std::string lockPath() const { return root_ / "native-owner.lock"; }
    std::string descriptor() const { return controlRoot() + "/stream-descriptor.json"; }
    // Uses the product's own derivation from epoch and root, so a published endpoint matches what
    // the inspection derives.
    std::string endpoint() const {
        return control_transport::NorvalisCaptureCompanionControlV2Coordinator::controlSocketURL(kEarlierEpoch,
                                                                                                 endpointRoot());
    }
    std::string endpointDirectory() const { return endpoint().substr(0, endpoint().rfind('/')); }
    // Valid only if the constructor got the lease; otherwise this would dereference null.
    const settings::VelmoraNorvalisSingleOwnerLease& lease() const { return *lease_; }

    void publish() {
        // The descriptor carries the identity of the control directory as it is on disk, so the
        // directory must exist before this is read.
        const auto rootIdentity = support::norvalis_private_filesystem::controlDirectoryIdentity(controlRoot());
        ASSERT_TRUE(rootIdentity.has_value());
        utilities::DescriptorInputs inputs;
        inputs.endpoint = endpoint();
        inputs.descriptorPath = descriptor();
        inputs.rootIdentity = *rootIdentity;
        inputs.ownerEpoch = kEarlierEpoch;
        inputs.startup = {std::string(64, 'c'), 7, 9};
        inputs.executablePath = "/usr/bin/velmora-norvalis";
        inputs.companionVersion = "1.0.0";
        ASSERT_TRUE(utilities::writeStreamDescriptor(inputs).has_value());
    }
    void bindSocket() { ASSERT_TRUE(control_bridge_test::bindSocketFile(endpoint())); }

    // Rewrites one member of the published descriptor, through the private
    // writer, so that only the member differs.
    void rewriteMember(const std::string& key, const support::JSON& value) {
        auto document =
            support::norvalis_private_filesystem::readControlJSON(descriptor(), utilities::descriptorByteLimit);
        // Stops here if the descriptor was not published first, since the document is dereferenced
        // next.
        ASSERT_TRUE(document.has_value());
        (*document)[key] = value;
        ASSERT_TRUE(support::norvalis_private_filesystem::writeControlJSON(*document, descriptor(),
                                                                           utilities::descriptorByteLimit)
                        .has_value());
    }

    // Makes the lease fail from now on, as when the lock file is replaced.
    void loseLease() {
        // After this the path names a new, empty file instead of the one that was locked, so
        // verifyOwns reports a filesystem error although the lease object still exists.
        ASSERT_EQ(::unlink(lockPath().c_str()), 0);
        control_bridge_test::writeFile(lockPath(), "");
    }

private:
    // Members are destroyed in reverse order, so the lease is given up before the root that holds
    // its lock file goes away.
    TemporaryRoot root_;
    std::unique_ptr<settings::VelmoraNorvalisSingleOwnerLease> lease_;
};

// One arrangement of leftovers and what must be left of it. The two flags describe the disk after
// the inspection, so descriptorRemains is also false where no descriptor was ever written.
struct InspectionCase {
    const char* name;
    std::function<void(Leftovers&)> arrange;
    Outcome outcome;
    bool descriptorRemains;
    bool socketRemains;
};

// Each refused row starts from leftovers that would be removed and spoils one thing about them.
// The answer is then retained, and both the descriptor and whatever lies at the socket path stay.
// Without a descriptor nothing vouches for the socket, so it stays as well and the answer is
// absent.
TEST(ExistingDescriptorInspection, RemovesOnlyWhatAnEarlierInstanceProvablyLeft) {
    const InspectionCase cases[] = {
        {"valid descriptor and its socket",
         [](Leftovers& l) {
             l.publish();
             l.bindSocket();
         },
         Outcome::removed, false, false},
        {"socket already gone", [](Leftovers& l) { l.publish(); }, Outcome::removed, false, false},
        {"no descriptor", [](Leftovers& l) { l.bindSocket(); }, Outcome::absent, false, true},
        {"descriptor mode 0644",
         [](Leftovers& l) {
             l.publish();
             l.bindSocket();
             ::chmod(l.descriptor().c_str(), 0644);
         },
         Outcome::retained, true, true},
        {"descriptor of another user",
         [](Leftovers& l) {
             l.publish();
             l.bindSocket();
             // Giving a file to another user needs privilege on Linux, so this row and the one for
             // the socket depend on the test running with it.
             ASSERT_EQ(::chown(l.descriptor().c_str(), 65534, 65534), 0);
         },
         Outcome::retained, true, true},
        {"descriptor with two links",
         [](Leftovers& l) {
             l.publish();
             l.bindSocket();
             // A second hard link raises the link count to 2 without changing content, owner or
             // mode.
             ASSERT_EQ(::link(l.descriptor().c_str(), (l.controlRoot() + "/second-name").c_str()), 0);
         },
         Outcome::retained, true, true},
        {"platform windows",
         [](Leftovers& l) {
             l.publish();
             l.bindSocket();
             l.rewriteMember("platform", "windows");
         },
         Outcome::retained, true, true},
        {"transport windows-named-pipe",
         [](Leftovers& l) {
             l.publish();
             l.bindSocket();
             l.rewriteMember("transport", "windows-named-pipe");
         },
         Outcome::retained, true, true},
        {"protocol version 1",
         [](Leftovers& l) {
             l.publish();
             l.bindSocket();
             l.rewriteMember("protocolVersion", 1);
         },
         Outcome::retained, true, true},
        {"endpoint not derived from the owner epoch",
         [](Leftovers& l) {
             l.publish();
             l.bindSocket();
             // Still inside the endpoint root, but the directory name is not the one that follows
             // from the epoch in the same descriptor.
             l.rewriteMember("endpoint", l.endpointRoot() + "/velmora-norvalis-other/control.sock");
         },
         Outcome::retained, true, true},
        {"endpoint outside the endpoint root",
         [](Leftovers& l) {
             l.publish();
             l.bindSocket();
             l.rewriteMember("endpoint", "/tmp/velmora-norvalis-0-" + std::string(kEarlierEpoch) + "/control.sock");
         },
         Outcome::retained, true, true},
        {"not a descriptor",
         [](Leftovers& l) {
             l.publish();
             l.bindSocket();
             // A text in place of a number keeps the file valid JSON but makes it unreadable as a
             // descriptor.
             l.rewriteMember("pid", "twelve");
         },
         Outcome::retained, true, true},
        {"socket replaced by a regular file",
         [](Leftovers& l) {
             l.publish();
             // The path and its directory stay correct and only the kind of file is wrong, so the
             // inspection must look at the type before it removes anything.
             control_bridge_test::writeFile(l.endpoint(), "not a socket");
             ::chmod(l.endpoint().c_str(), 0600);
         },
         Outcome::retained, true, true},
        {"socket of another user",
         [](Leftovers& l) {
             l.publish();
             l.bindSocket();
             ASSERT_EQ(::chown(l.endpoint().c_str(), 65534, 65534), 0);
         },
         Outcome::retained, true, true},
        {"socket directory open to the group",
         [](Leftovers& l) {
             l.publish();
             l.bindSocket();
             ::chmod(l.endpointDirectory().c_str(), 0750);
         },
         Outcome::retained, true, true},
        {"socket directory reached through a link",
         [](Leftovers& l) {
             // No socket is bound here, hence the false for socketRemains. The real directory is
             // moved aside and a symbolic link takes its name, so the path still resolves, yet the
             // descriptor has to stay.
             l.publish();
             const std::string real = l.endpointRoot() + "/elsewhere";
             ASSERT_EQ(::rename(l.endpointDirectory().c_str(), real.c_str()), 0);
             ASSERT_EQ(::symlink(real.c_str(), l.endpointDirectory().c_str()), 0);
         },
         Outcome::retained, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // New leftovers for each row, because a row changes files on disk and the lease covers one
        // root.
        Leftovers leftovers;
        c.arrange(leftovers);
        const auto outcome = inspectExistingDescriptor(leftovers.controlRoot(), leftovers.lockPath(), leftovers.lease(),
                                                       leftovers.endpointRoot());
        ASSERT_TRUE(outcome.has_value());
        EXPECT_EQ(*outcome, c.outcome);
        EXPECT_EQ(exists(leftovers.descriptor()), c.descriptorRemains);
        EXPECT_EQ(exists(leftovers.endpoint()), c.socketRemains);
        // The emptied socket directory goes with a removal, only then.
        EXPECT_EQ(exists(leftovers.endpointDirectory()), c.outcome != Outcome::removed);
        EXPECT_TRUE(exists(leftovers.controlRoot()));
    }
}

TEST(ExistingDescriptorInspection, ASocketDirectoryHoldingAnythingElseStays) {
    Leftovers leftovers;
    leftovers.publish();
    leftovers.bindSocket();
    // A directory can only be removed when it is empty. The foreign file keeps it in place, while
    // the socket and the descriptor still go and the answer is still removed.
    control_bridge_test::writeFile(leftovers.endpointDirectory() + "/not-ours", "kept");
    const auto outcome = inspectExistingDescriptor(leftovers.controlRoot(), leftovers.lockPath(), leftovers.lease(),
                                                   leftovers.endpointRoot());
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, Outcome::removed);
    EXPECT_FALSE(exists(leftovers.endpoint()));
    EXPECT_TRUE(exists(leftovers.endpointDirectory() + "/not-ours"));
}

struct LostLeaseCase {
    const char* name;
    bool socket;
    // The lease check that fails first (1 is the check before anything).
    int failingCheck;
    bool socketRemains;
};

// The lease is checked again before each removal. With a socket there are three checks: before
// looking, before the socket and before the descriptor; without one there are two. Losing it at
// the third leaves the descriptor without its socket, a state that the "socket already gone" row
// above shows a later start can finish.
TEST(ExistingDescriptorInspection, ALeaseLostBetweenStepsStopsEveryFurtherRemoval) {
    const LostLeaseCase cases[] = {
        {"before the first look", true, 1, true},
        {"before the socket is removed", true, 2, true},
        {"after the socket, before the descriptor", true, 3, false},
        {"before the descriptor alone is removed", false, 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Leftovers leftovers;
        leftovers.publish();
        if (c.socket) leftovers.bindSocket();
        int checks = 0;
        const auto outcome = inspectExistingDescriptor(
            leftovers.controlRoot(),
            [&]() -> std::expected<void, settings::VelmoraNorvalisOwnerLeaseError> {
                // The lock file is replaced inside the chosen check and before the real
                // verification, so that very check fails. With failingCheck 2, the first call
                // passes and the second reports the loss.
                if (++checks == c.failingCheck) leftovers.loseLease();
                return leftovers.lease().verifyOwns(leftovers.lockPath());
            },
            leftovers.endpointRoot());
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error().kind, settings::VelmoraNorvalisOwnerLeaseError::Kind::filesystem);
        // An equal count proves that the inspection stopped at the first failure and did not ask
        // again.
        EXPECT_EQ(checks, c.failingCheck) << "no step ran after the lost lease";
        EXPECT_TRUE(exists(leftovers.descriptor()));
        EXPECT_EQ(exists(leftovers.endpoint()), c.socketRemains);
    }
}

// The lease is valid, but for a different path. Holding some lock is not enough: the path given
// must be the one the lease covers, or the inspection fails and leaves both files.
TEST(ExistingDescriptorInspection, AnotherLockFileIsNotTheLeaseHeld) {
    Leftovers leftovers;
    leftovers.publish();
    leftovers.bindSocket();
    const auto outcome = inspectExistingDescriptor(leftovers.controlRoot(), leftovers.controlRoot() + "/other.lock",
                                                   leftovers.lease(), leftovers.endpointRoot());
    ASSERT_FALSE(outcome.has_value());
    EXPECT_TRUE(exists(leftovers.descriptor()));
    EXPECT_TRUE(exists(leftovers.endpoint()));
}

}  // namespace
}  // namespace norvalis::app::control_bridge
