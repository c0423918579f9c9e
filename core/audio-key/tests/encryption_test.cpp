#include "norvalis/audio_key/encryption.hpp"

#include <random>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "key_lock.hpp"
#include "memory_secret_store.hpp"
#include "norvalis/support/hex.hpp"

namespace {

namespace enc = norvalis::audio_key;
using Bytes = std::vector<std::uint8_t>;
using enc::AudioKeyError;
using Kind = enc::AudioKeyError::Kind;

// The decoded result is dereferenced unchecked, so text must be valid hex.
Bytes hex(std::string_view text) { return *norvalis::support::hex_decode(text); }

Bytes as_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Byte i is first + i modulo 256: 32 bytes from 0xf0 run f0 to ff, then 00 to 0f. A count of zero
// gives an empty vector.
Bytes counting_bytes(std::size_t n, std::uint8_t first = 0) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(first + i);
    return out;
}

// Needs exactly 32 bytes, because the result is dereferenced unchecked and other lengths yield no
// key. Two calls with the same bytes give two keys that same_key tells apart.
enc::AudioSealingKey key_of(const Bytes& bytes) { return *enc::aead_key_from_bytes(bytes); }

// Published AES-256-GCM vectors (test cases 13, 14 and 16 of the original GCM paper).
TEST(AudioSealing, MatchesPublishedAesGcmVectors) {
    // The fields are hex text. The sealed value is the ciphertext with the tag appended, so the
    // second vector's 16 bytes of plaintext become 32.
    struct Vector {
        const char* key;
        const char* nonce;
        const char* aad;
        const char* plaintext;
        const char* sealed;
    };
    const Vector vectors[] = {
        {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "", "",
         "530f8afbc74536b9a963b4f1c4cb738b"},
        {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "",
         "00000000000000000000000000000000", "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
        {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
         "feedfacedeadbeeffeedfacedeadbeefabaddad2",
         "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa"
         "0de657ba637b39",
         "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393"
         "ba7a0abcc9f66276fc6ece0f4e1768cddf8853bb2d551b"},
    };
    for (const auto& v : vectors) {
        const auto key = key_of(hex(v.key));
        const auto sealed = enc::seal(key, hex(v.nonce), hex(v.aad), hex(v.plaintext));
        ASSERT_TRUE(sealed.has_value());
        EXPECT_EQ(*sealed, hex(v.sealed));
        EXPECT_EQ(enc::open(key, hex(v.nonce), hex(v.aad), *sealed), hex(v.plaintext));
    }
}

TEST(AudioSealing, AnyChangeOrWrongInputGivesNothing) {
    const auto key = key_of(counting_bytes(32));
    const Bytes nonce = counting_bytes(12, 100);
    const Bytes aad = as_bytes("lane=1;sequence=7");
    const Bytes plaintext = as_bytes("opus frame payload");
    const auto sealed = *enc::seal(key, nonce, aad, plaintext);
    ASSERT_EQ(sealed.size(), plaintext.size() + enc::kTagBytes);

    // Covers ciphertext and tag alike: 18 + 16 = 34 bytes, so 272 single-bit changes. Bit 17, for
    // example, is mask 2 in byte 2.
    for (std::size_t bit = 0; bit < sealed.size() * 8; ++bit) {
        Bytes flipped = sealed;
        flipped[bit / 8] ^= static_cast<std::uint8_t>(1U << (bit % 8));
        EXPECT_FALSE(enc::open(key, nonce, aad, flipped).has_value()) << "bit " << bit;
    }
    // These three calls change one input at a time (key, nonce, then associated data) while the
    // sealed bytes stay intact, so a refusal can be put down to that input.
    EXPECT_FALSE(enc::open(key_of(counting_bytes(32, 1)), nonce, aad, sealed).has_value());
    EXPECT_FALSE(enc::open(key, counting_bytes(12, 101), aad, sealed).has_value());
    EXPECT_FALSE(enc::open(key, nonce, as_bytes("lane=2;sequence=7"), sealed).has_value());
    // Fifteen bytes cannot hold a whole tag, so open has to refuse on length before it splits the
    // input.
    EXPECT_FALSE(enc::open(key, nonce, aad, Bytes(sealed.begin(), sealed.begin() + 15)).has_value());
    // The lengths sit on both sides of the required 12, plus zero and a full 16. Both directions
    // must refuse, not pad or cut the nonce.
    for (const std::size_t n : {0, 11, 13, 16}) {
        EXPECT_FALSE(enc::seal(key, counting_bytes(n), aad, plaintext).has_value()) << n;
        EXPECT_FALSE(enc::open(key, counting_bytes(n), aad, sealed).has_value()) << n;
    }
}

TEST(AudioSealing, EmptyPlaintextSealsToTheTagAlone) {
    const auto key = key_of(counting_bytes(32));
    const Bytes nonce(12, 7);
    const auto sealed = enc::seal(key, nonce, {}, {});
    ASSERT_TRUE(sealed.has_value());
    EXPECT_EQ(sealed->size(), enc::kTagBytes);
    // Compares with a result that holds an empty vector. A refused open holds no value at all and
    // would not be equal, so callers can tell empty audio from a failure.
    EXPECT_EQ(enc::open(key, nonce, {}, *sealed), Bytes{});
}

TEST(AudioSealing, RandomInputToOpenNeverOpens) {
    const auto key = key_of(counting_bytes(32));
    // The fixed seed repeats the same 2000 inputs on each run, so a failure can be reproduced.
    std::mt19937 rng(11);
    for (int i = 0; i < 2000; ++i) {
        // Lengths run from 0 to 63, so some inputs are too short for a tag. Nonces below run from
        // 10 to 14 bytes, so the length check and the tag check both get exercised.
        Bytes input(rng() % 64);
        for (auto& b : input) b = static_cast<std::uint8_t>(rng());
        Bytes nonce(10 + rng() % 5);
        for (auto& b : nonce) b = static_cast<std::uint8_t>(rng());
        EXPECT_FALSE(enc::open(key, nonce, input, input).has_value());
    }
}

TEST(AudioSealing, OneKeyServesSeveralThreadsAtOnce) {
    const auto key = key_of(counting_bytes(32));
    const Bytes aad = as_bytes("shared");
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it while the threads run. The rest is
        // captured by reference, which holds because the threads are joined before those locals go
        // away.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                const Bytes nonce = counting_bytes(12, static_cast<std::uint8_t>(t * 50 + i % 50));
                const Bytes plaintext = counting_bytes(static_cast<std::size_t>(i), static_cast<std::uint8_t>(t));
                const auto sealed = enc::seal(key, nonce, aad, plaintext);
                // The test for a missing value comes first, so a failed seal is counted without
                // being dereferenced.
                if (!sealed || enc::open(key, nonce, aad, *sealed) != plaintext) ++failures;
            }
        });
    }
    // Joining comes before the count is read, so it is final, and before the vector is destroyed,
    // since destroying a joinable thread ends the process.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST(AudioSealingKey, BuiltOnlyFromThirtyTwoBytesAndComparedByIdentity) {
    EXPECT_FALSE(enc::aead_key_from_bytes(counting_bytes(31)).has_value());
    EXPECT_FALSE(enc::aead_key_from_bytes(counting_bytes(33)).has_value());
    EXPECT_FALSE(enc::aead_key_from_bytes({}).has_value());

    const auto a = key_of(counting_bytes(32));
    const auto b = key_of(counting_bytes(32));
    const auto copy = a;
    // Identity follows copies, not contents: the copy matches a, while b does not, although it was
    // built from the same 32 bytes. A false from same_key therefore does not mean that the key
    // bytes differ.
    EXPECT_TRUE(enc::same_key(a, copy));
    EXPECT_FALSE(enc::same_key(a, b));
    // Separately built keys over the same bytes still seal alike.
    const Bytes nonce(12, 1);
    EXPECT_EQ(enc::seal(a, nonce, {}, as_bytes("x")), enc::seal(b, nonce, {}, as_bytes("x")));
}

