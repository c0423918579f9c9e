/*
 * Seals an open source file, publishes a clone of it under a new name and withdraws that clone
 * again, checking each step against real files on disk. The tests seal src/audio.bin through the
 * fixture, publish into pub, and then compare the returned outcome or error with what is left in
 * the two directories. Hooks handed over at sealing take effect later, inside publish: they
 * replace the clone, falsify the digest or inject a failure between two steps. A failure before
 * the clone exists is an error of the call, while a failure after it becomes a needsRecovery
 * outcome with the clone left in place.
 */
#include "norvalis/app/support/handle_bound_publication.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "norvalis/support/hash.hpp"
#include "private_filesystem_fixture.hpp"

namespace norvalis::app::support::testing {
namespace {

namespace pfs = norvalis_private_filesystem;
using Outcome = HandleBoundPublicationOutcome;
using Fence = HandleBoundPublicationPendingFence;

// A clone that copies: the build machines' file systems may not clone.
int copyingClone(int source, int directory, const char* name) {
    // O_EXCL makes a taken name fail with EEXIST rather than be overwritten, which the
    // existing-destination test relies on. Mode 0600 gives the copy the private permissions the
    // publication test checks.
    const UniqueFd out(::openat(directory, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    // The errno of openat is left as it is, because the hook reports like a system call: -1 with
    // the reason in errno.
    if (!out) return -1;
    char buffer[65536];
    off_t offset = 0;
    for (;;) {
        // pread keeps its own offset, so the file position that the source descriptor shares with
        // its duplicates does not move.
        const ssize_t got = ::pread(source, buffer, sizeof buffer, offset);
        if (got < 0) return -1;
        if (got == 0) return 0;
        if (::write(out.get(), buffer, static_cast<std::size_t>(got)) != got) return -1;
        offset += got;
    }
}

// Gives each test the directories src and pub and holds the descriptor the source is sealed from.
// Tests prepare or spoil files with the base class helpers and seal through the two methods here.
class HandleBoundPublicationTest : public PrivateFilesystemTest {
public:
    void SetUp() override {
        PrivateFilesystemTest::SetUp();
        makeDirectory("src");
        makeDirectory("pub");
    }

    void TearDown() override {
        // Closes the source before the base class tears down, so the fixture has no file open by
        // then.
        sourceDescriptor_.reset();
        PrivateFilesystemTest::TearDown();
    }

    // Writes and opens the source; the sealed file keeps its own duplicate.
    std::expected<std::shared_ptr<SealedRegularFile>, PlatformError> sealSource(
        const std::string& content, HandleBoundFilePublicationHooks hooks = copyingHooks(),
        std::optional<std::uint64_t> expectedSize = std::nullopt) {
        writeFile("src/audio.bin", content);
        return sealOpened(content.size(), std::move(hooks), expectedSize);
    }

    // Seals whatever stands at src/audio.bin without writing it, so a test can first change its
    // links, mode or owner. The expected size is size unless expectedSize overrides it. A
    // non-empty url replaces only the path told to seal; the descriptor still comes from the
    // standard path, so a refusal can be pinned on the spelling alone.
    std::expected<std::shared_ptr<SealedRegularFile>, PlatformError> sealOpened(
        std::size_t size, HandleBoundFilePublicationHooks hooks = copyingHooks(),
        std::optional<std::uint64_t> expectedSize = std::nullopt, const std::string& url = "") {
        // Replaces the descriptor of an earlier sealing; files sealed before work on their own
        // duplicates.
        sourceDescriptor_ = UniqueFd(::open(path("src/audio.bin").c_str(), O_RDONLY | O_CLOEXEC));
        EXPECT_TRUE(sourceDescriptor_.valid());
        return SealedRegularFile::seal(url.empty() ? path("src/audio.bin") : url, sourceDescriptor_.get(),
                                       expectedSize.value_or(size), std::move(hooks));
    }

    // Replaces the clone and nothing else. Passing {} for the hooks instead leaves the system
    // clone in use.
    static HandleBoundFilePublicationHooks copyingHooks() {
        HandleBoundFilePublicationHooks hooks;
        hooks.clone = copyingClone;
        return hooks;
    }

    // Null when the outcome is another alternative. The pointer leads into the outcome, which must
    // outlive it.
    static const Outcome::needsRecovery* recoveryOf(const Outcome& outcome) {
        return std::get_if<Outcome::needsRecovery>(&outcome.value);
    }

    UniqueFd sourceDescriptor_;
};

// 150,000 bytes take copyingClone three reads, of 65,536, 65,536 and 18,928 bytes, so a copy cut
// off at a buffer boundary would show in the digest and in the read-back.
TEST_F(HandleBoundPublicationTest, PublishesAVerifiedPrivateCopyAndWithdrawsIt) {
    const std::string content = pseudoRandomBytes(150'000, 1);
    auto sealed = sealSource(content);
    ASSERT_TRUE(sealed.has_value()) << sealed.error().code;
    EXPECT_EQ((*sealed)->sourceURL(), path("src/audio.bin"));
    EXPECT_TRUE((*sealed)->isIntact());

    const auto outcome = (*sealed)->publish(path("pub/out.bin"));
    ASSERT_TRUE(outcome.has_value()) << outcome.error().code;
    const auto* published = std::get_if<Outcome::published>(&outcome->value);
    ASSERT_NE(published, nullptr) << outcome->value.index();
    const auto& file = *published->file;
    const HandleBoundPublicationReceipt& receipt = file.receipt();
    EXPECT_EQ(receipt.destinationURL, path("pub/out.bin"));
    // Ties the receipt to the file attested at sealing, not just to a path that may name another
    // file later.
    EXPECT_EQ(receipt.sourceIdentity, (*sealed)->attestedIdentity());
    EXPECT_EQ(receipt.sha256Hex, norvalis::support::sha256_hex(content));
    // The destination digest is optional, since an unconfirmed clone may lack one. This comparison
    // therefore asks both that it is present and that it matches the source's.
    EXPECT_EQ(receipt.destinationSHA256Hex, receipt.sha256Hex);
    EXPECT_TRUE(file.isIntact());

    struct stat status {};
    // lstat does not follow links, so a symbolic link under the name would be seen as itself.
    ASSERT_EQ(::lstat(path("pub/out.bin").c_str(), &status), 0);
    // The mask drops the file type and keeps the permission bits together with set-user-ID,
    // set-group-ID and sticky.
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(status.st_nlink, 1u);
    EXPECT_EQ(readFile("pub/out.bin"), content);
    EXPECT_EQ(readFile("src/audio.bin"), content);

    // Withdrawing can be repeated: the second call finds the file already gone and still succeeds.
    EXPECT_TRUE(published->file->withdraw(content.size(), receipt.sha256Hex).has_value());
    EXPECT_TRUE(published->file->withdraw(content.size(), receipt.sha256Hex).has_value());
    // An empty directory also shows that no temporary name was left beside the published one.
    EXPECT_TRUE(namesIn("pub").empty());
    EXPECT_FALSE(published->file->isIntact());
    // The wrong expectation is refused whatever the state.
    EXPECT_EQ(published->file->withdraw(content.size() + 1, receipt.sha256Hex).error(), pfs::posixError(ESTALE));
}

// Zero bytes are a valid size: sealing still attests a digest, and the receipt carries the same
// one for the clone.
TEST_F(HandleBoundPublicationTest, AnEmptySourceSealsAndPublishes) {
    auto sealed = sealSource("");
    ASSERT_TRUE(sealed.has_value());
    const std::string empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    EXPECT_EQ((*sealed)->attestation().wholeSHA256Hex, empty);
    const auto outcome = (*sealed)->publish(path("pub/empty.bin"));
    ASSERT_TRUE(outcome.has_value());
    const auto* published = std::get_if<Outcome::published>(&outcome->value);
    ASSERT_NE(published, nullptr);
    EXPECT_EQ(published->file->receipt().destinationSHA256Hex, empty);
}

TEST_F(HandleBoundPublicationTest, AnExistingDestinationIsLeftUntouched) {
    auto sealed = sealSource("sealed content");
    ASSERT_TRUE(sealed.has_value());
    // Written after sealing, so only publish can meet it. Its mode 0644 differs from the 0600 of a
    // published copy, so a replacement would show in the mode as well as in the content.
    writeFile("pub/out.bin", "theirs", 0644);
    const auto viaHook = (*sealed)->publish(path("pub/out.bin"));
    ASSERT_TRUE(viaHook.has_value());
    // A taken name is an outcome, not an error: publish returns a value whose alternative says so.
    EXPECT_TRUE(std::holds_alternative<Outcome::destinationExists>(viaHook->value));

    // The system clone refuses the taken name the same way.
    auto plain = sealSource("sealed content", {});
    ASSERT_TRUE(plain.has_value());
    const auto viaSystem = (*plain)->publish(path("pub/out.bin"));
    ASSERT_TRUE(viaSystem.has_value());
    EXPECT_TRUE(std::holds_alternative<Outcome::destinationExists>(viaSystem->value));
    EXPECT_EQ(readFile("pub/out.bin"), "theirs");
    EXPECT_EQ(modeOf("pub/out.bin"), 0644u);
}

// Once the clone exists, a failure no longer fails the call. Publish returns needsRecovery with
// the fence that was still pending and, where keepsFile is set, a handle to the file with its
// receipt.
TEST_F(HandleBoundPublicationTest, UnconfirmedClonesStayAndNameThePendingFence) {
    const std::string content = pseudoRandomBytes(70'000, 2);
    const auto failing = [] { return std::expected<void, PlatformError>(std::unexpect, pfs::posixError(EIO)); };
    // keepsFile tells whether publishedFile must be non-null. receiptHasDigest is looked at only
    // when it is, so in the first row it has no effect.
    struct Case {
        std::string name;
        std::function<void(HandleBoundFilePublicationHooks&)> arrange;
        bool keepsFile;
        Fence fence;
        bool receiptHasDigest;
    };
    // The last three rows trace the order of the steps. A failure after the clone leaves the file
    // fence pending, one after the file fence leaves the directory fence, and one after the
    // directory fence leaves the reattestation.
    const Case cases[] = {
        {"a digest that lies while source and clone are stable",
         [](HandleBoundFilePublicationHooks& h) {
             // The string has the length of a SHA-256 in hex but does not match the content, so
             // the comparison fails although the bytes on disk are right.
             h.destinationHash = [](int, std::uint64_t) -> std::expected<std::string, PlatformError> {
                 return std::string(64, '0');
             };
         },
         false, Fence::file, true},
        {"a digest that lies after the source changed: the clone is handed back",
         [this](HandleBoundFilePublicationHooks& h) {
             // The hook runs when the clone is already made, so the write alters the source alone.
             // The clone keeps the old bytes, as the read-back in the loop confirms, while the
             // source no longer fits its attestation.
             h.destinationHash = [this](int, std::uint64_t) -> std::expected<std::string, PlatformError> {
                 const UniqueFd fd(::open(path("src/audio.bin").c_str(), O_WRONLY | O_CLOEXEC));
                 EXPECT_EQ(::pwrite(fd.get(), "S", 1, 0), 1);
                 return std::string(64, '0');
             };
         },
         true, Fence::file, true},
        {"a digest that fails",
         [](HandleBoundFilePublicationHooks& h) {
             // No digest was obtained here, so the file is handed back with a receipt that has no
             // destination digest.
             h.destinationHash = [](int, std::uint64_t) -> std::expected<std::string, PlatformError> {
                 return std::unexpected(pfs::posixError(EIO));
             };
         },
         true, Fence::file, false},
        {"afterClone fails", [&](HandleBoundFilePublicationHooks& h) { h.afterClone = failing; }, true, Fence::file,
         true},
        {"afterFileFence fails", [&](HandleBoundFilePublicationHooks& h) { h.afterFileFence = failing; }, true,
         Fence::directory, true},
        {"afterDirectoryFence fails", [&](HandleBoundFilePublicationHooks& h) { h.afterDirectoryFence = failing; },
         true, Fence::reattestation, true},
    };
    // Numbers the names out-0.bin, out-1.bin and so on. The clones of earlier rows stay in pub,
    // and a shared name would end in destinationExists.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HandleBoundFilePublicationHooks hooks = copyingHooks();
        c.arrange(hooks);
        // Writes the source anew, which also undoes the change the second row made to it.
        auto sealed = sealSource(content, hooks);
        ASSERT_TRUE(sealed.has_value());
        const std::string name = "out-" + std::to_string(n++) + ".bin";
        const auto outcome = (*sealed)->publish(path("pub/" + name));
        ASSERT_TRUE(outcome.has_value());
        const auto* recovery = recoveryOf(*outcome);
        ASSERT_NE(recovery, nullptr) << outcome->value.index();
        EXPECT_EQ(recovery->pendingFence, c.fence);
        ASSERT_EQ(recovery->publishedFile != nullptr, c.keepsFile);
        if (recovery->publishedFile) {
            EXPECT_EQ(recovery->publishedFile->receipt().destinationSHA256Hex.has_value(), c.receiptHasDigest);
        }
        // Nothing is deleted on a failure path.
        EXPECT_EQ(readFile("pub/" + name), content);
    }
}

// A clone that cannot be made on this file system or across volumes is an outcome with a reason,
// which a caller can act on; another errno such as EACCES comes back as the error of the call.
TEST_F(HandleBoundPublicationTest, RefusedClonesCreateNothing) {
    struct Case {
        std::string name;
        int error;
        std::optional<Outcome> outcome;  // none: publishing fails with the error
    };
    const Case cases[] = {
        {"no cloning on this file system", ENOTSUP,
         Outcome{Outcome::unsupportedClone{HandleBoundCloneUnsupportedReason::filesystem}}},
        {"another volume", EXDEV, Outcome{Outcome::unsupportedClone{HandleBoundCloneUnsupportedReason::crossVolume}}},
        {"permission", EACCES, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HandleBoundFilePublicationHooks hooks;
        // Fails the way a system call does, with errno set and -1 returned, and creates no file.
        hooks.clone = [error = c.error](int, int, const char*) {
            errno = error;
            return -1;
        };
        auto sealed = sealSource("content", hooks);
        ASSERT_TRUE(sealed.has_value());
        const auto result = (*sealed)->publish(path("pub/out.bin"));
        if (c.outcome) {
            ASSERT_TRUE(result.has_value());
            const auto* refused = std::get_if<Outcome::unsupportedClone>(&result->value);
            ASSERT_NE(refused, nullptr);
            EXPECT_EQ(refused->reason, std::get<Outcome::unsupportedClone>(c.outcome->value).reason);
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), pfs::posixError(c.error));
        }
        EXPECT_TRUE(namesIn("pub").empty());
    }
}

TEST_F(HandleBoundPublicationTest, TheSystemCloneOnAFileSystemThatCannotCloneCreatesNothing) {
    // Probe the file system first: where it clones, this case cannot happen.
    writeFile("probe-source", "probe");
    {
        // The inner block closes both probe descriptors before the sealing starts. Source and
        // target lie in the same tree because FICLONE works only within one file system.
        const UniqueFd probeSource(::open(path("probe-source").c_str(), O_RDONLY | O_CLOEXEC));
        const UniqueFd probeTarget(::open(path("probe-target").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        const bool clones = ::ioctl(probeTarget.get(), FICLONE, probeSource.get()) == 0;
        if (clones) GTEST_SKIP() << "the test file system clones";
    }
    auto sealed = sealSource("content", {});
    ASSERT_TRUE(sealed.has_value());
    const auto result = (*sealed)->publish(path("pub/out.bin"));
    ASSERT_TRUE(result.has_value()) << result.error().code;
    const auto* refused = std::get_if<Outcome::unsupportedClone>(&result->value);
    ASSERT_NE(refused, nullptr) << result->value.index();
    EXPECT_EQ(refused->reason, HandleBoundCloneUnsupportedReason::filesystem);
    // FICLONE fills a file that is already open, so a refusal could leave an empty target behind;
    // none may remain.
    EXPECT_TRUE(namesIn("pub").empty());
}

// Each row breaks one condition and leaves the others met, so the EPERM can be traced to that
// condition.
TEST_F(HandleBoundPublicationTest, OnlyAPrivateSourceOfTheExpectedSizeSeals) {
    struct Case {
        std::string name;
        std::function<void(HandleBoundPublicationTest&)> arrange;
        std::optional<std::uint64_t> expectedSize;
        int error;
    };
    const Case cases[] = {
        {"a second link",
         [](HandleBoundPublicationTest& t) {
             ASSERT_EQ(::link(t.path("src/audio.bin").c_str(), t.path("src/again.bin").c_str()), 0);
         },
         std::nullopt, EPERM},
        {"group readable",
         [](HandleBoundPublicationTest& t) { ASSERT_EQ(::chmod(t.path("src/audio.bin").c_str(), 0640), 0); },
         std::nullopt, EPERM},
        {"another owner", [](HandleBoundPublicationTest& t) { t.chownTo("src/audio.bin", otherUser); }, std::nullopt,
         EPERM},
        {"an extended access list",
         [](HandleBoundPublicationTest& t) {
             t.setAccessAcl("src/audio.bin",
                            encodeAcl({{0x01, 6, 0}, {0x02, 4, 1000}, {0x04, 0, 0}, {0x10, 4, 0}, {0x20, 0, 0}}));
             // Changing the access list can alter the group bits of the mode. Setting 0600 again
             // makes the mode look private, so only the list itself is left as a ground for
             // refusal.
             ASSERT_EQ(::chmod(t.path("src/audio.bin").c_str(), 0600), 0);
         },
         std::nullopt, EPERM},
        {"another size than expected", [](HandleBoundPublicationTest&) {}, 3, EPERM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        // A link left by the first row would make the later rows fail for its reason. The
        // error_code overload does not throw when there is nothing to remove.
        std::filesystem::remove(path("src/again.bin"), ignored);
        writeFile("src/audio.bin", "content");
        c.arrange(*this);
        // 7 is the length of "content". Only the last row overrides it, with 3.
        const auto sealed = sealOpened(7, copyingHooks(), c.expectedSize);
        ASSERT_FALSE(sealed.has_value());
        EXPECT_EQ(sealed.error(), pfs::posixError(c.error));
    }
}

TEST_F(HandleBoundPublicationTest, PathsAreAdmittedOnlyInStandardForm) {
    writeFile("src/audio.bin", "content");
    // Covers a dot inside the path, a dot-dot, a trailing slash, a final dot and a relative path.
    // The descriptor is opened from the proper path each time, so EINVAL can only come from the
    // spelling.
    for (const std::string& url : {path("src/./audio.bin"), path("pub/../src/audio.bin"), path("src/audio.bin/"),
                                   path("src/."), std::string("src/audio.bin")}) {
        const auto sealed = sealOpened(7, copyingHooks(), std::nullopt, url);
        ASSERT_FALSE(sealed.has_value()) << url;
        EXPECT_EQ(sealed.error(), pfs::posixError(EINVAL)) << url;
    }
    // The same file seals under its plain path, which shows that nothing but the spelling was
    // refused before.
    auto sealed = sealOpened(7);
    ASSERT_TRUE(sealed.has_value());
    // The last two end without a file name to publish under; the first two would resolve to
    // pub/out.bin but are still refused.
    for (const std::string& url : {path("pub/./out.bin"), path("src/../pub/out.bin"), path("pub/.."), path("pub/")}) {
        const auto result = (*sealed)->publish(url);
        ASSERT_FALSE(result.has_value()) << url;
        EXPECT_EQ(result.error(), pfs::posixError(EINVAL)) << url;
    }
    EXPECT_TRUE(namesIn("pub").empty());
    // The explicit length 3 keeps the NUL inside the string. A C call would stop at it and use the
    // name "a".
    EXPECT_FALSE(pfs::isPublishableName(std::string("a\0b", 3)));
}

TEST_F(HandleBoundPublicationTest, ASourceChangedAfterSealingIsNotCloned) {
    struct Case {
        std::string name;
        std::function<void(HandleBoundPublicationTest&)> change;
    };
    const Case cases[] = {
        {"moved away",
         [](HandleBoundPublicationTest& t) {
             ASSERT_EQ(::rename(t.path("src/audio.bin").c_str(), t.path("src/moved.bin").c_str()), 0);
         }},
        {"replaced",
         [](HandleBoundPublicationTest& t) {
             // The new file has the same bytes and the same name, so only its identity gives the
             // exchange away.
             t.writeFile("src/other.bin", "content");
             ASSERT_EQ(::rename(t.path("src/other.bin").c_str(), t.path("src/audio.bin").c_str()), 0);
         }},
        {"written",
         [](HandleBoundPublicationTest& t) {
             const UniqueFd fd(::open(t.path("src/audio.bin").c_str(), O_WRONLY | O_CLOEXEC));
             // One byte changes and the size stays 7, so a check of the size alone would miss it.
             ASSERT_EQ(::pwrite(fd.get(), "C", 1, 0), 1);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        std::filesystem::remove(path("src/moved.bin"), ignored);
        // Proves that publish noticed the change before it cloned, not afterwards. It is declared
        // ahead of the sealed file, whose hook writes to it.
        bool cloned = false;
        HandleBoundFilePublicationHooks hooks;
        hooks.clone = [&cloned](int source, int directory, const char* name) {
            cloned = true;
            return copyingClone(source, directory, name);
        };
        auto sealed = sealSource("content", hooks);
        ASSERT_TRUE(sealed.has_value());
        c.change(*this);
        EXPECT_FALSE((*sealed)->isIntact());
        const auto result = (*sealed)->publish(path("pub/out.bin"));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), pfs::posixError(ESTALE));
        EXPECT_FALSE(cloned);
    }
}

// With no clone made yet there is nothing to recover, so the hook's own error comes back
// unchanged, first from seal and then from publish.
TEST_F(HandleBoundPublicationTest, HookFailuresBeforeTheCloneFailTheCall) {
    HandleBoundFilePublicationHooks refusing = copyingHooks();
    std::optional<StopAudioAttestation> heard;
    // Called during sealing with the finished attestation; its refusal makes seal itself fail. The
    // copy kept in heard shows the digest was already complete.
    refusing.sourceAttestation =
        [&heard](const StopAudioAttestation& attestation) -> std::expected<void, PlatformError> {
        heard = attestation;
        return std::unexpected(pfs::posixError(ECANCELED));
    };
    const auto refused = sealSource("content", refusing);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), pfs::posixError(ECANCELED));
    ASSERT_TRUE(heard.has_value());
    EXPECT_EQ(heard->wholeSHA256Hex, norvalis::support::sha256_hex(std::string_view("content")));

    HandleBoundFilePublicationHooks stopping = copyingHooks();
    // Runs inside publish, so sealing with this hook still succeeds.
    stopping.beforeClone = [] { return std::expected<void, PlatformError>(std::unexpect, pfs::posixError(ECANCELED)); };
    auto sealed = sealSource("content", stopping);
    ASSERT_TRUE(sealed.has_value());
    const auto result = (*sealed)->publish(path("pub/out.bin"));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), pfs::posixError(ECANCELED));
    EXPECT_TRUE(namesIn("pub").empty());
}

TEST_F(HandleBoundPublicationTest, WithdrawingRemovesOnlyTheFileThatWasPublished) {
    struct Case {
        std::string name;
        std::function<void(HandleBoundPublicationTest&)> change;
        bool succeeds;
        std::string remaining;  // what is left under the name afterwards, "" for nothing
    };
    const std::string content = "published content";
    const Case cases[] = {
        {"modified",
         [](HandleBoundPublicationTest& t) {
             // Overwrites one byte in place: name, identity and length stay, and only the content
             // tells.
             const UniqueFd fd(::open(t.path("pub/out.bin").c_str(), O_WRONLY | O_CLOEXEC));
             ASSERT_EQ(::pwrite(fd.get(), "P", 1, 0), 1);
         },
         false, "Published content"},
        {"given a second link",
         [](HandleBoundPublicationTest& t) {
             // With a second link, removing this name would not remove the data, so withdraw
             // refuses and leaves the name.
             ASSERT_EQ(::link(t.path("pub/out.bin").c_str(), t.path("pub/again.bin").c_str()), 0);
         },
         false, "published content"},
        {"removed and the name reused",
         [](HandleBoundPublicationTest& t) {
             // The published file is already gone, which counts as withdrawn. The new file under
             // the same name is not the published one and must stay.
             ASSERT_EQ(::unlink(t.path("pub/out.bin").c_str()), 0);
             t.writeFile("pub/out.bin", "someone else's");
         },
         true, "someone else's"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        // Rows leave files behind, and a taken destination would turn the next publish into
        // destinationExists.
        std::filesystem::remove(path("pub/out.bin"), ignored);
        std::filesystem::remove(path("pub/again.bin"), ignored);
        auto sealed = sealSource(content);
        ASSERT_TRUE(sealed.has_value());
        const auto outcome = (*sealed)->publish(path("pub/out.bin"));
        ASSERT_TRUE(outcome.has_value());
        const auto* published = std::get_if<Outcome::published>(&outcome->value);
        ASSERT_NE(published, nullptr);
        c.change(*this);
        // The size and digest passed are the original ones in all rows, so an ESTALE comes from
        // the state of the file and not from a wrong expectation.
        const auto withdrawn = published->file->withdraw(content.size(), norvalis::support::sha256_hex(content));
        EXPECT_EQ(withdrawn.has_value(), c.succeeds);
        if (!c.succeeds) {
            EXPECT_EQ(withdrawn.error(), pfs::posixError(ESTALE));
        }
        EXPECT_EQ(readFile("pub/out.bin"), c.remaining);
    }
}

TEST_F(HandleBoundPublicationTest, DirectoriesAreOpenedThroughTheVerifiedWalk) {
    const auto opened = HandleBoundPublicationDirectory::open(path("pub"));
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ((*opened)->url(), path("pub"));
    EXPECT_TRUE((*opened)->isIntact());
    // The open directory moves along with the rename while its path comes to name a new one.
    // isIntact notices that the two no longer agree, though pub exists again.
    ASSERT_EQ(::rename(path("pub").c_str(), path("pub-moved").c_str()), 0);
    makeDirectory("pub");
    EXPECT_FALSE((*opened)->isIntact());

    // A directory that others can read and search is refused, while the one made with the default
    // mode was accepted.
    makeDirectory("open", 0755);
    const auto loose = HandleBoundPublicationDirectory::open(path("open"));
    ASSERT_FALSE(loose.has_value());
    EXPECT_EQ(loose.error().code, EPERM);
    EXPECT_EQ(HandleBoundPublicationDirectory::open(path("pub/../src")).error(), pfs::posixError(EINVAL));
}

}  // namespace
}  // namespace norvalis::app::support::testing
