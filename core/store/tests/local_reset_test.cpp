// The local data reset across processes: a reset published by one process,
// finished (or offered again) by the engine open of the next, and a process
// that dies at each point of the reset or of the cleanup.

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "generation_fixture.hpp"
#include "norvalis/support/json.hpp"
#include "reset_driver.hpp"

namespace norvalis::store::storage_generation::test {
namespace {

using reset_test::EngineOpen;
using reset_test::EngineOptions;
using reset_test::EngineOutcome;

// The returned source keeps a pointer to store, so store must outlive it. Its random bytes are a
// fixed pattern, i * 7 + 3 cut to eight bits: 3, 10, 17 and so on, 255 at index 36 and 6 at index
// 37. Each call fills in the same bytes, which keeps the keys repeatable.
audio_key::AudioKeySource keys_of(audio_key::MemorySecretStore& store) {
    return audio_key::AudioKeySource{&store,
                                     [](std::span<std::uint8_t> out) {
                                         for (std::size_t i = 0; i < out.size(); ++i) {
                                             out[i] = static_cast<std::uint8_t>(i * 7 + 3);
                                         }
                                         return true;
                                     },
                                     "test-service"};
}

struct ChildRun {
    int status = -1;
    std::map<std::string, std::string> report;
    // SIGKILL marks a child that died at its chosen point. A child ended by another signal, or one
    // that exits with a nonzero code, counts as neither killed nor exited.
    bool killed() const { return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL; }
    bool exited() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};

// The standard arrangement in a scratch root, and the helper process.
class ResetLayout : public ::testing::Test {
public:
    void SetUp() override {
        ASSERT_TRUE(birth_times_available()) << kNoBirthTimes;
        ASSERT_TRUE(reset_test::make_standard_layout(root()));
    }

    std::string root() const { return dir.path(); }
    std::string database() const { return root() + "/Core/core.db"; }
    std::string recordings() const { return root() + "/Recordings"; }
    std::string marker() const { return root() + "/Core/storage-generation-v1.json"; }

    ChildRun child(std::vector<std::string> args) {
        // args must hold at least the command name, because the three common paths go in right
        // after it: "open", "none" becomes "open", database, recordings, report path, "none".
        args.insert(args.begin() + 1, {database(), recordings(), report_path()});
        ::unlink(report_path().c_str());
        // The report of an earlier child has been removed by now, so a child that dies before
        // writing its own cannot pass with old values. The pid is added by the parent and is there
        // in either case.
        ChildRun run;
        const pid_t pid = store::private_store::test::spawn_helper("core-store-reset-child", args, {});
        EXPECT_GT(pid, 0);
        if (pid <= 0) return run;
        EXPECT_EQ(::waitpid(pid, &run.status, 0), pid);
        run.report = reset_test::read_report(report_path());
        run.report["pid"] = std::to_string(pid);
        return run;
    }
    // die_at names the point at which the child is to die, and "none" lets it run to the end. The
    // two flags are passed as "1" or "0" and show up again as policy_enabled and
    // policy_fail_closed in the pending deletion.
    ChildRun reset(std::string die_at = "none", bool enabled = false, bool fail_closed = false) {
        return child({"reset", enabled ? "1" : "0", fail_closed ? "1" : "0", std::move(die_at)});
    }

    // Runs the engine open inside the test process with the keys held in secrets. After a reset
    // made by child() this plays the part of the next process, since the pid differs from the
    // publisher's.
    EngineOpen open() {
        return reset_test::engine_open(
            database(), recordings(),
            EngineOptions{.keys = keys_of(secrets), .application_key = {}, .counter = nullptr, .probe = {}});
    }

    // The layout as the generation code sees it, without the gate's claim.
    StorageLayout plain_layout() const {
        StorageLayout layout;
        layout.database_path = database();
        layout.recordings_path = recordings();
        // Core and Recordings must both exist when this is called, since their identities are read
        // at this moment and dereferenced.
        layout.database_directory_identity = *identity_of_path(root() + "/Core");
        layout.recordings_identity = *identity_of_path(recordings());
        layout.application_root = root();
        layout.settings_path = root() + "/Plugin/settings.json";
        layout.settings_default_location = true;
        return layout;
    }

    // An absent marker gives nullopt without complaint. A failed read gives nullopt too but
    // records a test failure first, so callers can take an empty result to mean that no generation
    // is selected.
    std::optional<Selector> current_marker() const {
        auto read = read_marker(plain_layout());
        EXPECT_TRUE(read) << outcome(read);
        if (!read || !*read) return std::nullopt;
        return (*read)->selector;
    }