TEST(AudioSealingKey, SqlcipherLiteralIsTheRawKeyInLowercaseHex) {
    // The run from 0xf0 wraps to 0x00, so the text shows both lowercase letters and bytes that
    // need a leading zero. Its length is 64 digits plus the x and two quotes, 67 in all.
    const auto literal = enc::sqlcipher_key_literal(key_of(counting_bytes(32, 0xf0)));
    EXPECT_EQ(literal.size(), 67U);
    EXPECT_EQ(literal.view(), "x'f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff000102030405060708090a0b0c0d0e0f'");
}

TEST(AudioKeyNames, ServiceAndAccountNames) {
    EXPECT_EQ(enc::audio_key_account(std::nullopt), "local-audio-key.v1");
    enc::GenerationIdBytes low{};
    for (std::size_t i = 0; i < low.size(); ++i) low[i] = static_cast<std::uint8_t>(i);
    const auto account = enc::audio_key_account(low);
    EXPECT_EQ(account, "local-audio-key.v1.000102030405060708090a0b0c0d0e0f");
    // 18 characters of base name, one dot and 32 hex digits for the 16 id bytes.
    EXPECT_EQ(account.size(), 51U);
    enc::GenerationIdBytes high{};
    high.fill(0xab);
    EXPECT_EQ(enc::audio_key_account(high), "local-audio-key.v1.abababababababababababababababab");
#ifdef NDEBUG
    // The expected name follows the NDEBUG setting of this test, so audio_key_service() must be
    // built with the same setting. The differing names keep keys of debug and release builds in
    // separate items.
    EXPECT_EQ(enc::audio_key_service(), "com.tavlin.velmora-norvalis.audio-encryption.v1");
#else
    EXPECT_EQ(enc::audio_key_service(), "com.tavlin.velmora-norvalis.dev.audio-encryption.v1");
#endif
}

