/*
 * Checks that an open file is hashed into a record of its whole digest, one digest per chunk and a
 * root digest that ties them to the file's identity. openSource opens a file and takes its
 * identity, then attest hands both to make, with a reader that a test can replace to log requests,
 * change the file midway or fail. Results are compared with hashes of the known content or with an
 * expected POSIX error. Further tests pass parts straight to create, pin the byte layout of the
 * root input, and try the identity's own predicates.
 */
#include "norvalis/app/support/stop_audio_attestation.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "norvalis/support/hash.hpp"
#include "private_filesystem_fixture.hpp"

namespace norvalis::app::support::testing {
namespace {

namespace pfs = norvalis_private_filesystem;
using Attestation = StopAudioAttestation;

// 4 MiB, or 4,194,304 bytes; the layout test below pins the same value as the bytes 00 40 00 00.
constexpr std::uint64_t attestChunk = Attestation::chunkByteCount;

class StopAudioAttestationTest : public PrivateFilesystemTest {
public:
    // The base class compares descriptor tables in its TearDown, which runs before members are
    // destroyed, so source_ has to be closed first.
    void TearDown() override {
        source_.reset();
        PrivateFilesystemTest::TearDown();
    }

    // Opens a file read-only and answers its descriptor's identity.
    HandleBoundFileIdentity openSource(const std::string& relative) {
        source_ = UniqueFd(::open(path(relative).c_str(), O_RDONLY | O_CLOEXEC));
        // EXPECT is used because ASSERT cannot return from a function with a result. After a
        // failure the caller goes on with an empty identity.
        EXPECT_TRUE(source_.valid());
        auto identity = pfs::handleBoundIdentity(source_.get());
        EXPECT_TRUE(identity.has_value());
        return identity.value_or(HandleBoundFileIdentity{});
    }

    // The identity is passed apart from the descriptor, so a test can pair source_ with the
    // identity of another file. No progress callback is given. source_ must have been opened by
    // openSource first.
    std::expected<Attestation, PlatformError> attest(const HandleBoundFileIdentity& identity,
                                                     const Attestation::Reader& reader = ::pread) {
        return Attestation::make(source_.get(), identity, {}, reader);
    }

