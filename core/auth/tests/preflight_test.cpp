/*
 * Checks check_cli_files against a fake installation that is acceptable as built. Each table case
 * spoils or varies it in one respect, then expects either one exact refusal or an open executable
 * with its identity. The second test feeds the identity from one check into the next, to show that
 * a replaced file is noticed even when its content is the same. The fake's directory is changed
 * for real, so the cases depend on the file system's modes, owners and links.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "cli_child.hpp"
#include "fake_vexil_harness.hpp"

namespace na = norvalis::auth;
namespace fs = std::filesystem;
using na::testing::failure;
using na::testing::FakeVexil;

namespace {

// Returns void because ASSERT_EQ needs that; a failed assertion leaves only this helper, not the
// test that called it.
void write_file(const fs::path& path, std::string_view content, mode_t mode) {
    std::ofstream(path, std::ios::trunc | std::ios::binary) << content;
    // The mode is set after writing, since the umask limits the mode of a new file and an existing
    // file keeps the one it had.
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Growing a file with truncate writes no data, so the cases around 1 GiB stay quick.
void set_size(const fs::path& path, off_t size) { ASSERT_EQ(::truncate(path.c_str(), size), 0); }

// Changing the owner needs privilege: run as an ordinary user, the call fails and so does the
// case. lchown acts on a link itself and not on its target.
void give_away(const fs::path& path) { ASSERT_EQ(::lchown(path.c_str(), 65534, 65534), 0); }

}  // namespace

TEST(Preflight, FilesAndLocations) {
    using Setup = std::function<void(const FakeVexil&, na::CliLocations&)>;
    // A setup may change the files, the locations passed to the check, or both.
    struct Case {
        const char* name;
        Setup setup;
        std::optional<na::AuthFailure> refused;  // nothing: accepted
    };
    using Rule = na::ScreeningRule;
    // Refused at a stage for a rule.
    const auto refused = [](int stage, Rule rule) {
        // The complete failure is compared, so the right rule reported at the wrong stage fails
        // the case as well.
        auto refusal = failure(3, stage, 0);
        refusal.rule = rule;
        return refusal;
    };
    // The stage tells what was refused: 7 for the executable and its folder, 10 for the home, 11
    // for auth.json.
    const auto executable = [&](Rule rule) { return refused(7, rule); };
    const auto home = [&](Rule rule) { return refused(10, rule); };
    const auto credential_file = [&](Rule rule) { return refused(11, rule); };
    // Sizes from 2 to 1073741824 bytes are accepted, and the cases stand on both sides of each
    // bound. One execute bit is enough, even if only others have it (0605). For auth.json, being
    // readable by all is accepted (0644), while a write bit for the group (0664) or for others
    // (0602) is refused. A missing auth.json is no refusal, as "as installed" has none.
    const Case cases[] = {
        {"as installed", [](auto&, auto&) {}, std::nullopt},
        {"executable through a symbolic link",
         [](const FakeVexil& f, na::CliLocations& l) {
             // Here the last component is the link, which has a rule of its own; a link earlier in
             // the path gives LinkOnTheWay.
             fs::create_symlink(f.executable(), f.root() / "vexil-link");
             l.executable = (f.root() / "vexil-link").string();
         },
         executable(Rule::ALink)},
        {"executable in a directory reached through a link",
         [](const FakeVexil& f, na::CliLocations& l) {
             fs::create_directory_symlink(f.root() / "bin", f.root() / "bin-link");
             l.executable = (f.root() / "bin-link" / "vexil").string();
         },
         executable(Rule::LinkOnTheWay)},
        {"executable written with . and //",
         [](const FakeVexil& f, na::CliLocations& l) { l.executable = (f.root() / "bin").string() + "/.//vexil"; },
         std::nullopt},
        {"executable path with ..",
         [](const FakeVexil& f, na::CliLocations& l) {
             // The path leads to the real executable, so it is the spelling that is refused.
             // Joining paths with / does not fold the ".." away.
             l.executable = (f.root() / "bin" / ".." / "bin" / "vexil").string();
         },
         executable(Rule::InvalidLocation)},
        {"relative executable path", [](auto&, na::CliLocations& l) { l.executable = "bin/vexil"; },
         executable(Rule::InvalidLocation)},
        {"missing executable", [](const FakeVexil& f, auto&) { fs::remove(f.executable()); },
         executable(Rule::Missing)},
        {"executable is a directory",
         [](const FakeVexil& f, na::CliLocations& l) { l.executable = (f.root() / "bin").string(); },
         executable(Rule::NotARegularFile)},
        {"0 bytes", [](const FakeVexil& f, auto&) { write_file(f.executable(), "", 0755); },
         executable(Rule::EmptyOrTooLarge)},
        {"1 byte", [](const FakeVexil& f, auto&) { write_file(f.executable(), "#", 0755); },
         executable(Rule::EmptyOrTooLarge)},
        {"2 bytes", [](const FakeVexil& f, auto&) { write_file(f.executable(), "#!", 0755); }, std::nullopt},
        {"1 GiB", [](const FakeVexil& f, auto&) { set_size(f.executable(), 1073741824); }, std::nullopt},
        {"over 1 GiB", [](const FakeVexil& f, auto&) { set_size(f.executable(), 1073741825); },
         executable(Rule::EmptyOrTooLarge)},
        {"no execute bit", [](const FakeVexil& f, auto&) { ::chmod(f.executable().c_str(), 0644); },
         executable(Rule::NotExecutable)},
        {"execute bit for others only", [](const FakeVexil& f, auto&) { ::chmod(f.executable().c_str(), 0605); },
         std::nullopt},
        {"group-writable executable", [](const FakeVexil& f, auto&) { ::chmod(f.executable().c_str(), 0775); },
         executable(Rule::WritableByGroupOrOthers)},
        {"world-writable executable", [](const FakeVexil& f, auto&) { ::chmod(f.executable().c_str(), 0757); },
         executable(Rule::WritableByGroupOrOthers)},
        {"executable owned by another user", [](const FakeVexil& f, auto&) { give_away(f.executable()); },
         executable(Rule::OwnedByAnotherUser)},
        {"group-writable directory of the executable",
         [](const FakeVexil& f, auto&) { ::chmod((f.root() / "bin").c_str(), 0770); },
         executable(Rule::FolderWritableByGroupOrOthers)},
        {"directory of the executable owned by another user",
         [](const FakeVexil& f, auto&) { give_away(f.root() / "bin"); }, executable(Rule::FolderOwnedByAnotherUser)},
        {"home written with a trailing //", [](auto&, na::CliLocations& l) { l.home += "//"; }, std::nullopt},
        {"home written with /./",
         [](const FakeVexil& f, na::CliLocations& l) { l.home = (f.root()).string() + "/./home"; }, std::nullopt},
        {"home missing", [](const FakeVexil& f, auto&) { fs::remove_all(f.home()); }, home(Rule::HomeNotADirectory)},
        {"home is a file", [](const FakeVexil& f, na::CliLocations& l) { l.home = f.executable().string(); },
         home(Rule::HomeNotADirectory)},
        {"home through a symbolic link",
         [](const FakeVexil& f, na::CliLocations& l) {
             // Unlike for the executable, a link as the last component of the home is reported as
             // a link on the way.
             fs::create_directory_symlink(f.home(), f.root() / "home-link");
             l.home = (f.root() / "home-link").string();
         },
         home(Rule::HomeLinkOnTheWay)},
        {"home with ..",
         [](const FakeVexil& f, na::CliLocations& l) { l.home = (f.root() / "bin" / ".." / "home").string(); },
         home(Rule::HomeInvalidLocation)},
        {"auth.json owner-only", [](const FakeVexil& f, auto&) { write_file(f.home() / "auth.json", "{}", 0600); },
         std::nullopt},
        {"auth.json readable by all", [](const FakeVexil& f, auto&) { write_file(f.home() / "auth.json", "{}", 0644); },
         std::nullopt},
        {"auth.json with mode 0664", [](const FakeVexil& f, auto&) { write_file(f.home() / "auth.json", "{}", 0664); },
         credential_file(Rule::CredentialFileWritableByGroupOrOthers)},
        {"auth.json writable by others",
         [](const FakeVexil& f, auto&) { write_file(f.home() / "auth.json", "{}", 0602); },
         credential_file(Rule::CredentialFileWritableByGroupOrOthers)},
        {"auth.json owned by another user",
         [](const FakeVexil& f, auto&) {
             // Mode 0600 passes in the owner-only case, so the refusal here can come only from the
             // owner.
             write_file(f.home() / "auth.json", "{}", 0600);
             give_away(f.home() / "auth.json");
         },
         credential_file(Rule::CredentialFileOwnedByAnotherUser)},
        {"auth.json a symbolic link",
         [](const FakeVexil& f, auto&) {
             // The target would be accepted as auth.json itself; only the link in its place is
             // wrong.
             write_file(f.root() / "real-auth.json", "{}", 0600);
             fs::create_symlink(f.root() / "real-auth.json", f.home() / "auth.json");
         },
         credential_file(Rule::CredentialFileNotARegularFile)},
        {"auth.json a directory", [](const FakeVexil& f, auto&) { fs::create_directory(f.home() / "auth.json"); },
         credential_file(Rule::CredentialFileNotARegularFile)},
        {"auth.json a pipe", [](const FakeVexil& f, auto&) { ::mkfifo((f.home() / "auth.json").c_str(), 0600); },
         credential_file(Rule::CredentialFileNotARegularFile)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory for each case, because the setups damage it.
        FakeVexil fake;
        // This is a copy, which the setup may rewrite while the fake keeps its own paths.
        auto locations = fake.locations();
        c.setup(fake, locations);
        const auto result = na::check_cli_files(locations);
        if (c.refused) {
            // If the check wrongly accepts, failure_of gives nothing, which differs from the
            // expected refusal, so this line covers that as well.
            EXPECT_EQ(na::testing::failure_of(result), c.refused);
            // The lines below use the value of the result, which a refusal does not have.
            continue;
        }
        ASSERT_TRUE(result.has_value()) << ::testing::PrintToString(result.error());
        struct stat st {};
        // The identity is compared with the open descriptor and not with the path, so it must
        // describe the very file that was opened.
        ASSERT_EQ(::fstat(result->executable.get(), &st), 0);
        EXPECT_EQ(result->identity,
                  (na::ExecutableIdentity{static_cast<std::int64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                                          static_cast<std::int64_t>(st.st_size)}));
        // With close-on-exec set, the descriptor does not stay open in programs that are started
        // later.
        EXPECT_EQ(::fcntl(result->executable.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    }
}

TEST(Preflight, TheExecutableMustKeepItsIdentity) {
    FakeVexil fake;
    const auto first = na::check_cli_files(fake.locations());
    ASSERT_TRUE(first.has_value());
    // Control: the untouched file still matches its identity, so the failure below is due to the
    // replacement.
    EXPECT_TRUE(na::check_cli_files(fake.locations(), first->identity).has_value());

    // Replaced by an identical copy: same size, another file.
    fs::copy_file(fake.executable(), fake.root() / "bin" / "copy");
    // The copy exists beside the original before it takes over the name, so the two cannot share
    // an inode number. Device and size stay equal, which leaves the inode as the only difference
    // in the identity.
    fs::rename(fake.root() / "bin" / "copy", fake.executable());
    // A changed identity has stage 9 and category 1, where the refusals in the table above have
    // category 0.
    auto changed = failure(3, 9, 1);
    changed.rule = na::ScreeningRule::ChangedWhileChecked;
    EXPECT_EQ(na::testing::failure_of(na::check_cli_files(fake.locations(), first->identity)), changed);
    // Without an earlier identity the new file passes, so nothing but the comparison refused it.
    EXPECT_TRUE(na::check_cli_files(fake.locations()).has_value());
}