// Key loads against the in-memory store.
class AudioKeyLoad : public ::testing::Test {
protected:
    static constexpr const char* kService = "test.audio-encryption";
    static constexpr const char* kAccount = "local-audio-key.v1";

    // A load that throws poisons the lock, and later loads in the same process would then report
    // LockFailed. Clearing it here keeps the tests independent of their order.
    void TearDown() override { enc::detail::key_lock().clear_poison(); }

    // The source points at store_ and its callback captures this, so it must not outlive the
    // fixture. load() builds a new one per call.
    enc::AudioKeySource source() {
        return enc::AudioKeySource{&store_,
                                   [this](std::span<std::uint8_t> out) {
                                       // Counted before the failure switch, so refused requests
                                       // count too. A count of zero proves that the generator was
                                       // not asked.
                                       ++random_calls_;
                                       if (!random_works_) return false;
                                       std::copy(generated_.begin(), generated_.end(), out.begin());
                                       return true;
                                   },
                                   kService};
    }

    // An empty generation selects the install account. Errors pass through unchanged, so tests can
    // compare both kind and status.
    std::expected<Bytes, AudioKeyError> load(bool create, std::optional<enc::GenerationIdBytes> generation = {}) {
        auto key = enc::load_or_create_audio_key(source(), generation, create);
        if (!key) return std::unexpected(key.error());
        return Bytes(key->bytes().begin(), key->bytes().end());
    }

    // Inserts an empty item when the account has none, as operator[] does. Use has_item() to check
    // for absence, or the check itself would create the item.
    Bytes& item(const char* account = kAccount) { return store_.items[{kService, account}]; }
    bool has_item() const { return store_.items.contains({kService, kAccount}); }

public:  // the failure table arranges these
    enc::MemorySecretStore store_;
    // The two keys share no byte value (0x40 to 0x5f against 0x80 to 0x9f), so the bytes a load
    // returns show whether they were generated or already stored.
    Bytes generated_ = counting_bytes(32, 0x40);
    Bytes other_ = counting_bytes(32, 0x80);
    bool random_works_ = true;
    int random_calls_ = 0;
};

TEST_F(AudioKeyLoad, ExistingKeyIsReturnedWithPromptsOffOnlyDuringTheLoad) {
    item() = other_;
    EXPECT_EQ(load(true), other_);
    EXPECT_EQ(random_calls_, 0);
    // The order matters: the prompt setting is read first so it can be put back, prompts go off
    // before the first call that could raise one, and they return before the release.
    EXPECT_EQ(store_.calls, (std::vector<std::string>{"interaction?", "interaction=false", "open", "find",
                                                      "interaction=true", "release"}));
    EXPECT_TRUE(store_.interaction);
}

TEST_F(AudioKeyLoad, MissingKeyWithoutCreationTouchesNeitherRandomNorAdd) {
    EXPECT_EQ(load(false), std::unexpected(AudioKeyError{Kind::NotFound}));
    EXPECT_EQ(random_calls_, 0);
    EXPECT_EQ(std::count(store_.calls.begin(), store_.calls.end(), "add"), 0);
    EXPECT_FALSE(has_item());
}

