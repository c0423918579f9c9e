// Sealed journal records: the stored layout checked byte for byte and opened
// with OpenSSL alone, what binds a record to its journal and position, and the
// checks every record read back passes.

#include <cstring>

#include <openssl/evp.h>

#include "journal_fixture.hpp"

namespace norvalis::recording::journal_test {
namespace {

using audio_key::diagnostics::EncryptionEvent;

// The frame inside a sealed record, decrypted with OpenSSL directly: nothing
// of the journal's own code takes part.
std::optional<std::vector<std::uint8_t>> openssl_open(const std::vector<std::uint8_t>& key,
                                                      std::span<const std::uint8_t> record,
                                                      const std::vector<std::uint8_t>& aad) {
    // The 40 bytes around the ciphertext are 24 of header (magic, version, length, nonce) and 16
    // of tag, so a record of 1108 bytes holds 1068. The caller must pass at least 40 bytes, as the
    // unsigned subtraction would wrap below that.
    const std::size_t length = record.size() - 40;
    std::vector<std::uint8_t> plain(length);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    // The order of the calls matters: the nonce length is set before the nonce is given, the
    // associated data goes in with a null output before the ciphertext, and the tag is set before
    // the final call. That last call compares the tag, so a wrong key, nonce, position or identity
    // shows up there and not while decrypting.
    bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
              EVP_DecryptInit_ex(ctx, nullptr, nullptr, key.data(), record.data() + 12) == 1 &&
              EVP_DecryptUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1 &&
              EVP_DecryptUpdate(ctx, plain.data(), &n, record.data() + 24, static_cast<int>(length)) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16,
                                  const_cast<std::uint8_t*>(record.data() + 24 + length)) == 1 &&
              EVP_DecryptFinal_ex(ctx, plain.data() + n, &n) == 1;
    // Freed before the result is looked at, so a refused record releases the context too.
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return std::nullopt;
    return plain;
}

// Label with its NUL, the stored header, the logical position, the identity.
std::vector<std::uint8_t> table_aad(std::span<const std::uint8_t> header, std::uint64_t position,
                                    std::string_view identity) {
    // An array and not a pointer, so that sizeof below counts the terminating NUL: 32 bytes go in.
    const char label[] = "velmora-norvalis/local-audio/v1";  // 31 characters and the NUL
    std::vector<std::uint8_t> aad(label, label + sizeof label);
    // The whole stored header is authenticated, nonce included. With a seven-character identity
    // the result is 32 + 24 + 8 + 7 = 71 bytes.
    aad.insert(aad.end(), header.begin(), header.begin() + 24);
    // Big-endian, high byte first: position 1068 is 0x42C and ends in the bytes 04 2C.
    for (int shift = 56; shift >= 0; shift -= 8) aad.push_back(static_cast<std::uint8_t>(position >> shift));
    aad.insert(aad.end(), identity.begin(), identity.end());
    return aad;
}

class SealedRecords : public JournalDirTest {};

// Follows one journal from its bare marker to its first record, and checks the reported numbers,
// the bytes on disk and the decrypted frame against each other.
TEST_F(SealedRecords, CreateLeavesMarkerAndOneFrameHasTheStoredLayout) {
    auto journal = journal::create(dir_, "rec1.mfrm", "epoch-1", test_key());
    ASSERT_TRUE(journal) << journal.error().to_string();
    // Read before anything is appended: a new journal already has its file, holding four bytes and
    // no record.
    const auto marker = file_bytes(path("rec1.mfrm"));
    EXPECT_EQ(std::string(marker.begin(), marker.end()), "MENC");
    struct stat st {};
    ASSERT_EQ(::stat(path("rec1.mfrm").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // 480 samples of two bytes make a payload of 960. The frame header adds 108, which gives the
    // logical length 1068, and sealing adds 40, which gives the stored length 1108.
    const auto chunk = pcm_chunk(1, 480, 7);
    auto appended = journal->append(chunk);
    ASSERT_TRUE(appended) << appended.error().to_string();
    EXPECT_EQ(appended->logical_position, 0u);
    EXPECT_EQ(appended->next_logical_position, 1068u);
    EXPECT_EQ(appended->stored_length, 1108u);
    EXPECT_EQ(journal->logical_length(), 1068u);
    EXPECT_EQ(journal->physical_length(), 1108u);

    const auto bytes = file_bytes(path("rec1.mfrm"));
    // 1108 and not 1112: the marker is not kept in front of the record, its four bytes are the
    // magic of the first record.
    ASSERT_EQ(bytes.size(), 1108u);
    // Magic, version 1 and the frame length, both numbers big-endian: 0x042C is 1068, the length
    // of the plain frame without the sealing overhead.
    const std::uint8_t head[] = {'M', 'E', 'N', 'C', 0, 0, 0, 1, 0x00, 0x00, 0x04, 0x2C};
    EXPECT_TRUE(std::equal(std::begin(head), std::end(head), bytes.begin()));

    // The file holds a single record, so its bytes can be passed whole, both as the record and as
    // the source of the header in the associated data.
    const auto plain = openssl_open(test_key_bytes(), bytes, table_aad(bytes, 0, "epoch-1"));
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, appended->frame);
    EXPECT_EQ(std::string(plain->begin(), plain->begin() + 4), "MSTR");
    // The payload follows the 108-byte frame header unchanged.
    EXPECT_TRUE(std::equal(chunk.payload.begin(), chunk.payload.end(), plain->begin() + 108));
    // Bound to its position and its identity: the same bytes with another
    // position or identity in the associated data do not open.
    EXPECT_FALSE(openssl_open(test_key_bytes(), bytes, table_aad(bytes, 1108, "epoch-1")));
    EXPECT_FALSE(openssl_open(test_key_bytes(), bytes, table_aad(bytes, 0, "epoch-2")));
}

// Logical positions count plain frame bytes and file offsets count sealed ones, so they drift
// apart by 40 with each record. The first record starts at 0 in both, which is why a second one is
// needed to tell them apart.
TEST_F(SealedRecords, SecondRecordBindsTheLogicalPositionNotTheFileOffset) {
    auto journal = journal::create(dir_, "rec.mfrm", "epoch-1", test_key());
    ASSERT_TRUE(journal);
    ASSERT_TRUE(journal->append(pcm_chunk(1, 480)));
    ASSERT_TRUE(journal->append(pcm_chunk(2, 100)));
    const auto bytes = file_bytes(path("rec.mfrm"));
    // The second record has 100 samples, so 200 bytes of payload, 108 of frame header and 40 of
    // sealing: 348, for a file of 1456.
    ASSERT_EQ(bytes.size(), 1108u + 200 + 108 + 40);
    // The span starts at the second record's own header, because both helpers read the header and
    // nonce from the front of what they get.
    const std::span<const std::uint8_t> second(bytes.data() + 1108, bytes.size() - 1108);
    EXPECT_TRUE(openssl_open(test_key_bytes(), second, table_aad(second, 1068, "epoch-1")));
    EXPECT_FALSE(openssl_open(test_key_bytes(), second, table_aad(second, 1108, "epoch-1")));
}

// Key, identity, position and frame are the same in both journals, so the nonce is the one input
// left that can make the records differ. GCM loses its protection when a nonce repeats under one
// key.
TEST_F(SealedRecords, SameFrameAppendedTwiceGivesDifferentRecords) {
    auto first = journal::create(dir_, "a.mfrm", "epoch-1", test_key());
    auto second = journal::create(dir_, "b.mfrm", "epoch-1", test_key());
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(first->append(pcm_chunk(1, 480)));
    ASSERT_TRUE(second->append(pcm_chunk(1, 480)));
    const auto a = file_bytes(path("a.mfrm"));
    const auto b = file_bytes(path("b.mfrm"));
    ASSERT_EQ(a.size(), b.size());
    EXPECT_FALSE(std::equal(a.begin() + 12, a.begin() + 24, b.begin() + 12)) << "nonces repeat";
    EXPECT_NE(a, b);
}

TEST_F(SealedRecords, ReopenedWithWrongIdentityOrNoKey) {
    {
        // The inner scope destroys the writing journal before the file is opened again, so the
        // cursors checked below have to come from the stored records.
        auto journal = journal::create(dir_, "rec1.mfrm", "epoch-1", test_key());
        ASSERT_TRUE(journal);
        ASSERT_TRUE(journal->append(pcm_chunk(1, 480)));
    }
    // The expected length is the logical 1068, not the 1108 bytes of the file.
    auto reopened = journal::open(dir_, "rec1.mfrm", "epoch-1", 1068, journal::OpenMode::Exact, test_key());
    ASSERT_TRUE(reopened) << reopened.error().to_string();
    EXPECT_EQ(reopened->cursor(journal::Lane::Microphone), (journal::LaneCursor{1, 480}));
    EXPECT_EQ(reopened->cursor(journal::Lane::System), (journal::LaneCursor{0, 0}));
    EXPECT_TRUE(reopened->sealed());

    struct Case {
        const char* what;
        std::string_view identity;
        std::optional<audio_encryption::AudioKey> key;
        Kind kind;
    };
    // A wrong identity changes the associated data and a wrong key changes the cipher, and both
    // end as the same Crypto error. A missing key has a kind of its own, so a caller can tell it
    // from a record that does not open.
    const Case cases[] = {
        {"another identity", "epoch-2", test_key(), Kind::Crypto},
        {"another key", "epoch-1", test_key(0x10), Kind::Crypto},
        {"no key", "epoch-1", std::nullopt, Kind::KeyMissing},
    };
    for (const auto& c : cases) {
        auto opened = journal::open(dir_, "rec1.mfrm", c.identity, 1068, journal::OpenMode::Exact, c.key);
        ASSERT_FALSE(opened) << c.what;
        EXPECT_EQ(opened.error().kind, c.kind) << c.what;
    }
}

TEST_F(SealedRecords, ChangedByteIsCryptoAndCountsOneFailedAttempt) {
    {
        auto journal = journal::create(dir_, "rec.mfrm", "epoch-1", test_key());
        ASSERT_TRUE(journal);
        ASSERT_TRUE(journal->append(pcm_chunk(1, 480)));
    }
    const auto original = file_bytes(path("rec.mfrm"));
    // A nonce byte, a ciphertext byte, a tag byte.
    for (const std::size_t at : {std::size_t{12}, std::size_t{24 + 500}, original.size() - 1}) {
        // Each pass starts from the original bytes, so one changed byte is under test at a time:
        // offsets 12, 524 and 1107 of the 1108.
        auto changed = original;
        changed[at] ^= 0x01;
        write_bytes(path("rec.mfrm"), changed);
        // The counts grow from pass to pass, so they are read again just before each open and
        // compared as differences. One attempt more, one failure more and no success also shows
        // that the record is not tried twice.
        const auto attempts = counted(EncryptionEvent::AudioDecryptAttempt);
        const auto failures = counted(EncryptionEvent::AudioDecryptFailed);
        const auto successes = counted(EncryptionEvent::AudioDecryptSucceeded);
        auto opened = journal::open(dir_, "rec.mfrm", "epoch-1", 1068, journal::OpenMode::Exact, test_key());
        ASSERT_FALSE(opened) << at;
        EXPECT_EQ(opened.error().kind, Kind::Crypto) << at;
        EXPECT_EQ(counted(EncryptionEvent::AudioDecryptAttempt), attempts + 1) << at;
        EXPECT_EQ(counted(EncryptionEvent::AudioDecryptFailed), failures + 1) << at;
        EXPECT_EQ(counted(EncryptionEvent::AudioDecryptSucceeded), successes) << at;
    }
}

// Uses the sealing functions without a journal, so the position is simply what the caller passes.
// Ten samples make a frame of 128 bytes and a record of 168.
TEST(RecordLayer, OpenRefusesBadHeadersAndMovedRecords) {
    const auto key = test_key();
    auto frame = network::record_audio_streaming_contract::encode_frame_v2("epoch-1", pcm_chunk(1, 10), 0, 0);
    ASSERT_TRUE(frame);
    auto record = audio_encryption::seal_frame_record(key, "epoch-1", 64, *frame);
    ASSERT_TRUE(record);
    ASSERT_EQ(record->size(), frame->size() + 40);
    auto opened = audio_encryption::open_frame_record(key, "epoch-1", 64, *record);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, *frame);

    // Changes one byte of a copy, so the cases do not affect each other. Offset 0 is in the magic,
    // 7 is the low byte of the version and 11 the low byte of the length.
    const auto with = [&](std::size_t at, std::uint8_t value) {
        auto copy = *record;
        copy[at] = value;
        return copy;
    };
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        std::uint64_t position;
    };
    // The first case has intact bytes and fails through its position alone. In the third the
    // header claims 129 bytes of frame where the record holds 128. The last has 39 bytes, one less
    // than header and tag need together.
    const Case cases[] = {
        {"other position", *record, 0},
        {"version 2", with(7, 2), 64},
        {"length one more", with(11, static_cast<std::uint8_t>((*record)[11] + 1)), 64},
        {"magic", with(0, 'X'), 64},
        {"shorter than its header", std::vector<std::uint8_t>(record->begin(), record->begin() + 39), 64},
    };
    for (const auto& c : cases) {
        auto refused = audio_encryption::open_frame_record(key, "epoch-1", c.position, c.bytes);
        ASSERT_FALSE(refused) << c.what;
        EXPECT_EQ(refused.error().kind, Kind::Crypto) << c.what;
    }

