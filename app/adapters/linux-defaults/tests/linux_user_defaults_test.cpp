/*
 * Runs the store against real files in a temporary folder, with a thread pool behind its save
 * queue. Most checks follow one path: write through one store, wait for the save by `flush` or by
 * destroying the store, then open a second store on the same folder and compare. Others plant a
 * document or an obstacle by hand before the store is made, or look at the file's text and mode
 * directly. In each test the folder and the pool are declared before the stores, because a store's
 * destructor still needs both.
 */
#include "norvalis/app/linux_defaults/linux_user_defaults.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

namespace {

using norvalis::app::linux_defaults::LinuxUserDefaults;
using norvalis::app::ports::UserDefaultsData;
using norvalis::app::ports::UserDefaultsValue;
namespace fs = std::filesystem;

// A fresh folder for each test, standing in for the user's configuration folder and deleted with
// its content at the end.
class ConfigFolder {
public:
    ConfigFolder() {
        // `mkdtemp` replaces the six X characters in place, so it needs a writable string and not
        // a literal.
        std::string pattern = (fs::temp_directory_path() / "norvalis-defaults-XXXXXX").string();
        root_ = ::mkdtemp(pattern.data());
    }
    ~ConfigFolder() {
        std::error_code ignored;
        // Gives the owner full access again in case a test took it away, since removal needs it.
        // Errors are ignored because a destructor must not throw.
        fs::permissions(root_, fs::perms::owner_all, ignored);
        fs::remove_all(root_, ignored);
    }
    const std::string& path() const { return root_; }
    std::string document(const std::string& name = "defaults.json") const {
        return root_ + "/velmora-norvalis/" + name;
    }
    // Sets 0700 and 0600 outright, so the starting modes do not depend on the umask. A test that
    // wants other modes changes them afterwards.
    void writeDocument(const std::string& text, const std::string& name = "defaults.json") const {
        fs::create_directories(root_ + "/velmora-norvalis");
        fs::permissions(root_ + "/velmora-norvalis", fs::perms::owner_all);
        std::ofstream(document(name)) << text;
        fs::permissions(document(name), fs::perms::owner_read | fs::perms::owner_write);
    }
    // A missing document gives empty text, not an error.
    std::string readDocument(const std::string& name = "defaults.json") const {
        std::ifstream in(document(name));
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    std::string root_;
};

// Keeps the permission bits and drops the file type. A failed stat gives 0, so a missing file
// cannot pass a check for 0600.
mode_t modeOf(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return 0;
    return status.st_mode & 07777;
}

// Declared before the stores, it is destroyed after them, so its threads are still running when a
// store's destructor waits for the last save.
struct Pool {
    boost::asio::thread_pool pool{2};
    ~Pool() { pool.join(); }
};

TEST(LinuxUserDefaults, TypedValuesSurviveANewStoreInAnOwnerOnlyDocument) {
    ConfigFolder folder;
    Pool pool;
    const UserDefaultsData bytes{0x00, 0xff, 0x10, 0x80};
    struct Case {
        std::string key;
        UserDefaultsValue value;
    };
    // Picks the edges of each type: both ends of the signed 64-bit range, the smallest positive
    // double, empty text, empty bytes and both infinities. Bytes such as 0x00 and 0xff are not
    // valid text on their own and show that base64 carries them.
    const std::vector<Case> cases = {
        {"flag", true},
        {"off", false},
        {"count", std::int64_t{-3}},
        {"largest", std::numeric_limits<std::int64_t>::max()},
        {"smallest", std::numeric_limits<std::int64_t>::min()},
        {"ratio", 0.5},
        {"whole.real", 2.0},
        {"tiny", 5e-324},
        {"text", std::string("hé \"quoted\" / slash")},
        {"empty", std::string()},
        {"blob", bytes},
        {"no.bytes", UserDefaultsData{}},
        {"infinite", std::numeric_limits<double>::infinity()},
        {"negative.infinite", -std::numeric_limits<double>::infinity()},
    };
    {
        // The inner scope ends this store before the next one opens, so what comes back can come
        // from the document alone.
        LinuxUserDefaults store(folder.path(), pool.pool.get_executor());
        for (const auto& c : cases) store.setValue(c.key, c.value);
        ASSERT_TRUE(store.flush());
    }
    EXPECT_EQ(modeOf(folder.document()), 0600u);
    EXPECT_EQ(modeOf(folder.path() + "/velmora-norvalis"), 0700u);

    LinuxUserDefaults reopened(folder.path(), pool.pool.get_executor());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        auto value = reopened.value(c.key);
        ASSERT_TRUE(value.has_value());
        // A real written as 2.0 must come back as a real, not an integer.
        EXPECT_EQ(value->index(), c.value.index());
        // Compares the value as well, since a matching index proves just the type.
        EXPECT_EQ(*value, c.value);
    }