TEST_F(AudioKeyLoad, MissingKeyIsCreatedStoredAndReadBack) {
    EXPECT_EQ(load(true), generated_);
    EXPECT_EQ(random_calls_, 1);
    EXPECT_EQ(item(), generated_);
    // The second find is the read-back: a new key is returned after it has been fetched from the
    // store again, not straight from the generator.
    EXPECT_EQ(store_.calls, (std::vector<std::string>{"interaction?", "interaction=false", "open", "find", "add",
                                                      "find", "interaction=true", "release"}));
    // The next load finds it.
    EXPECT_EQ(load(false), generated_);
    EXPECT_EQ(random_calls_, 1);
}

TEST_F(AudioKeyLoad, GenerationKeysLiveUnderTheirOwnAccount) {
    item() = other_;
    enc::GenerationIdBytes generation{};
    generation.fill(0x0c);
    EXPECT_EQ(load(true, generation), generated_);
    // The account ends in the 16 generation bytes as hex. The install key next to it must keep its
    // own bytes.
    EXPECT_EQ(item("local-audio-key.v1.0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c"), generated_);
    EXPECT_EQ(item(), other_);
}

TEST_F(AudioKeyLoad, LosingACreationRaceKeepsTheStoredKey) {
    // The hook runs between the first find and the add, like another process that stores its key
    // in that gap. The add must not overwrite it, and the read-back then delivers the stored key
    // in place of the generated one.
    store_.before_add = [this](enc::MemorySecretStore& s) { s.items[{kService, kAccount}] = other_; };
    EXPECT_EQ(load(true), other_);
    EXPECT_EQ(item(), other_);
}

TEST_F(AudioKeyLoad, StoredItemOfTheWrongLengthIsLeftAlone) {
    for (const std::size_t size : {0, 31, 33}) {
        for (const bool create : {false, true}) {
            SCOPED_TRACE(::testing::Message() << size << " bytes, create " << create);
            // Set again on each pass because the store is shared by the loop. An item of the wrong
            // length still counts as present, so even with create set nothing is generated or
            // replaced.
            item() = counting_bytes(size);
            EXPECT_EQ(load(create), std::unexpected(AudioKeyError{Kind::InvalidLength}));
            EXPECT_EQ(item(), counting_bytes(size));
        }
    }
    EXPECT_EQ(random_calls_, 0);
    EXPECT_EQ(std::count(store_.calls.begin(), store_.calls.end(), "add"), 0);
}

