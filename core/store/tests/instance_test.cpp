/*
 * Checks how the store reads its instance id and hands out owner nonces. The id tests plant the
 * row in a database of their own. The nonce tests work on one counter for the whole process, so
 * they set it before use or, for its first value, run in a fresh process.
 */
#include "instance.hpp"

#include <algorithm>
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "identity_policy_fixture.hpp"

namespace {

using norvalis::store::SqlError;
using norvalis::store::StoreError;
using norvalis::store::StoreErrorKind;
using norvalis::store::testing::kStoreInstanceDdl;

class StoreInstanceId : public norvalis::store::testing::MemoryDb {};

TEST_F(StoreInstanceId, ReadsTheCanonicalIdAndRefusesAnyOther) {
    exec(kStoreInstanceDdl);
    const auto not_canonical =
        StoreError::corrupt_state("core store instance", "database instance id is not canonical");
    struct Case {
        std::string id;
        bool canonical;
    };
    // The id with capitals and the one with 'g' have 32 characters and would pass the table's
    // check, so only the reader can refuse them. The last id is 32 bytes but 31 characters, since
    // its final two bytes are one character in UTF-8.
    const Case cases[] = {
        {"0123456789abcdef0123456789abcdef", true},        {"0123456789ABCDEF0123456789abcdef", false},
        {"0123456789abcdeg0123456789abcdef", false},       {"0123456789abcdef0123456789abcde", false},
        {"0123456789abcdef0123456789abcdef0", false},      {"", false},
        {"0123456789abcdef0123456789abcd\xc3\xa9", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        exec("DELETE FROM core_store_instance");
        exec_unchecked("INSERT INTO core_store_instance VALUES (1, '" + c.id + "')");
        const auto id = norvalis::store::read_store_instance_id(db_);
        if (c.canonical) {
            ASSERT_TRUE(id.has_value()) << id.error();
            EXPECT_EQ(*id, c.id);
        } else {
            ASSERT_FALSE(id.has_value());
            EXPECT_EQ(id.error(), not_canonical);
        }
    }
}

TEST_F(StoreInstanceId, MissingRowOrTableIsSql) {
    auto id = norvalis::store::read_store_instance_id(db_);
    ASSERT_FALSE(id.has_value());
    EXPECT_TRUE(id.error().is(StoreErrorKind::Sql));

    exec(kStoreInstanceDdl);
    id = norvalis::store::read_store_instance_id(db_);
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error(), StoreError::sql(SqlError::no_rows()));

    // Only the singleton row counts.
    exec_unchecked("INSERT INTO core_store_instance VALUES (2, '0123456789abcdef0123456789abcdef')");
    id = norvalis::store::read_store_instance_id(db_);
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error(), StoreError::sql(SqlError::no_rows()));
}

TEST(StoreOwnerNonce, FirstNonceOfAProcessIsOne) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, counter untouched
    // Expectations in the child don't reach the parent, so both comparisons are packed into the
    // exit code: 0 for nonces 1 and 2, otherwise 1.
    EXPECT_EXIT(
        {
            const auto first = norvalis::store::next_store_owner_nonce();
            const auto second = norvalis::store::next_store_owner_nonce();
            std::exit(first == 1U && second == 2U ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(StoreOwnerNonce, ConcurrentRequestsGetDistinctNonces) {
    // Four threads take 500 nonces each from 1000 on, so the expected range is 1000 to 2999.
    norvalis::store::detail::owner_nonce_counter().store(1000);
    std::vector<std::vector<std::uint64_t>> taken(4);
    std::vector<std::thread> threads;
    for (auto& mine : taken) {
        threads.emplace_back([&mine] {
            // Each thread writes to its own vector, and taken is not resized while they run, so
            // the vectors need no lock.
            for (int i = 0; i < 500; ++i) mine.push_back(*norvalis::store::next_store_owner_nonce());
        });
    }
    for (auto& t : threads) t.join();
    std::vector<std::uint64_t> all;
    for (const auto& mine : taken) all.insert(all.end(), mine.begin(), mine.end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
    EXPECT_EQ(all.front(), 1000U);
    // With 2000 distinct values, a first of 1000 and a last of 2999 leave no room for a gap.
    EXPECT_EQ(all.back(), 1000U + all.size() - 1);
}

TEST(StoreOwnerNonce, ExhaustedCounterFailsEveryRequestAndStaysPut) {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    // The largest value is never handed out: max - 1 is the last nonce, and a counter at max means
    // exhausted.
    norvalis::store::detail::owner_nonce_counter().store(kMax - 1);
    const auto last = norvalis::store::next_store_owner_nonce();
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(*last, kMax - 1);
    // Had a failed request moved the counter, a later one would wrap and succeed.
    for (int i = 0; i < 3; ++i) {
        const auto next = norvalis::store::next_store_owner_nonce();
        ASSERT_FALSE(next.has_value());
        EXPECT_EQ(next.error(), StoreError::store_owner_nonce_exhausted());
    }
    // The counter outlives this test, so it is put back for later tests in the same process.
    norvalis::store::detail::owner_nonce_counter().store(1);
}

}  // namespace