    // A not-a-number real compares unequal to itself: check its kind.
    reopened.setValue("nan", std::numeric_limits<double>::quiet_NaN());
    ASSERT_TRUE(reopened.flush());
    // `reopened` is still alive here; the flush above is what puts the new value on disk before
    // this store reads it.
    LinuxUserDefaults third(folder.path(), pool.pool.get_executor());
    auto nan = third.value("nan");
    ASSERT_TRUE(nan && std::holds_alternative<double>(*nan));
    EXPECT_TRUE(std::isnan(std::get<double>(*nan)));
}

// Compares the whole text, so a change in key order, spacing or tags fails here, even one that a
// round trip would not notice.
TEST(LinuxUserDefaults, TheDocumentHasTheWrittenDownForm) {
    ConfigFolder folder;
    Pool pool;
    LinuxUserDefaults store(folder.path(), pool.pool.get_executor());
    store.setValue("velmoraNorvalis.permissionHint.systemAudioGranted.v1", true);
    store.setValue("b", std::int64_t{7});
    // Set after "b" but expected before it, because keys are sorted. The two bytes of "hi" become
    // "aGk=".
    store.setValue("a", UserDefaultsData{'h', 'i'});
    store.setValue("c", 1.5);
    store.setValue("d", std::string("x/y"));
    store.setValue("gone", std::string("soon"));
    // Set and removed before the flush, so the key must leave no trace in the text.
    store.removeValue("gone");
    ASSERT_TRUE(store.flush());
    EXPECT_EQ(folder.readDocument(), R"({"a":{"data":"aGk="},"b":{"integer":7},"c":{"real":1.5},"d":{"string":"x/y"},)"
                                     R"("velmoraNorvalis.permissionHint.systemAudioGranted.v1":{"boolean":true}})");
}

TEST(LinuxUserDefaults, SuitesKeepTheirOwnDocuments) {
    struct PathCase {
        std::string folder;
        std::optional<std::string> suite;
        std::optional<std::string> expected;
    };
    // A trailing slash is dropped and the root folder gives no double slash. The NUL case passes
    // its length of 3, since a plain literal would stop at "a" and count as a good name.
    const PathCase paths[] = {
        {"/home/u/.config", std::nullopt, "/home/u/.config/velmora-norvalis/defaults.json"},
        {"/home/u/.config/", "group.widgets", "/home/u/.config/velmora-norvalis/defaults.group.widgets.json"},
        {"/", std::nullopt, "/velmora-norvalis/defaults.json"},
        {"/c", "", std::nullopt},
        {"/c", ".", std::nullopt},
        {"/c", "..", std::nullopt},
        {"/c", "a/b", std::nullopt},
        {"/c", std::string("a\0b", 3), std::nullopt},
    };
    for (const auto& c : paths) {
        SCOPED_TRACE(c.folder + " " + c.suite.value_or("<none>"));
        // Only a view: it points into `c.suite`, which outlives the call.
        std::optional<std::string_view> suite;
        if (c.suite) suite = *c.suite;
        EXPECT_EQ(LinuxUserDefaults::documentPath(c.folder, suite), c.expected);
    }

    ConfigFolder folder;
    Pool pool;
    {
        // Both stores use the same key in the same folder, so a shared document would let one
        // value overwrite the other. Leaving the scope flushes both.
        LinuxUserDefaults standard(folder.path(), pool.pool.get_executor());
        LinuxUserDefaults widgets(folder.path(), pool.pool.get_executor(), "widgets");
        standard.setValue("k", std::string("standard"));
        widgets.setValue("k", std::string("widgets"));
    }
    LinuxUserDefaults widgets(folder.path(), pool.pool.get_executor(), "widgets");
    EXPECT_EQ(widgets.string("k"), "widgets");
    EXPECT_EQ(widgets.path(), folder.document("defaults.widgets.json"));
    LinuxUserDefaults standard(folder.path(), pool.pool.get_executor());
    EXPECT_EQ(standard.string("k"), "standard");
    // The slash is what gets this name refused; the exception comes from the constructor, before a
    // document is read.
    EXPECT_THROW(LinuxUserDefaults(folder.path(), pool.pool.get_executor(), "../x"), std::invalid_argument);
}

TEST(LinuxUserDefaults, AnUnusableDocumentReadsAsEmptyAndBadEntriesAreSkipped) {
    struct Case {
        std::string name;
        std::string text;
        mode_t mode;
        std::vector<std::string> present;
    };
    // In the last case "b" to "h" each break one rule: text for an integer, a fraction, bad
    // base64, two members, no object, 2^64-1 beyond the signed range, and text that names no
    // special real. "a" and "i" must survive beside them.
    const Case cases[] = {
        {"not json", "{\"a\":", 0600, {}},
        {"an array", "[1,2]", 0600, {}},
        {"readable by others: closed again and read", R"({"a":{"boolean":true}})", 0644, {"a"}},
        {"good and bad entries",
         R"({"a":{"boolean":true},"b":{"integer":"1"},"c":{"integer":1.5},"d":{"data":"!!"},)"
         R"("e":{"string":"s","integer":1},"f":true,"g":{"integer":18446744073709551615},"h":{"real":"huge"},)"
         R"("i":{"real":3}})",
         0600,
         {"a", "i"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConfigFolder folder;
        Pool pool;
        // Leaves the file at 0600, so the case's own mode has to be applied after this call.
        folder.writeDocument(c.text);
        ::chmod(folder.document().c_str(), c.mode);
        {
            LinuxUserDefaults store(folder.path(), pool.pool.get_executor());
            for (const std::string key : {"a", "b", "c", "d", "e", "f", "g", "h", "i"}) {
                const bool expected = std::find(c.present.begin(), c.present.end(), key) != c.present.end();
                EXPECT_EQ(store.value(key).has_value(), expected) << key;
            }
            // Present in the last case alone, where the document holds the integer 3 under the
            // real tag.
            if (auto real = store.value("i")) {
                EXPECT_EQ(*real, UserDefaultsValue(3.0));
            }
            // The next write replaces the document with one the store trusts.
            store.setValue("z", true);
            EXPECT_TRUE(store.flush());
        }
        // Holds for the 0644 case too, whose document was open to others at the start.
        EXPECT_EQ(modeOf(folder.document()), 0600u);
        LinuxUserDefaults reopened(folder.path(), pool.pool.get_executor());
        EXPECT_EQ(reopened.value("z"), UserDefaultsValue(true));
    }
}

// Four threads make 201 writes each, 804 in all. Many saves may be overtaken and skipped, yet the
// final document must hold 200 for each writer.
TEST(LinuxUserDefaults, WritesFromManyThreadsEndAsTheLastValueOfEachKey) {
    ConfigFolder folder;
    Pool pool;
    {
        LinuxUserDefaults store(folder.path(), pool.pool.get_executor());
        std::vector<std::thread> writers;
        for (int t = 0; t < 4; ++t) {
            writers.emplace_back([&store, t] {
                // One key per thread: with a shared key, another writer could change the value
                // between the write and the read below.
                const std::string key = "writer." + std::to_string(t);
                for (std::int64_t i = 0; i <= 200; ++i) {
                    store.setValue(key, i);
                    // Every read on this thread sees its own latest write.
                    ASSERT_EQ(store.value(key), UserDefaultsValue(i));
                }
            });
        }
        // Joining first means the flush aims at a revision that covers all the writes.
        for (auto& writer : writers) writer.join();
        ASSERT_TRUE(store.flush());
    }
    LinuxUserDefaults reopened(folder.path(), pool.pool.get_executor());
    for (int t = 0; t < 4; ++t) {
        EXPECT_EQ(reopened.value("writer." + std::to_string(t)), UserDefaultsValue(std::int64_t{200}));
    }
}

TEST(LinuxUserDefaults, AFailedSaveIsReportedAndTheValueStaysReadable) {
    ConfigFolder folder;
    Pool pool;
    // A folder others may enter is brought back to owner-only, and what it
    // holds is still read.
    folder.writeDocument(R"({"kept":{"integer":1}})");
    ::chmod((folder.path() + "/velmora-norvalis").c_str(), 0755);
    {
        // Makes no change, so its destructor has nothing to save and the folder removed below is
        // not made again.
        LinuxUserDefaults reopened(folder.path(), pool.pool.get_executor());
        EXPECT_EQ(modeOf(folder.path() + "/velmora-norvalis"), 0700u);
        EXPECT_EQ(reopened.value("kept"), UserDefaultsValue(std::int64_t{1}));
    }
    fs::remove_all(folder.path() + "/velmora-norvalis");

    // A file where the folder should be: the save cannot make the folder.
    std::ofstream(folder.path() + "/velmora-norvalis") << "in the way";
    // Construction does not throw here: the folder cannot be prepared, so the store just starts
    // empty.
    LinuxUserDefaults store(folder.path(), pool.pool.get_executor());
    store.setValue("k", true);
    // The save was tried and failed, which ends the wait with false. The value in memory is not
    // rolled back.
    EXPECT_FALSE(store.flush());
    EXPECT_EQ(store.value("k"), UserDefaultsValue(true));

    // Once the way is clear, the next save writes everything.
    fs::remove(folder.path() + "/velmora-norvalis");
    // Changes another key on purpose: a save writes the whole map, so "k" from the failed save
    // reaches the disk with it.
    store.setValue("other", false);
    EXPECT_TRUE(store.flush());
    LinuxUserDefaults reopened(folder.path(), pool.pool.get_executor());
    EXPECT_EQ(reopened.value("k"), UserDefaultsValue(true));
}

}  // namespace