TEST_F(AudioKeyLoad, FailuresOfEveryStepAreReportedAndPromptsAreRestored) {
    constexpr enc::SecretStatus kLocked = enc::kSecretInteractionNotAllowed;
    // arrange prepares one fault in a fresh store just before the load, and expected is compared
    // whole, including the status code where there is one.
    struct Case {
        const char* name;
        std::function<void(AudioKeyLoad&)> arrange;
        std::expected<Bytes, AudioKeyError> expected;
    };
    const Case cases[] = {
        {"asking for the prompt switch fails", [](AudioKeyLoad& t) { t.store_.get_interaction_statuses = {-1}; },
         std::unexpected(AudioKeyError{Kind::KeychainStatus, -1})},
        {"switching prompts off fails", [](AudioKeyLoad& t) { t.store_.set_interaction_statuses = {-2}; },
         std::unexpected(AudioKeyError{Kind::KeychainStatus, -2})},
        {"no default collection", [](AudioKeyLoad& t) { t.store_.open_statuses = {enc::kSecretServiceUnavailable}; },
         std::unexpected(AudioKeyError{Kind::KeychainStatus, enc::kSecretServiceUnavailable})},
        {"find needs the user", [](AudioKeyLoad& t) { t.store_.find_statuses = {kLocked}; },
         std::unexpected(AudioKeyError{Kind::KeychainStatus, kLocked})},
        {"random generator fails", [](AudioKeyLoad& t) { t.random_works_ = false; },
         std::unexpected(AudioKeyError{Kind::RandomUnavailable})},
        {"add fails", [](AudioKeyLoad& t) { t.store_.add_statuses = {kLocked}; },
         std::unexpected(AudioKeyError{Kind::KeychainStatus, kLocked})},
        {"read-back fails",
         [](AudioKeyLoad& t) {
             // Statuses are used up in call order: 0 lets the first find run normally and miss,
             // and -3 then hits the read-back.
             t.store_.find_statuses = {0, -3};
         },
         std::unexpected(AudioKeyError{Kind::KeychainStatus, -3})},
        {"written item is gone",
         [](AudioKeyLoad& t) { t.store_.after_add = [](enc::MemorySecretStore& s) { s.items.clear(); }; },
         std::unexpected(AudioKeyError{Kind::NotFound})},
        {"written item reads back different",
         [](AudioKeyLoad& t) {
             // Swaps the bytes after the add and before the read-back. The length is still 32, so
             // the comparison with the generated key is what catches it.
             t.store_.after_add = [&t](enc::MemorySecretStore& s) { s.items[{kService, kAccount}] = t.other_; };
         },
         std::unexpected(AudioKeyError{Kind::Mismatch})},
        {"written item reads back short",
         [](AudioKeyLoad& t) {
             // Leaves 31 bytes, which must be reported as a length error and not as a mismatch, so
             // the length is judged first.
             t.store_.after_add = [](enc::MemorySecretStore& s) { s.items[{kService, kAccount}].pop_back(); };
         },
         std::unexpected(AudioKeyError{Kind::InvalidLength})},
        {"raced item of the wrong length",
         [](AudioKeyLoad& t) {
             // Losing the race does not excuse the length check: the five bytes found on read-back
             // are refused.
             t.store_.before_add = [](enc::MemorySecretStore& s) { s.items[{kService, kAccount}] = Bytes(5); };
         },
         std::unexpected(AudioKeyError{Kind::InvalidLength})},
    };
    for (const bool prompts_before : {true, false}) {
        for (const auto& c : cases) {
            // With prompts already off nothing switches them, so that step cannot fail.
            if (!prompts_before && std::string_view(c.name) == "switching prompts off fails") continue;
            SCOPED_TRACE(::testing::Message() << c.name << ", prompts allowed before: " << prompts_before);
            // A new store drops the hooks, queued statuses, call log and items of the previous
            // case. The generator switch lives in the fixture and is reset separately.
            store_ = enc::MemorySecretStore{};
            store_.interaction = prompts_before;
            random_works_ = true;
            c.arrange(*this);
            EXPECT_EQ(load(true), c.expected);
            // Restoring means going back to the earlier setting, not simply switching prompts on,
            // hence the outer loop over both starting states.
            EXPECT_EQ(store_.interaction, prompts_before);
            EXPECT_EQ(store_.open_collections, 0);
            if (!prompts_before) {
                EXPECT_EQ(std::count(store_.calls.begin(), store_.calls.end(), "interaction=false"), 0);
            }
        }
    }
    // A mismatching key is left in the store.
    EXPECT_FALSE(store_.items.empty());
}

TEST_F(AudioKeyLoad, PromptsOffBeforehandStayOffAndAreNotTouched) {
    store_.interaction = false;
    EXPECT_EQ(load(true), generated_);
    EXPECT_FALSE(store_.interaction);
    // Compared with a load that starts with prompts on, both switching calls are absent and the
    // rest keeps its order.
    EXPECT_EQ(store_.calls, (std::vector<std::string>{"interaction?", "open", "find", "add", "find", "release"}));
}

TEST_F(AudioKeyLoad, AHolderThatFailsInsideTheLoadLeavesTheLockUnusable) {
    // Throws from inside the add, when prompts are already off and the collection is open, so
    // unwinding has both to undo.
    store_.before_add = [](enc::MemorySecretStore&) { throw std::runtime_error("store broke"); };
    EXPECT_THROW((void)load(true), std::runtime_error);
    // Prompts were restored and the collection released on the way out.
    EXPECT_TRUE(store_.interaction);
    EXPECT_EQ(store_.open_collections, 0);

    // With the hook gone the store would work again, so the second failure can come only from the
    // poisoned lock.
    store_.before_add = nullptr;
    const auto calls_before = store_.calls.size();
    EXPECT_EQ(load(true), std::unexpected(AudioKeyError{Kind::LockFailed}));
    EXPECT_EQ(store_.calls.size(), calls_before);  // nothing was asked of the store
}

}  // namespace