    // AES-256 takes 32 bytes, so 31 is the nearest length that must be refused.
    auto short_key = audio_encryption::key_from_bytes(std::vector<std::uint8_t>(31, 1));
    ASSERT_FALSE(short_key);
    EXPECT_EQ(short_key.error().kind, Kind::Crypto);

    // The record layer takes frames of 108 to 262252 bytes only.
    EXPECT_FALSE(audio_encryption::seal_frame_record(key, "epoch-1", 0, std::vector<std::uint8_t>(107)));
    EXPECT_FALSE(audio_encryption::seal_frame_record(key, "epoch-1", 0, std::vector<std::uint8_t>(262'253)));
    // These 108 zero bytes are no valid frame and are sealed all the same: at this layer the
    // length decides, not the content.
    EXPECT_TRUE(audio_encryption::seal_frame_record(key, "epoch-1", 0, std::vector<std::uint8_t>(108)));
}

// Reads one record from bytes with the record reader, strictly.
journal::RecordRead read_one(const std::vector<std::uint8_t>& bytes, std::uint64_t position,
                             const audio_encryption::AudioKey* key, bool tolerant = false) {
    // The result has two levels: the outer one is an error or a success, the inner one is a record
    // or none. A null key means that no key is at hand, and position is the logical one.
    journal::MemorySource source(bytes);
    return journal_storage::read_record(source, "epoch-1", position, tolerant, key);
}

TEST(RecordReader, StoredLengthsOutsideTheFrameRangeAreCrypto) {
    const auto key = test_key();
    // One below the smallest frame and one above the largest. 262253 is 0x4006D and is stored as
    // 00 04 00 6D.
    for (const std::uint32_t length : {107u, 262'253u}) {
        std::vector<std::uint8_t> bytes = {'M', 'E', 'N', 'C', 0, 0, 0, 1};
        for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(length >> shift));
        // Zeros fill the record up to the length it claims, 147 bytes for the first case, so that
        // it is not reported as a torn record, which would be Corrupt.
        bytes.resize(24 + length + 16);
        auto read = read_one(bytes, 0, &key);
        ASSERT_FALSE(read) << length;
        EXPECT_EQ(read.error().kind, Kind::Crypto) << length;
    }
    // A silence frame is the smallest frame: 108 bytes, a 148-byte record.
    auto frame = network::record_audio_streaming_contract::encode_frame_v2(
        "epoch-1", network::record_stream::silence_chunk(2, 100, 3), 0, 0);
    ASSERT_TRUE(frame);
    // Silence has no payload: its 100 samples exist as a count in the frame header.
    ASSERT_EQ(frame->size(), 108u);
    auto record = audio_encryption::seal_frame_record(key, "epoch-1", 0, *frame);
    ASSERT_TRUE(record);
    auto read = read_one(*record, 0, &key);
    ASSERT_TRUE(read && *read);
    EXPECT_EQ((*read)->stored_length, 148u);
    EXPECT_EQ((*read)->chunk.encoding, 3);
    EXPECT_EQ((*read)->chunk.sample_count, 100u);
}

TEST(RecordReader, MarkerAloneAndTornRecords) {
    const auto key = test_key();
    // No bytes at all (a vector without storage) is no record either.
    auto nothing = read_one({}, 0, &key);
    ASSERT_TRUE(nothing);
    EXPECT_FALSE(*nothing);
    const std::vector<std::uint8_t> marker = {'M', 'E', 'N', 'C'};
    auto empty = read_one(marker, 0, &key);
    ASSERT_TRUE(empty);
    EXPECT_FALSE(*empty) << "the bare marker is an empty journal";
    // The same four bytes mean something else at a later position: a journal that should already
    // hold 1068 logical bytes cannot be empty, so a strict read fails and a tolerant one reports
    // no record.
    auto later = read_one(marker, 1068, &key);
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().kind, Kind::Corrupt);
    auto tolerated = read_one(marker, 1068, &key, true);
    ASSERT_TRUE(tolerated);
    EXPECT_FALSE(*tolerated);

    auto frame = network::record_audio_streaming_contract::encode_frame_v2("epoch-1", pcm_chunk(1, 10), 0, 0);
    auto record = audio_encryption::seal_frame_record(key, "epoch-1", 0, *frame);
    // The cuts fall inside the magic, inside the nonce and one byte before the end of the tag. A
    // strict read calls each of them Corrupt and not Crypto, which keeps missing bytes apart from
    // bytes that fail authentication.
    for (const std::size_t keep : {std::size_t{2}, std::size_t{20}, record->size() - 1}) {
        const std::vector<std::uint8_t> torn(record->begin(), record->begin() + static_cast<std::ptrdiff_t>(keep));
        auto strict = read_one(torn, 0, &key);
        ASSERT_FALSE(strict) << keep;
        EXPECT_EQ(strict.error().kind, Kind::Corrupt) << keep;
        auto tolerant = read_one(torn, 0, &key, true);
        ASSERT_TRUE(tolerant) << keep;
        EXPECT_FALSE(*tolerant) << keep;
    }
    auto without_key = read_one(*record, 0, nullptr);
    ASSERT_FALSE(without_key);
    EXPECT_EQ(without_key.error().kind, Kind::KeyMissing);
}

TEST(PlainFrameReader, RebuildsEveryFrameAndComparesItsHeader) {
    auto good = network::record_audio_streaming_contract::encode_frame_v2("epoch-1", pcm_chunk(1, 10), 0, 0);
    ASSERT_TRUE(good);
    const auto changed = [&](std::size_t at, std::uint8_t value) {
        auto copy = *good;
        copy[at] = value;
        return copy;
    };
    // Sample end equal to sample start: a frame no encoder makes.
    auto empty_span = *good;
    // Bytes 16 to 23 hold the sample start and 24 to 31 the sample end, so this copies the start
    // over the end.
    std::copy(empty_span.begin() + 16, empty_span.begin() + 24, empty_span.begin() + 24);

    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        std::string_view identity;
        Kind kind;
        std::uint8_t frame_code = 0;
    };
    // Offsets 5, 6 and 7 are version, lane and encoding, and 120 is the thirteenth payload byte.
    // Setting byte 23 to 20 moves the start to 20, past the end at 10. The equal span is the one
    // case reported as Frame, with code 2; the others leave the code at 0.
    const Case cases[] = {
        {"neither MSTR nor MENC", changed(0, 'X'), "epoch-1", Kind::Corrupt},
        {"version 3", changed(5, 3), "epoch-1", Kind::Corrupt},
        {"lane 3", changed(6, 3), "epoch-1", Kind::Corrupt},
        {"encoding 4", changed(7, 4), "epoch-1", Kind::Corrupt},
        {"payload byte (frame digest)", changed(120, static_cast<std::uint8_t>((*good)[120] ^ 1)), "epoch-1",
         Kind::Corrupt},
        {"digest byte", changed(80, static_cast<std::uint8_t>((*good)[80] ^ 1)), "epoch-1", Kind::Corrupt},
        {"other identity", *good, "epoch-2", Kind::Corrupt},
        {"sample end before start", changed(23, 20), "epoch-1", Kind::Corrupt},
        {"sample end equal to start", empty_span, "epoch-1", Kind::Frame, 2},
        {"torn payload", std::vector<std::uint8_t>(good->begin(), good->end() - 1), "epoch-1", Kind::Corrupt},
    };
    for (const auto& c : cases) {
        journal::MemorySource source(c.bytes);
        auto read = journal_storage::read_record(source, c.identity, 0, false, nullptr);
        ASSERT_FALSE(read) << c.what;
        EXPECT_EQ(read.error().kind, c.kind) << c.what;
        EXPECT_EQ(read.error().frame_code, c.frame_code) << c.what;
    }
    journal::MemorySource source(*good);
    // A plain frame is not tied to its position: it was encoded without the 500 and still reads.
    // The next position is 500 + 128 = 628, and the stored length has no sealing overhead. No key
    // is needed either.
    auto read = journal_storage::read_record(source, "epoch-1", 500, false, nullptr);
    ASSERT_TRUE(read && *read);
    EXPECT_EQ((*read)->frame, *good);
    EXPECT_EQ((*read)->next_logical_position, 500 + good->size());
    EXPECT_EQ((*read)->stored_length, good->size());
}

}  // namespace
}  // namespace norvalis::recording::journal_test