    std::vector<std::string> names_in(const std::string& path) const {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(path, ec)) out.push_back(entry.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    // Names in the database directory: with the prefix and 32 more characters
    // (and the suffix, for temporary and retired files).
    std::vector<std::string> core_names(std::string_view prefix, std::string_view suffix = "") const {
        // The length test tells generation directories from other names with the same start:
        // "storage-" plus 32 characters makes 40, while the marker storage-generation-v1.json has
        // 26 and is left out.
        std::vector<std::string> out;
        for (const std::string& name : names_in(root() + "/Core")) {
            if (name.starts_with(prefix) && name.ends_with(suffix) &&
                name.size() == prefix.size() + 32 + suffix.size()) {
                out.push_back(name);
            }
        }
        return out;
    }

    // The nonce of the fence at D, or what an ordinary open says.
    std::string fence_nonce() const {
        sqlite3* db = nullptr;
        // This text is returned when the database cannot be opened, has no fence table or has no
        // row in it, so a missing fence compares unequal to a nonce and does not crash the test.
        std::string out = "<none>";
        if (sqlite3_open_v2(database().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt* stmt = nullptr;
            if (sqlite3_prepare_v2(db, "SELECT nonce FROM core_storage_generation_fence", -1, &stmt, nullptr) ==
                    SQLITE_OK &&
                sqlite3_step(stmt) == SQLITE_ROW) {
                out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
            }
            sqlite3_finalize(stmt);
        }
        // SQLite can hand out a handle even when opening fails, so the close stands outside the
        // condition. It has to follow the finalize, because a statement still open would make
        // sqlite3_close refuse.
        sqlite3_close(db);
        return out;
    }

    std::string report_path() const { return report_dir.file("report.txt"); }

    ScratchDir dir;
    // Kept apart from root(), so the report does not lie in the tree that the reset lists and
    // deletes.
    ScratchDir report_dir;
    audio_key::MemorySecretStore secrets;
};

std::string json_of(std::string_view kind, std::string_view detail) {
    return std::string(kind) + ":" + std::string(detail);
}

// Keeps the order of the receipt, so comparing the result also checks the order of the targets.
// Part 3 of the database becomes "database:3", and a generation is written with its id after the
// colon.
std::vector<std::string> target_names(const DeletionReceipt& receipt) {
    std::vector<std::string> out;
    for (const DeletionTarget& target : receipt.targets) {
        switch (target.kind) {
            case DeletionTarget::Kind::Database: out.push_back(json_of("database", std::to_string(target.part))); break;
            case DeletionTarget::Kind::Recordings: out.push_back("recordings"); break;
            case DeletionTarget::Kind::Generation: out.push_back(json_of("generation", target.generation)); break;
            case DeletionTarget::Kind::LocalArtifact:
                out.push_back(json_of("artifact", scope_wire_name(target.artifact)));
                break;
        }
    }
    return out;
}

// The targets of the standard layout in the order in which a reset process puts them into its
// receipt. The plan offered after a changed target holds the same entries in another order, with
// the replaced generation in front.
const std::vector<std::string> kStandardTargets = {"database:0",
                                                   "database:1",
                                                   "database:2",
                                                   "database:3",
                                                   "database:4",
                                                   "database:5",
                                                   "database:6",
                                                   "database:7",
                                                   "recordings",
                                                   "artifact:scratch",
                                                   "artifact:legacy_outbox",
                                                   "artifact:home_cache",
                                                   "artifact:widget_cache",
                                                   "artifact:settings"};

// One process publishes the reset; the next engine open fences D, deletes
// everything the receipt lists and clears the pending deletion.
TEST_F(ResetLayout, APublishedResetIsFinishedByTheNextProcess) {
    const ChildRun first = reset();
    ASSERT_TRUE(first.exited()) << first.status;
    ASSERT_EQ(first.report.at("result"), "ok");
    // The publishing process does not clean up after itself; the deletion is left to a process
    // that did not publish the reset.
    EXPECT_EQ(first.report.at("own_cleanup"), "PublishedByThisProcess");
    const std::string n = first.report.at("new");

    auto published = current_marker();
    ASSERT_TRUE(published && published->pending_deletion);
    EXPECT_EQ(hex_generation_id(published->generation), n);
    EXPECT_EQ(std::to_string(published->pending_deletion->publisher_pid), first.report.at("pid"));
    EXPECT_EQ(target_names(*published->pending_deletion), kStandardTargets);

    {
        EngineOpen opened = open();
        ASSERT_EQ(opened.outcome, EngineOutcome::Opened) << reset_test::diagnostic_of(opened.error);
    }
    // With the cleanup done, the marker holds just the version and the generation. The exact text
    // also proves that no pending deletion is left in it.
    EXPECT_EQ(test::read_all(marker()), R"({"version":1,"generation":")" + n + R"("})");
    EXPECT_EQ(names_in(recordings()), std::vector<std::string>{});
    EXPECT_EQ(names_in(root() + "/NativeCaptureScratch"), std::vector<std::string>{});
    EXPECT_EQ(names_in(root() + "/Plugin"), std::vector<std::string>{".settings.lock"});
    EXPECT_EQ(fence_nonce(), n);
    // The fence makes the old database report version 30 to a store that knows versions up to 29,
    // so an ordinary open of the old path is turned away.
    auto ordinary = store::open_store_checked(database());
    ASSERT_FALSE(ordinary);
    EXPECT_EQ(ordinary.error(), store::StoreError::database_too_new(30, 29));
    EXPECT_EQ(core_names("storage-"), std::vector<std::string>{"storage-" + n});
}

// A file that appeared after the reset was published stops the cleanup
// before anything is deleted; the open offers the reset again, and
// confirming it publishes another generation that the next process cleans up.
TEST_F(ResetLayout, AChangedTargetOffersTheResetAgain) {
    const ChildRun first = reset();
    ASSERT_EQ(first.report.at("result"), "ok");
    const std::string n = first.report.at("new");
    // r1.mfrm was there when the receipt was made and new.mfrm was not. This one difference stops
    // the whole cleanup, so the recordings, the scratch file and the cache are all expected to be
    // in place below.
    ASSERT_TRUE(reset_test::put_file(recordings() + "/new.mfrm", "late"));

    EngineOpen offered = open();
    ASSERT_EQ(offered.outcome, EngineOutcome::RecoveryState) << reset_test::diagnostic_of(offered.error);
    EXPECT_EQ(reset_test::diagnostic_of(offered.error), "DeletionSnapshotChanged");
    EXPECT_EQ(names_in(recordings()), (std::vector<std::string>{"new.mfrm", "r1.mfrm"}));
    EXPECT_EQ(names_in(root() + "/NativeCaptureScratch"), std::vector<std::string>{"s.pcm"});
    EXPECT_TRUE(fs::exists(root() + "/Plugin/home-cache-v1.json"));
    EXPECT_TRUE(store::open_store_checked(database())) << "D must not be fenced";
    ASSERT_TRUE(offered.plan);
    EXPECT_TRUE(offered.plan->local_data);
    // The plan lists the generation it replaces first, then the paths
    // component by component.
    EXPECT_EQ(target_names(offered.plan->receipt),
              (std::vector<std::string>{"generation:" + n, "database:0", "database:3", "database:2", "database:1",
                                        "database:4", "database:7", "database:6", "database:5", "artifact:scratch",
                                        "artifact:home_cache", "artifact:settings", "artifact:widget_cache",
                                        "recordings", "artifact:legacy_outbox"}));

    // Confirming the offer: finish the retirement and publish a new generation.
    std::string replaced;
    {
        const GenerationPaths paths = *offered.paths;
        const DeletionPlan plan = *offered.plan;
        offered.paths.reset();
        offered.plan.reset();
        auto second_plan = plan_pending_deletions(paths);
        ASSERT_TRUE(second_plan) << outcome(second_plan);
        EXPECT_EQ(*second_plan, plan) << "two plans of one state are equal";
        // A plan confirmed after its targets changed is stale; nothing is made.
        ASSERT_TRUE(reset_test::put_file(recordings() + "/later.mfrm", "later"));
        // The refused attempt leaves a single storage directory, the one from the first reset.
        // Removing later.mfrm brings back the state the plan describes, and the same plan is then
        // accepted.
        EXPECT_EQ(outcome(finish_retirement(paths, plan)), "DeletionSnapshotChanged");
        EXPECT_EQ(core_names("storage-").size(), 1U);
        ASSERT_EQ(::unlink((recordings() + "/later.mfrm").c_str()), 0);
        auto replacement = finish_retirement(paths, plan);
        ASSERT_TRUE(replacement) << outcome(replacement);
        auto kept = prepare_validated_deletion(paths, replacement->id());
        ASSERT_TRUE(kept) << outcome(kept);
        EXPECT_EQ(*kept, plan) << "the new directory is left out of the plan when kept";
        // Each step needs the one before: the key belongs to the replacement, and the store is
        // opened with that key. Publishing comes last, so the marker does not name a generation
        // whose store has not been opened yet.
        auto key = recordings_audio_key(keys_of(secrets), *replacement);
        ASSERT_TRUE(key);
        ASSERT_TRUE(open_generation_store(*replacement, plan.policy(), *key));
        auto published = publish_reset_generation(paths, *replacement, plan, reset_test::consenting);
        ASSERT_TRUE(published) << outcome(published);
        replaced = hex_generation_id(replacement->id());
    }

    // The cleanup needs another process, because this time the test process is the publisher, and
    // a publisher leaves its own reset alone.
    const ChildRun next = child({"open", "none"});
    ASSERT_TRUE(next.exited());
    EXPECT_EQ(next.report.at("outcome"), "opened") << next.report.at("error");
    EXPECT_EQ(test::read_all(marker()), R"({"version":1,"generation":")" + replaced + R"("})");
    EXPECT_EQ(names_in(recordings()), std::vector<std::string>{});
    EXPECT_EQ(core_names("storage-"), std::vector<std::string>{"storage-" + replaced});
}

// A process running the reset (or the cleanup) dies at each point; the next
// engine open ends as the reset's state table says.
TEST(ResetCrash, EveryPointLeavesAStateTheNextOpenSettles) {
    // Chosen to differ from the new generation's id, which is the normal nonce. The last fence
    // check can then tell whether the repeated cleanup used the value stored in the marker or made
    // the nonce anew from the id.
    const std::string kStoredNonce(32, 'b');
    struct Row {
        std::string die_at;
        bool killed_during_cleanup;
        // After the next engine open:
        bool new_generation_active;
        std::size_t generation_dirs;
        std::size_t pending_files;
    };
    // The rows follow the reset step by step. A death up to "consent" leaves the old data active:
    // no generation directory after "retiring", one left over from "prepared" on, and a pending
    // file as well after "consent". Once the marker is published, the new generation counts.
    const std::vector<Row> rows = {
        {"retiring", false, false, 0, 0},    {"prepared", false, false, 1, 0}, {"keyed", false, false, 1, 0},
        {"provisioned", false, false, 1, 0}, {"consent", false, false, 1, 1},  {"published", false, true, 1, 0},
        {"none", true, true, 1, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.die_at + (row.killed_during_cleanup ? " then killed in the cleanup" : ""));
        // A fixture object made by hand, so each row works in a scratch root of its own. TestBody
        // is overridden because it is pure virtual in the base class.
        struct Run : ResetLayout {
            void TestBody() override {}
        } at;
        at.SetUp();
        // A fatal failure in SetUp ends SetUp alone, so it has to be looked for here before the
        // row goes on.
        if (::testing::Test::HasFatalFailure()) return;

        const ChildRun resetting = at.reset(row.die_at);
        if (row.die_at == "none") {
            ASSERT_TRUE(resetting.exited());
        } else {
            ASSERT_TRUE(resetting.killed()) << resetting.status;
        }
        if (row.killed_during_cleanup) {
            // This child dies after the fence nonce was recorded in the marker but before r1.mfrm
            // was deleted. The pending deletion is therefore still there, and the next open has to
            // repeat the cleanup.
            const ChildRun cleaning = at.child({"open", "fenced"});
            ASSERT_TRUE(cleaning.killed()) << cleaning.status;
            auto interrupted = at.current_marker();
            ASSERT_TRUE(interrupted && interrupted->pending_deletion);
            EXPECT_EQ(interrupted->pending_deletion->legacy_fence, hex_generation_id(interrupted->generation));
            EXPECT_EQ(at.names_in(at.recordings()), std::vector<std::string>{"r1.mfrm"});
            // The repeated cleanup fences with the stored nonce, whatever it is.
            interrupted->pending_deletion->legacy_fence = kStoredNonce;
            ASSERT_TRUE(republish_marker(at.plain_layout(), *interrupted));
        }

        {
            EngineOpen opened = at.open();
            EXPECT_EQ(opened.outcome, EngineOutcome::Opened) << reset_test::diagnostic_of(opened.error);
        }
        // The open succeeds for each row, so the marker tells the cases apart. Without one the
        // reset did not take effect: the recordings are intact and the database opens in the
        // ordinary way.
        auto selector = at.current_marker();
        EXPECT_EQ(selector.has_value(), row.new_generation_active);
        EXPECT_EQ(at.core_names("storage-").size(), row.generation_dirs);
        EXPECT_EQ(at.core_names(".storage-generation-", ".pending").size(), row.pending_files);
        if (row.new_generation_active) {
            const std::string n = hex_generation_id(selector->generation);
            EXPECT_FALSE(selector->pending_deletion);
            EXPECT_EQ(at.fence_nonce(), row.killed_during_cleanup ? kStoredNonce : n);
            EXPECT_EQ(at.names_in(at.recordings()), std::vector<std::string>{});
        } else {
            EXPECT_EQ(at.names_in(at.recordings()), std::vector<std::string>{"r1.mfrm"});
            EXPECT_TRUE(store::open_store_checked(at.database()));
        }
        // The rows from "prepared" to "consent" get here. substr(8) cuts "storage-" off the
        // directory name and leaves the generation id, the form that target_names prints.
        if (!row.new_generation_active && row.generation_dirs == 1) {
            // The next reset lists the leftover directory among its targets.
            const std::string leftover = at.core_names("storage-").front();
            ASSERT_EQ(at.reset().report.at("result"), "ok");
            auto next = at.current_marker();
            ASSERT_TRUE(next && next->pending_deletion);
            const auto names = target_names(*next->pending_deletion);
            EXPECT_NE(std::find(names.begin(), names.end(), "generation:" + leftover.substr(8)), names.end());
        }
    }
}

// The engine open replaces a generation whose store cannot be used (here: no
// key for its encrypted database in this process) and asks for a restart.
TEST_F(ResetLayout, AnUnusableStoreWithAPendingResetIsReplaced) {
    // Both policy flags are on. The second child cannot use the store made by the first, so it
    // publishes a replacement under its own pid, and the flags must carry over into the new
    // pending deletion.
    const ChildRun first = reset("none", true, true);
    ASSERT_EQ(first.report.at("result"), "ok");
    const std::string n = first.report.at("new");

    const ChildRun second = child({"open", "none"});
    ASSERT_TRUE(second.exited());
    EXPECT_EQ(second.report.at("outcome"), "close-required") << second.report.at("error");
    auto selector = current_marker();
    ASSERT_TRUE(selector && selector->pending_deletion);
    EXPECT_NE(hex_generation_id(selector->generation), n);
    EXPECT_EQ(std::to_string(selector->pending_deletion->publisher_pid), second.report.at("pid"));
    EXPECT_TRUE(selector->pending_deletion->policy_enabled);
    EXPECT_TRUE(selector->pending_deletion->policy_fail_closed);
}

// One replacement per process: a second engine open that needs one is refused
// and counted as busy.
TEST_F(ResetLayout, ASecondReplacementInOneProcessIsBusy) {
    const ChildRun first = reset("none", true, true);
    ASSERT_EQ(first.report.at("result"), "ok");
    // Both opens run inside one child because the limit holds per process: the first takes the one
    // replacement, and the second is turned away.
    const ChildRun twice = child({"open-twice-without-keys"});
    ASSERT_TRUE(twice.exited());
    EXPECT_EQ(twice.report.at("first"), "key-unavailable none");
    EXPECT_EQ(twice.report.at("second"), "failed InvalidGenerationState");
    EXPECT_EQ(twice.report.at("busy"), "1");
}

// D replaced by another file after its snapshot: the fence refuses before
// anything is deleted.
TEST_F(ResetLayout, AReplacedDatabaseStopsTheCleanupBeforeAnyDeletion) {
    const ChildRun first = reset();
    ASSERT_EQ(first.report.at("result"), "ok");
    auto paths = open_storage_layout(database(), recordings(), SettingsChoice{});
    ASSERT_TRUE(paths) << outcome(paths);
    auto opened = store::open_store_checked(paths->database_path);
    ASSERT_TRUE(opened);
    const auto replace_d = [&](CleanupStage stage) {
        // Just before the fence, the same bytes are written to a new file under the same name. The
        // content is equal, so the refusal rests on the file being another one.
        if (stage != CleanupStage::BeforeFence) return;
        const std::string bytes = test::read_all(database());
        ASSERT_EQ(::unlink(database().c_str()), 0);
        ASSERT_TRUE(reset_test::put_file(database(), bytes));
    };
    auto cleaned = clean_up_at_open(*paths, *opened, system_file_system(), replace_d);
    ASSERT_FALSE(cleaned);
    ASSERT_TRUE(cleaned.error().store_error());
    EXPECT_EQ(*cleaned.error().store_error(),
              store::StoreError::corrupt_state("storage generation fence", "receipt was not persisted"));
    EXPECT_EQ(names_in(recordings()), std::vector<std::string>{"r1.mfrm"});
    EXPECT_TRUE(fs::exists(root() + "/Plugin/settings.json"));
    EXPECT_EQ(names_in(root() + "/NativeCaptureScratch"), std::vector<std::string>{"s.pcm"});
}

// Retiring while a published reset is pending is refused; the pending reset
// must be cleaned up or finished instead.
TEST_F(ResetLayout, RetiringWhileADeletionIsPendingIsRefused) {
    ASSERT_EQ(reset().report.at("result"), "ok");
    auto paths = open_storage_layout(database(), recordings(), SettingsChoice{});
    ASSERT_TRUE(paths);
    // The refusal comes before anything is made: the one directory counted below belongs to the
    // pending reset.
    auto retired = retire_current_generation(*paths);
    EXPECT_EQ(outcome(retired), "InvalidGenerationState");
    EXPECT_EQ(core_names("storage-").size(), 1U);
}

// Replacing a generation at open continues the interrupted reset exactly as
// it was read: a marker changed meanwhile is a mismatch.
TEST_F(ResetLayout, AResumedResetMustFindTheMarkerItContinues) {
    ASSERT_EQ(reset().report.at("result"), "ok");
    auto paths = open_storage_layout(database(), recordings(), SettingsChoice{});
    ASSERT_TRUE(paths) << outcome(paths);
    // This step reads the marker and makes the replacement; its key and store follow, and resuming
    // comes last. The marker is changed in between, so what resuming finds is no longer what was
    // read here.
    auto start = replace_generation(*paths);
    ASSERT_TRUE(start) << outcome(start);
    auto key = recordings_audio_key(keys_of(secrets), start->replacement);
    ASSERT_TRUE(key);
    ASSERT_TRUE(open_generation_store(start->replacement, start->policy, *key));

    Selector changed = *current_marker();
    changed.pending_deletion->legacy_fence = std::string(32, 'a');
    ASSERT_TRUE(republish_marker(*paths->layout, changed));
    // A mismatch must leave both sides alone: the changed marker is not overwritten, and the
    // replacement stays unpublished.
    EXPECT_EQ(outcome(resume_interrupted_reset(*paths, start->replacement)), "GenerationMismatch");
    EXPECT_EQ(current_marker(), changed);
    EXPECT_FALSE(start->replacement.published());
}

// A file that appeared in the old generation since its snapshot does not stop
// the replacement, but that generation's directory is no longer deleted.
TEST_F(ResetLayout, ANewFileKeepsTheOldGenerationOutOfTheResumedReceipt) {
    ASSERT_EQ(reset().report.at("result"), "ok");
    auto paths = open_storage_layout(database(), recordings(), SettingsChoice{});
    ASSERT_TRUE(paths) << outcome(paths);
    const std::string old_generation = hex_generation_id(*paths->selected);
    // The late file goes into the recordings of the generation being replaced, reached through
    // paths. A late file in recordings() is another case: there the cleanup stops and the reset is
    // offered again.
    ASSERT_TRUE(reset_test::put_file(paths->recordings_path + "/new.mfrm", "late"));
    auto start = replace_generation(*paths);
    ASSERT_TRUE(start) << outcome(start);
    auto key = recordings_audio_key(keys_of(secrets), start->replacement);
    ASSERT_TRUE(key);
    ASSERT_TRUE(open_generation_store(start->replacement, start->policy, *key));
    auto resumed = resume_interrupted_reset(*paths, start->replacement);
    ASSERT_TRUE(resumed) << outcome(resumed);
    EXPECT_TRUE(start->replacement.published());

    auto selector = current_marker();
    ASSERT_TRUE(selector && selector->pending_deletion);
    EXPECT_EQ(selector->generation, start->replacement.id());
    for (const std::string& name : target_names(*selector->pending_deletion)) {
        EXPECT_NE(name, "generation:" + old_generation);
    }
    // The original data is still listed in full and in the usual order. Just the entry for the old
    // generation is missing, so its directory, with the late file in it, is kept.
    EXPECT_EQ(target_names(*selector->pending_deletion), kStandardTargets);
}

}  // namespace
}  // namespace norvalis::store::storage_generation::test