    UniqueFd source_;
};

TEST_F(StopAudioAttestationTest, AnEmptyFileAttestsWithNoChunks) {
    writeFile("empty", "");
    const auto identity = openSource("empty");
    const auto attestation = attest(identity);
    ASSERT_TRUE(attestation.has_value()) << attestation.error().code;
    EXPECT_EQ(attestation->byteCount, 0u);
    EXPECT_EQ(attestation->wholeSHA256Hex, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_TRUE(attestation->chunks.empty());
    const auto whole = Attestation::decodeDigestHex(attestation->wholeSHA256Hex).value();
    const std::string input = Attestation::rootDigestInput(identity, 0, whole, {});
    // With no chunks just the fixed part is left: 43 bytes of tag, 4 of a constant, 80 of
    // identity, 8 of size, 4 of chunk size, 32 of whole digest and 4 of chunk count make 175.
    EXPECT_EQ(input.size(), 175u);
    EXPECT_EQ(attestation->rootSHA256Hex, norvalis::support::sha256_hex(input));
}

TEST_F(StopAudioAttestationTest, ChunksFollowTheFourMebibyteLayoutInOnePass) {
    struct Case {
        std::size_t size;
        std::vector<std::uint32_t> chunks;
    };
    // The sizes sit on both sides of a chunk boundary. Exactly one chunk must not yield an empty
    // second one, one byte more must yield a chunk of length 1, and the last case ends in a
    // partial chunk after two full ones.
    const Case cases[] = {
        {1, {1}},
        {attestChunk, {attestChunk}},
        {attestChunk + 1, {attestChunk, 1}},
        {2 * attestChunk + 70'000, {attestChunk, attestChunk, 70'000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const std::string content = pseudoRandomBytes(c.size, static_cast<unsigned>(c.size));
        writeFile("audio", content);
        // Taken after the write, since the identity includes the size and the modification time.
        // The loop rewrites the same file, so an identity from an earlier pass would be stale.
        const auto identity = openSource("audio");

        struct Request {
            std::size_t count;
            off_t offset;
        };
        std::vector<Request> requests;
        std::vector<std::uint64_t> progress;
        const auto attestation = Attestation::make(
            source_.get(), identity, [&](std::uint64_t hashed) { progress.push_back(hashed); },
            [&](int fd, void* buffer, std::size_t count, off_t offset) {
                // Logs what was asked for, not what pread returned, so the checks below judge the
                // request pattern itself.
                requests.push_back({count, offset});
                return ::pread(fd, buffer, count, offset);
            });
        ASSERT_TRUE(attestation.has_value()) << attestation.error().code;

        EXPECT_EQ(attestation->wholeSHA256Hex, norvalis::support::sha256_hex(content));
        ASSERT_EQ(attestation->chunks.size(), c.chunks.size());
        for (std::size_t k = 0; k < c.chunks.size(); ++k) {
            EXPECT_EQ(attestation->chunks[k].byteCount, c.chunks[k]);
            EXPECT_EQ(attestation->chunks[k].sha256Hex,
                      norvalis::support::sha256_hex(std::string_view(content).substr(k * attestChunk, c.chunks[k])));
        }
        // A chunk adds 40 bytes to the fixed 175: 4 of index, 4 of length and 32 of digest. Three
        // chunks give 295.
        EXPECT_EQ(Attestation::rootDigestInput(identity, c.size,
                                               Attestation::decodeDigestHex(attestation->wholeSHA256Hex).value(),
                                               attestation->chunks)
                      .size(),
                  175 + 40 * c.chunks.size());
        // Consecutive reads of at most one buffer, none across a chunk boundary.
        off_t expectedOffset = 0;
        for (const Request& request : requests) {
            EXPECT_EQ(request.offset, expectedOffset);
            EXPECT_LE(request.count, Attestation::readBufferBytes);
            // Compares the chunk of the first byte with that of the last. The - 1 matters for a
            // request that ends on a boundary: its last byte is 4,194,303, still in chunk 0, while
            // the end offset 4,194,304 would already count as chunk 1.
            EXPECT_EQ(static_cast<std::uint64_t>(request.offset) / attestChunk,
                      (static_cast<std::uint64_t>(request.offset) + request.count - 1) / attestChunk);
            expectedOffset += static_cast<off_t>(request.count);
        }
        // The requested counts add up to the file size, so nothing is read twice and nothing is
        // requested past the end.
        EXPECT_EQ(expectedOffset, static_cast<off_t>(c.size));
        ASSERT_FALSE(progress.empty());
        // Progress is a running total and not a step size, so its last value is the full size.
        EXPECT_EQ(progress.back(), c.size);
        // The descriptor's own offset never moved.
        EXPECT_EQ(::lseek(source_.get(), 0, SEEK_CUR), 0);
        // The same unchanged file attests equally.
        EXPECT_EQ(attest(identity), attestation);
    }
}

TEST_F(StopAudioAttestationTest, SizeLimitIsTwoGibibytesInclusive) {
    const int fd = ::open(path("sparse").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    // Extends the empty file without writing data, so the two gibibytes take up almost no disk
    // space.
    ASSERT_EQ(::truncate(path("sparse").c_str(), static_cast<off_t>(Attestation::maximumByteCount)), 0);
    // What a read of the sparse file gives, without the kernel copying two
    // gibibytes of zeros: the size is the point here, not the reading.
    std::uint64_t handedOut = 0;
    const auto atLimit = attest(openSource("sparse"), [&](int, void* buffer, std::size_t count, off_t offset) {
        EXPECT_EQ(static_cast<std::uint64_t>(offset), handedOut);
        // The buffer must be filled, as its bytes go into the digests.
        std::memset(buffer, 0, count);
        handedOut += count;
        return static_cast<ssize_t>(count);
    });
    ASSERT_TRUE(atLimit.has_value()) << atLimit.error().code;
    // 2,147,483,648 / 4,194,304 is exactly 512, so the last chunk is a full one and no 513th
    // follows.
    EXPECT_EQ(atLimit->chunks.size(), 512u);
    EXPECT_EQ(atLimit->chunks.back().byteCount, attestChunk);
    EXPECT_EQ(handedOut, Attestation::maximumByteCount);

    ASSERT_EQ(::truncate(path("sparse").c_str(), static_cast<off_t>(Attestation::maximumByteCount + 1)), 0);
    // Opened anew because the truncate changed the size, and the earlier identity would no longer
    // match. A single byte over the limit gives EFBIG.
    const auto over = attest(openSource("sparse"));
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error(), pfs::posixError(EFBIG));
}

TEST_F(StopAudioAttestationTest, AFileThatChangesWhileReadIsStale) {
    struct Case {
        std::string name;
        std::function<void(int)> change;
        int error;
    };
    // With null times futimens sets the current time, so "touched" differs in its times alone.
    // "grown" writes one byte at 200,000 and leaves a hole; the attested 100,000 bytes still read
    // in full, so comparing the identity is what finds it.
    const Case cases[] = {
        {"touched", [](int fd) { ASSERT_EQ(::futimens(fd, nullptr), 0); }, ESTALE},
        {"grown", [](int fd) { ASSERT_EQ(::pwrite(fd, "x", 1, 200'000), 1); }, ESTALE},
        // The reads end before the attested size.
        {"shrunk", [](int fd) { ASSERT_EQ(::ftruncate(fd, 10), 0); }, EIO},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile("audio", pseudoRandomBytes(100'000, 7));
        // source_ is read-only, so the change goes through a second descriptor for the same file.
        const UniqueFd writer(::open(path("audio").c_str(), O_RDWR | O_CLOEXEC));
        const auto identity = openSource("audio");
        bool changed = false;
        const auto attestation = attest(identity, [&](int fd, void* buffer, std::size_t count, off_t offset) {
            // The change happens once, inside the first read. That is after the identity check
            // that precedes reading, so it must be noticed by what comes later.
            if (!changed) {
                changed = true;
                c.change(writer.get());
            }
            return ::pread(fd, buffer, count, offset);
        });
        ASSERT_FALSE(attestation.has_value());
        EXPECT_EQ(attestation.error(), pfs::posixError(c.error));
    }
    // An identity that is not the descriptor's is refused before any read.
    writeFile("other", "other");
    // Both files hold five bytes, so their size cannot tell them apart; the refusal has to rest on
    // other fields such as the inode.
    const auto otherIdentity = openSource("other");
    writeFile("audio", "audio");
    openSource("audio");
    bool read = false;
    const auto refused = attest(otherIdentity, [&](int fd, void* buffer, std::size_t count, off_t offset) {
        read = true;
        return ::pread(fd, buffer, count, offset);
    });
    EXPECT_EQ(refused.error(), pfs::posixError(ESTALE));
    EXPECT_FALSE(read);
}

TEST_F(StopAudioAttestationTest, ReaderFailures) {
    writeFile("audio", pseudoRandomBytes(1000, 3));
    const auto identity = openSource("audio");
    struct Case {
        std::string name;
        // The last argument counts reader calls from zero, which lets a case fail on the first
        // call and succeed on the next.
        std::function<ssize_t(int, void*, std::size_t, off_t, int call)> reader;
        std::optional<int> error;  // none: attests
    };
    const Case cases[] = {
        {"interrupted once, then read",
         [](int fd, void* b, std::size_t n, off_t o, int call) -> ssize_t {
             if (call == 0) {
                 errno = EINTR;
                 return -1;
             }
             return ::pread(fd, b, n, o);
         },
         std::nullopt},
        {"a failing read",
         [](int, void*, std::size_t, off_t, int) -> ssize_t {
             errno = EACCES;
             return -1;
         },
         EACCES},
        {"an error without a POSIX code",
         [](int, void*, std::size_t, off_t, int) -> ssize_t {
             errno = 4321;
             return -1;
         },
         EIO},
        {"end of file before the size", [](int, void*, std::size_t, off_t, int) -> ssize_t { return 0; }, EIO},
        {"more than asked",
         [](int, void*, std::size_t n, off_t, int) -> ssize_t { return static_cast<ssize_t>(n) + 1; }, EIO},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        struct Request {
            std::size_t count;
            off_t offset;
        };
        std::vector<Request> requests;
        const auto result = attest(identity, [&](int fd, void* buffer, std::size_t count, off_t offset) {
            requests.push_back({count, offset});
            // The request is logged first, so size() - 1 is the index of the current call.
            return c.reader(fd, buffer, count, offset, static_cast<int>(requests.size()) - 1);
        });
        if (c.error) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), pfs::posixError(*c.error));
        } else {
            ASSERT_TRUE(result.has_value());
            // The 1000 bytes fit in one request, so the log holds the interrupted call and its
            // repeat and nothing else.
            ASSERT_EQ(requests.size(), 2u);
            EXPECT_EQ(requests[0].count, requests[1].count);  // the same request again
            EXPECT_EQ(requests[0].offset, requests[1].offset);
            EXPECT_EQ(result, attest(identity));
        }
    }
}

TEST_F(StopAudioAttestationTest, PartsMustAgreeWithEachOther) {
    // Gives a full chunk and a second one of 5 bytes, so a case can damage the short last chunk.
    writeFile("audio", pseudoRandomBytes(attestChunk + 5, 11));
    const auto identity = openSource("audio");
    const auto made = attest(identity);
    ASSERT_TRUE(made.has_value());
    const auto upper = [](std::string text) {
        for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return text;
    };
    // Works on a copy of the chunks, so each case differs from the valid record in one chunk and
    // made stays intact for the final comparison.
    const auto withChunk = [&](std::size_t k, auto change) {
        auto chunks = made->chunks;
        change(chunks[k]);
        return chunks;
    };
    // Identity and size agree with each other in this case, both one byte over the limit.
    HandleBoundFileIdentity larger = identity;
    larger.byteCount = Attestation::maximumByteCount + 1;
    struct Case {
        std::string name;
        HandleBoundFileIdentity identity;
        std::uint64_t byteCount;
        std::string whole;
        std::vector<Attestation::Chunk> chunks;
        int error;
    };
    // A fault in the whole digest, the size or the number of chunks gives EFBIG; a fault inside a
    // chunk gives EINVAL. The wrong length is 4 where the layout calls for 5.
    const Case cases[] = {
        {"upper-case whole digest", identity, made->byteCount, upper(made->wholeSHA256Hex), made->chunks, EFBIG},
        {"short whole digest", identity, made->byteCount, made->wholeSHA256Hex.substr(1), made->chunks, EFBIG},
        {"size not the identity's", identity, made->byteCount - 1, made->wholeSHA256Hex, made->chunks, EFBIG},
        {"size over the limit", larger, larger.byteCount, made->wholeSHA256Hex, made->chunks, EFBIG},
        {"a chunk missing", identity, made->byteCount, made->wholeSHA256Hex, {made->chunks[0]}, EFBIG},
        {"upper-case chunk digest", identity, made->byteCount, made->wholeSHA256Hex,
         withChunk(1, [&](Attestation::Chunk& c) { c.sha256Hex = upper(c.sha256Hex); }), EINVAL},
        {"chunk of the wrong length", identity, made->byteCount, made->wholeSHA256Hex,
         withChunk(1, [](Attestation::Chunk& c) { c.byteCount = 4; }), EINVAL},
    };
    for (const auto& c : cases) {
        const auto created = Attestation::create(c.identity, c.byteCount, c.whole, c.chunks);
        ASSERT_FALSE(created.has_value()) << c.name;
        EXPECT_EQ(created.error(), pfs::posixError(c.error)) << c.name;
    }
    // The same call with unaltered parts succeeds, so the refusals above come from the altered
    // part. create is given no root digest and has to derive it.
    EXPECT_EQ(Attestation::create(identity, made->byteCount, made->wholeSHA256Hex, made->chunks), made);
}

TEST(StopAudioAttestationLayoutTest, RootInputIsBigEndianInTheFixedOrder) {
    // The device has a different byte in each position, so a reversed byte order would show. The
    // negative seconds check that signed fields are encoded too.
    const HandleBoundFileIdentity identity{
        .device = 0x0102030405060708,
        .inode = 2,
        .byteCount = 5,
        .linkCount = 1,
        .generation = 0xA0B0C0D0,
        .owner = 1000,
        .mode = 0100600,
        .flags = 0,
        .modificationSeconds = -1,
        .modificationNanoseconds = 7,
        .changeSeconds = 8,
        .changeNanoseconds = 9,
    };
    norvalis::support::Sha256Digest whole{};
    whole.fill(0xEE);
    // The digests here are fillers, not hashes of anything: rootDigestInput lays out its arguments
    // without checking them against content. Sixty-four hex digits "a" become 32 bytes of 0xAA.
    const std::vector<Attestation::Chunk> chunks{{5, std::string(64, 'a')}};
    const std::string input = Attestation::rootDigestInput(identity, 5, whole, chunks);
    // 175 fixed bytes plus 40 for the one chunk.
    ASSERT_EQ(input.size(), 215u);
    const auto at = [&](std::size_t offset, std::size_t length) { return input.substr(offset, length); };
    // The explicit length keeps the closing NUL, which is part of the tag: 42 characters and one
    // zero byte. The other literals that contain zeros give their length for the same reason, as
    // they would otherwise be cut at the first one.
    EXPECT_EQ(at(0, 43), std::string("com.tavlin.velmora-norvalis.stopaudio.root\0", 43));
    EXPECT_EQ(at(43, 4), std::string("\0\0\0\1", 4));
    EXPECT_EQ(at(47, 8), "\x01\x02\x03\x04\x05\x06\x07\x08");
    EXPECT_EQ(at(79, 4), "\xA0\xB0\xC0\xD0");                   // generation
    // In two's complement -1 is eight bytes of 0xFF.
    EXPECT_EQ(at(95, 8), std::string(8, '\xFF'));               // modification seconds -1
    EXPECT_EQ(at(127, 8), std::string("\0\0\0\0\0\0\0\5", 8));  // byte count
    EXPECT_EQ(at(135, 4), std::string("\0\x40\0\0", 4));        // chunk size
    EXPECT_EQ(at(139, 32), std::string(32, '\xEE'));
    EXPECT_EQ(at(171, 4), std::string("\0\0\0\1", 4));          // chunk count
    // A chunk entry opens with its index and length, four bytes each, and the digest follows at
    // 175 + 8 = 183.
    EXPECT_EQ(at(175, 8), std::string("\0\0\0\0\0\0\0\5", 8));  // index 0, length 5
    EXPECT_EQ(at(183, 32), std::string(32, '\xAA'));
}

TEST(StopAudioAttestationLayoutTest, DigestTextIsSixtyFourLowerCaseDigits) {
    const std::string valid = "00ff" + std::string(60, 'a');
    // The upper-case and "0g" rows have the right length, so they are refused for their
    // characters. Accepting lower case alone gives a digest one text form, which is why hexString
    // can return the input unchanged.
    const std::pair<std::string, bool> cases[] = {
        {valid, true},
        {valid.substr(1), false},
        {valid + "0", false},
        {"00FF" + std::string(60, 'a'), false},
        {"0g" + std::string(62, 'a'), false},
        {"", false},
    };
    for (const auto& [text, accepted] : cases) {
        const auto digest = Attestation::decodeDigestHex(text);
        EXPECT_EQ(digest.has_value(), accepted) << text;
        if (digest) {
            // The second pair of digits is "ff", so it must land in byte 1.
            EXPECT_EQ((*digest)[1], 0xff);
            EXPECT_EQ(Attestation::hexString(*digest), text);
        }
    }
}

TEST(HandleBoundFileIdentityTest, PrivateAndUnlinkedForms) {
    // The owner is the uid of the running process, since isPrivate refuses another owner. The mode
    // 0100600 holds the regular-file type as well as the permissions.
    const HandleBoundFileIdentity base{.device = 1,
                                       .inode = 2,
                                       .byteCount = 3,
                                       .linkCount = 1,
                                       .generation = 4,
                                       .owner = static_cast<std::uint32_t>(::getuid()),
                                       .mode = 0100600,
                                       .flags = 0,
                                       .modificationSeconds = 5,
                                       .modificationNanoseconds = 6,
                                       .changeSeconds = 7,
                                       .changeNanoseconds = 8};
    struct Case {
        std::string name;
        std::function<void(HandleBoundFileIdentity&)> change;
        bool isPrivate;
    };
    // The owner must have read and write and the group nothing: 0400 fails as 0640 does. Mode
    // 04600 passes here, although hardenExistingFile would reduce it to 0600.
    const Case privacy[] = {
        {"as created", [](HandleBoundFileIdentity&) {}, true},
        {"set-user-id bit is not examined", [](HandleBoundFileIdentity& i) { i.mode = 0104600; }, true},
        {"group readable", [](HandleBoundFileIdentity& i) { i.mode = 0100640; }, false},
        {"owner read only", [](HandleBoundFileIdentity& i) { i.mode = 0100400; }, false},
        {"two links", [](HandleBoundFileIdentity& i) { i.linkCount = 2; }, false},
        {"append-only flag", [](HandleBoundFileIdentity& i) { i.flags = 0x20; }, false},
        {"another owner", [](HandleBoundFileIdentity& i) { i.owner += 1; }, false},
    };
    for (const auto& c : privacy) {
        HandleBoundFileIdentity identity = base;
        c.change(identity);
        EXPECT_EQ(identity.isPrivate(), c.isPrivate) << c.name;
    }

    // Unlinking a file moves its change time, so that field may differ. Size, modification time
    // and generation must still match, and the link count must have dropped to 0.
    const Case unlinked[] = {
        {"link gone, change time moved",
         [](HandleBoundFileIdentity& i) {
             i.linkCount = 0;
             i.changeSeconds = 99;
         },
         true},
        {"still linked", [](HandleBoundFileIdentity&) {}, false},
        {"link gone, size changed",
         [](HandleBoundFileIdentity& i) {
             i.linkCount = 0;
             i.byteCount = 4;
         },
         false},
        {"link gone, modified",
         [](HandleBoundFileIdentity& i) {
             i.linkCount = 0;
             i.modificationNanoseconds = 1;
         },
         false},
        {"link gone, another generation",
         [](HandleBoundFileIdentity& i) {
             i.linkCount = 0;
             i.generation = 9;
         },
         false},
    };
    for (const auto& c : unlinked) {
        HandleBoundFileIdentity current = base;
        c.change(current);
        // This table reuses the isPrivate field for the expected result of matchesUnlinked.
        EXPECT_EQ(current.matchesUnlinked(base), c.isPrivate) << c.name;
    }
    // The earlier state must have had exactly one link; going from 2 to 0 is refused even though
    // the other fields match.
    HandleBoundFileIdentity twoLinks = base;
    twoLinks.linkCount = 2;
    HandleBoundFileIdentity gone = base;
    gone.linkCount = 0;
    EXPECT_FALSE(gone.matchesUnlinked(twoLinks));
}

TEST_F(StopAudioAttestationTest, OnlyARegularFileHasAHandleBoundIdentity) {
    makeDirectory("folder");
    // The open itself succeeds, so the refusal concerns the type of entry and not a bad
    // descriptor. The -1 below covers the bad descriptor.
    const UniqueFd folder(::open(path("folder").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_FALSE(pfs::handleBoundIdentity(folder.get()).has_value());
    EXPECT_FALSE(pfs::handleBoundIdentity(-1).has_value());
    // Mode 0640 is not private, yet the file has an identity: taking one and judging it with
    // isPrivate are separate steps.
    writeFile("file", "abc", 0640);
    const auto identity = openSource("file");
    EXPECT_EQ(identity.byteCount, 3u);
    EXPECT_EQ(identity.mode & 07777, 0640u);
    EXPECT_EQ(identity.linkCount, 1u);
}

}  // namespace
}  // namespace norvalis::app::support::testing
