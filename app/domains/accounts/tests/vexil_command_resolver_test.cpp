// Finding the Vexil executable: screening, discovery, selection by version,
// and the cache that keeps a choice while its files are unchanged. Every
// candidate is a real file in a temporary root; the version probes really
// run (files without "#!" are run by the shell, as any non-script would be).

#include "norvalis/app/accounts/vexil_command_resolver.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace norvalis::app::accounts {
namespace {

namespace fs = std::filesystem;
namespace resolver = vexil_command_resolver;

// Private file tree for one test. `files` points the home folder, the current directory and the
// prefix of the fixed locations into it, so what discovery finds depends on what the test wrote
// and not on tools installed on the machine.
class ResolverRoot {
public:
    ResolverRoot() {
        // Must be a mutable string: mkdtemp replaces the six X in place, and `pattern` then holds
        // the name of the folder it made.
        std::string pattern = (fs::temp_directory_path() / "norvalis-resolver-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        // Resolves links in the temporary folder's own path (on macOS /tmp is one), so the paths
        // built from `root_` can be compared as plain strings.
        root_ = fs::canonical(pattern).string();
        files.homeFolder = root_ + "/home";
        files.currentDirectory = root_ + "/cwd";
        files.fixedLocationRoot = root_ + "/system";
        fs::create_directories(files.homeFolder);
        fs::create_directories(files.currentDirectory);
        // Stays empty: it is the PATH of the cases in which PATH must offer no tool.
        fs::create_directories(root_ + "/bin");
    }
    ~ResolverRoot() {
        // The overload with an error code does not throw on a failed removal, which would end the
        // program from a destructor.
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    // A copy would share `root_`, and the first destructor to run would delete the tree under the
    // other.
    ResolverRoot(const ResolverRoot&) = delete;
    ResolverRoot& operator=(const ResolverRoot&) = delete;

    const std::string& path() const { return root_; }

    // An executable file with `content`; its parent folders are created.
    std::string write(const std::string& path, const std::string& content, fs::perms mode = fs::perms(0755)) const {
        fs::create_directories(fs::path(path).parent_path());
        // The stream is a temporary, closed at the end of this statement, so the content is on
        // file before anything runs or screens it. An existing file is replaced.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
        // Set after the writing, because modes such as 0111 would refuse a later open for writing;
        // it also overrides whatever the umask left.
        fs::permissions(path, mode);
        return path;
    }
    // A non-script that prints `output` for "--version".
    std::string versioned(const std::string& path, const std::string& output) const {
        // The script ignores its arguments, so "--version" needs no handling. `output` stands
        // between single quotes and must not contain one.
        return write(path, "echo '" + output + "'\n");
    }
    std::string bundle(const std::string& name) const {
        return files.fixedLocationRoot + "/Applications/" + name + ".app/Contents/Resources/vexil";
    }

    VexilFileManager files;

private:
    std::string root_;
};

// Runs the probe through the shell, counting the runs.
struct CountingRunner {
    int runs = 0;
    // The returned function captures `this`, so the CountingRunner has to outlive it. The second
    // argument is ignored.
    resolver::CommandRunner runner() {
        return [this](const std::string& commandLine, double) -> std::optional<std::string> {
            ++runs;
            FILE* pipe = ::popen(commandLine.c_str(), "r");
            if (pipe == nullptr) return std::nullopt;
            std::string output;
            char buffer[256];
            while (const std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, got);
            // A probe that exits with anything but 0 counts as no answer, even if it printed
            // something.
            if (::pclose(pipe) != 0) return std::nullopt;
            return output;
        };
    }
};

// Adds to the old time instead of setting the present one, so the change shows even on a file
// system with coarse timestamps. Content and size stay the same.
void touch(const std::string& path) { fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(5)); }

// Each block starts with its own empty cache and run count, but all share one tree: files written
// in one block are still there for the next, so the order of the blocks and the removal of the
// nightly bundle matter to the expected counts.
TEST(VexilCommandResolver, SelectionAndTheCache) {
    ResolverRoot root;
    const std::string emptyPath = root.path() + "/bin";
    const auto acceptAll = [](const std::string&) { return true; };
    const auto acceptNone = [](const std::string&) { return false; };

    {
        // VEXIL_BIN is taken as it is, and cached only when the file exists.
        CountingRunner probe;
        std::optional<VexilCommandCacheEntry> held;
        const ports::EnvironmentMap env{{"VEXIL_BIN", " /nonexistent/vexil\n"}, {"PATH", emptyPath}};
        // The space and newline around the value are trimmed, and the path is returned although
        // nothing exists there.
        EXPECT_EQ(resolver::resolve(held, env, root.files, probe.runner(), acceptAll), "/nonexistent/vexil");
        EXPECT_FALSE(held.has_value());
        EXPECT_EQ(probe.runs, 0);

        const std::string real = root.write(root.path() + "/named/vexil", "#!/bin/sh\n");
        const ports::EnvironmentMap named{{"VEXIL_BIN", real + "\n"}, {"PATH", emptyPath}};
        // `acceptNone` would refuse this file; getting it back shows that the check has no say
        // over VEXIL_BIN.
        EXPECT_EQ(resolver::resolve(held, named, root.files, probe.runner(), acceptNone), real);
        ASSERT_TRUE(held.has_value());
        // The entry keeps the variable's raw text, newline included, while the command returned
        // above is the trimmed one.
        EXPECT_EQ(held->vexilBin, real + "\n");
    }
    {
        CountingRunner probe;
        std::optional<VexilCommandCacheEntry> held;
        // With no candidate at all the answer is still a runnable command, one that just exits
        // with a failure. It is not cached.
        EXPECT_EQ(resolver::resolve(held, {{"PATH", emptyPath}}, root.files, probe.runner(), acceptAll),
                  "/usr/bin/false");
        EXPECT_FALSE(held.has_value());
    }

    // Written only now, since the block above needs a tree without bundles. As text "1.9.0" sorts
    // after "1.10.0", so picking `newer` proves that the numbers are compared.
    const std::string older = root.versioned(root.bundle("Velmora"), "vexil 1.9.0");
    const std::string newer = root.versioned(root.bundle("Vexil"), "vexil 1.10.0");
    const ports::EnvironmentMap env{{"PATH", emptyPath}};
    {
        CountingRunner probe;
        std::optional<VexilCommandCacheEntry> held;
        EXPECT_EQ(resolver::resolve(held, env, root.files, probe.runner(), acceptAll), newer);
        ASSERT_TRUE(held.has_value());
        EXPECT_EQ(held->executable.command, newer);
        // One run for each of the two bundles.
        EXPECT_EQ(probe.runs, 2);

        // A new copy at a fixed location does not invalidate the choice, and
        // validating it probes nothing.
        root.versioned(root.bundle("Velmora (Nightly)"), "vexil 2.0.0");
        EXPECT_EQ(resolver::resolve(held, env, root.files, probe.runner(), acceptAll), newer);
        EXPECT_EQ(probe.runs, 2);

        // Touching the chosen file forces a new selection, which finds the
        // newer bundle.
        touch(newer);
        // The new selection probes all three bundles, which takes the count from 2 to 5.
        EXPECT_EQ(resolver::resolve(held, env, root.files, probe.runner(), acceptAll),
                  root.bundle("Velmora (Nightly)"));
        EXPECT_EQ(probe.runs, 5);
        // Later blocks count on just two bundles, with 1.10.0 as the highest version.
        fs::remove(root.bundle("Velmora (Nightly)"));
    }
    {
        // No candidate accepted: the first one seen, not cached; the next
        // call searches again.
        CountingRunner probe;
        std::optional<VexilCommandCacheEntry> held;
        // `older` comes back although `newer` has the higher version: this fallback goes by
        // discovery order, not by rank.
        EXPECT_EQ(resolver::resolve(held, env, root.files, probe.runner(), acceptNone), older);
        EXPECT_FALSE(held.has_value());
        EXPECT_EQ(resolver::resolve(held, env, root.files, probe.runner(), acceptNone), older);
        // Two searches of two probes each; a cached first answer would have left the count at 2.
        EXPECT_EQ(probe.runs, 4);
    }
    {
        // A copy on PATH that the check accepts wins over newer bundles,
        // without a probe; a new copy on PATH invalidates the choice.
        CountingRunner probe;
        std::optional<VexilCommandCacheEntry> held;
        const std::string onPath = root.versioned(root.path() + "/path-a/vexil", "vexil 0.1.0");
        // path-b does not exist yet and stands before path-a, so the copy written there later
        // takes precedence by PATH order.
        const ports::EnvironmentMap withPath{{"PATH", root.path() + "/path-b:" + root.path() + "/path-a"}};
        EXPECT_EQ(resolver::resolve(held, withPath, root.files, probe.runner(), acceptAll), onPath);
        EXPECT_EQ(probe.runs, 0);
        ASSERT_TRUE(held.has_value());
        // Just the copy on PATH is recorded here; the two bundles at fixed locations are not,
        // which is why a new bundle does not disturb a held choice.
        EXPECT_EQ(held->environmentCandidates.size(), 1u);
        const std::string earlier = root.versioned(root.path() + "/path-b/vexil", "vexil 0.2.0");
        // Asked directly, without a search: no value means the entry no longer holds, here because
        // path-b now offers a candidate the entry does not know.
        EXPECT_FALSE(VexilCommandCacheEntry::validatedCommand(*held, withPath, root.files).has_value());
        EXPECT_EQ(resolver::resolve(held, withPath, root.files, probe.runner(), acceptAll), earlier);
    }
    {
        // Scripts at fixed locations are never probed and come after every
        // non-script; only what the check accepts is chosen.
        CountingRunner probe;
        std::optional<VexilCommandCacheEntry> held;
        // Would win with 9.0.0 if it were ever run, so both the choice of `newer` and the count of
        // 2 show that it was not.
        const std::string script = root.write(root.bundle("Vexil (Alpha)"), "#!/bin/sh\necho 'vexil 9.0.0'\n");
        EXPECT_EQ(resolver::resolve(held, env, root.files, probe.runner(), acceptAll), newer);
        EXPECT_EQ(probe.runs, 2);
        // Emptied so that the next call selects afresh under the narrower check.
        held.reset();
        const auto onlyScript = [&](const std::string& path) { return path == script; };
        EXPECT_EQ(resolver::resolve(held, env, root.files, probe.runner(), onlyScript), script);
    }
}

// The screening table judges single paths; the discovery and refusal tables then reuse the same
// files through environment variables.
TEST(VexilCommandResolver, ScreeningAndDiscovery) {
    ResolverRoot root;
    const std::string home = root.files.homeFolder;

    // The literal is split because a hex escape takes every hex digit that follows, and the E of
    // "ELF" is one.
    const std::string cached = root.write(home + "/.cache/dotslash/ab/vexil",
                                          "\x7f"
                                          "ELF");
    const std::string link = root.path() + "/system/usr/local/bin/vexil";
    fs::create_directories(fs::path(link).parent_path());
    // The link's own path names no cache, so it can be refused only by following it to its target.
    fs::create_symlink(cached, link);
    // The mixed case of "DotSlash" checks that the launcher's name is matched without regard to
    // letter case.
    const std::string launcher = root.write(root.path() + "/l/vexil", "#!/usr/bin/env DotSlash\n{}\n");
    // The bytes 0xff and 0xfe never occur in valid UTF-8.
    const std::string badLine = root.write(root.path() + "/u/vexil", "#!/bin/\xff\xfe\n");
    const std::string plain = root.write(root.path() + "/p/vexil", "#!/bin/sh\nexit 0\n");
    const std::string empty = root.write(root.path() + "/e/vexil", "");
    // Neither empty nor a script, so its folder alone can be the ground for refusal.
    const std::string caches = root.write(root.path() + "/Library/Caches/DotSlash/vexil", "x");
    const std::string unreadable = root.write(root.path() + "/r/vexil", "x", fs::perms(0111));

    using Rule = VexilToolScreeningRule;
    const struct {
        const char* name;
        std::string path;
        bool rejected;
        std::optional<Rule> rule;  // the one the log names
    } screening[] = {
        {"a link into the dotslash cache", link, true, Rule::transientCopy},
        {"the cache copy itself", cached, true, Rule::transientCopy},
        {"a dotslash launcher's first line", launcher, true, Rule::launcherLine},
        {"a first line that is not UTF-8", badLine, true, Rule::launcherLine},
        {"a caches folder in another letter case", caches, true, Rule::transientCopy},
        {"an empty file", empty, true, Rule::emptyOrUnreadable},
        {"a folder", root.path() + "/p", true, Rule::notARegularFile},
        {"a missing file", root.path() + "/missing", true, Rule::missing},
        {"a shell script", plain, false, std::nullopt},
    };
    for (const auto& c : screening) {
        EXPECT_EQ(resolver::isRejectedPath(c.path), c.rejected) << c.name;
        EXPECT_EQ(resolver::rejectionRule(c.path), c.rule) << c.name;
    }
    // Root reads files whatever their mode, so the 0111 file would not be unreadable to it.
    if (::geteuid() != 0) {
        EXPECT_TRUE(resolver::isRejectedPath(unreadable)) << "an unreadable file";
    }

    // VEXIL_CLI_PATH naming a folder gives its two inner paths.
    const std::string cli = root.path() + "/cli";
    const std::string inner = root.write(cli + "/vexil-cli/VexilCLI.app/Contents/MacOS/vexil", "#!/bin/sh\n");
    const std::string beside = root.write(cli + "/vexil", "#!/bin/sh\n");
    // The order counts: the copy inside the app bundle comes before the one directly in the
    // folder.
    EXPECT_EQ(resolver::cliDirectoryCandidates(cli), (std::vector<std::string>{inner, beside}));

    const std::string inCwd = root.write(root.files.currentDirectory + "/vexil", "#!/bin/sh\n");
    // Its folder is on PATH, yet it is found only when asked for by this name, as the search of
    // PATH looks for "vexil".
    const std::string named = root.write(root.path() + "/named/vexil-nightly", "#!/bin/sh\n");
    // The empty component between the two colons stands for the current directory, so this PATH
    // yields `plain`, then `inCwd`, and nothing from the last folder.
    const std::string path = root.path() + "/p::" + root.path() + "/named";
    // An unset PATH and an empty one differ: the first row finds nothing although the current
    // directory holds a tool, while PATH "" yields `inCwd`. VEXIL_CLI_PATH entries come before
    // those of PATH.
    const struct {
        const char* name;
        ports::EnvironmentMap environment;
        std::vector<std::string> candidates;
    } discovery[] = {
        {"an empty environment", {}, {}},
        {"a folder in VEXIL_CLI_PATH, then PATH with the current directory for its empty component",
         {{"VEXIL_CLI_PATH", " " + cli + "\n"}, {"PATH", path}},
         {inner, beside, plain, inCwd}},
        {"a blank VEXIL_BIN is ignored",
         {{"VEXIL_BIN", " \n\t"}, {"VEXIL_CLI_PATH", cli + "/vexil"}, {"PATH", ""}},
         {beside, inCwd}},
        {"a bare name is looked up on PATH",
         {{"VEXIL_CLI_PATH", "vexil-nightly"}, {"PATH", path}},
         {named, plain, inCwd}},
        {"a home-relative path is dropped", {{"VEXIL_CLI_PATH", "~/vexil"}, {"PATH", root.path() + "/p"}}, {plain}},
        {"VEXIL_BIN alone, unchecked",
         {{"VEXIL_BIN", "/nowhere/vexil"}, {"PATH", path}},
         {"/nowhere/vexil", plain, inCwd}},
        {"a screened-out PATH entry is left out", {{"PATH", root.path() + "/l:" + root.path() + "/p"}}, {plain}},
        {"a duplicate keeps its first place", {{"VEXIL_CLI_PATH", plain}, {"PATH", root.path() + "/p"}}, {plain}},
    };
    for (const auto& c : discovery) {
        EXPECT_EQ(resolver::candidates(c.environment, root.files), c.candidates) << c.name;
    }

    // Which rule refused each file the discovery list names that is there.
    const std::string notExecutable = root.write(root.path() + "/x/vexil", "#!/bin/sh\n", fs::perms(0644));
    // A path where nothing exists is no refusal, so a name found nowhere gives an empty list. In
    // the last row VEXIL_BIN also keeps VEXIL_CLI_PATH from being looked at, or the launcher would
    // be reported.
    const struct {
        const char* name;
        ports::EnvironmentMap environment;
        std::vector<Rule> refusals;
    } refused[] = {
        {"a dotslash launcher named", {{"VEXIL_CLI_PATH", launcher}}, {Rule::launcherLine}},
        {"a file without an execute bit named", {{"VEXIL_CLI_PATH", notExecutable}}, {Rule::notExecutable}},
        {"a relative name that is nowhere", {{"VEXIL_CLI_PATH", "vexil-nowhere"}, {"PATH", root.path() + "/p"}}, {}},
        {"PATH folders without the tool, one with a cache link",
         {{"PATH", root.path() + "/empty:" + fs::path(link).parent_path().string() + ":" + root.path() + "/p"}},
         {Rule::transientCopy}},
        {"a folder whose inner paths pass", {{"VEXIL_CLI_PATH", cli}}, {}},
        {"VEXIL_BIN is taken unscreened", {{"VEXIL_BIN", notExecutable}, {"VEXIL_CLI_PATH", launcher}}, {}},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(resolver::discoveryRefusals(c.environment, root.files), c.refusals) << c.name;
    }

    const auto fixed = resolver::fixedLocations(root.files);
    // Stops the test on a shorter list, since the indexes below reach 22. The list names places
    // whether or not a file is there; most of these were never created.
    ASSERT_EQ(fixed.size(), 23u);
    // Positions are pinned because place in the list settles ties between equal versions.
    EXPECT_EQ(fixed[0],
              root.files.fixedLocationRoot +
                  "/Applications/Velmora (Nightly).app/Contents/Resources/vexil-cli/VexilCLI.app/Contents/MacOS/vexil");
    EXPECT_EQ(fixed[11], home + "/Applications/Velmora (Nightly).app/Contents/Resources/vexil");
    EXPECT_EQ(fixed[20], home + "/.cargo/bin/vexil");
    EXPECT_EQ(fixed[22], root.files.fixedLocationRoot + "/usr/local/bin/vexil");
}

TEST(VexilCommandResolver, VersionsParseAndOrder) {
    using V = VexilCommandVersion;
    const struct {
        const char* output;
        std::optional<V> version;
    } parsing[] = {
        {"vexil 0.31.0\n", V{0, 31, 0, {}}},
        {"(V2.0.0-rc.1+build.5)", V{2, 0, 0, {"rc", "1"}}},
        {"1.2 1.2.3.4", std::nullopt},
        {"1.2.3-", V{1, 2, 3, {}}},
        {"1..3", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : parsing) EXPECT_EQ(V::parse(c.output), c.version) << c.output;

    // Each pair isolates one rule: numbers compare by value (2 before 10, also in a pre-release),
    // a shorter pre-release comes before its extension, a number before a word, a pre-release
    // before its release, and the three main numbers before all of that.
    const struct {
        const char* lower;
        const char* higher;
    } ordered[] = {
        {"1.9.0", "1.10.0"},
        {"1.2.3-alpha.2", "1.2.3-alpha.10"},
        {"1.2.3-alpha", "1.2.3-alpha.1"},
        {"1.2.3-1", "1.2.3-a"},
        {"1.2.3-beta", "1.2.3"},
        {"0.9.9", "1.0.0-alpha"},
    };
    for (const auto& c : ordered) {
        const auto lower = V::parse(c.lower);
        const auto higher = V::parse(c.higher);
        ASSERT_TRUE(lower && higher) << c.lower;
        EXPECT_TRUE(*lower < *higher) << c.lower << " < " << c.higher;
        // The reverse must fail too, or the order would not be strict.
        EXPECT_FALSE(*higher < *lower) << c.higher << " < " << c.lower;
    }
    // "01" and "1" have the same value, so neither is lower, yet they are not equal. Code must not
    // take "neither is less" to mean `==`.
    const auto leadingZero = V::parse("1.2.3-01");
    const auto plainOne = V::parse("1.2.3-1");
    EXPECT_FALSE(*leadingZero < *plainOne);
    EXPECT_FALSE(*plainOne < *leadingZero);
    EXPECT_FALSE(*leadingZero == *plainOne);

    using C = resolver::ExecutableCandidate;
    // The third value is the place in discovery order. It runs against the expected ranking, from
    // the script at 0 to the highest version at 3, so place cannot explain the first three
    // results.
    const C script{"/s", std::nullopt, 0, true};
    const C unversioned{"/u", std::nullopt, 1, false};
    const C old{"/o", V{1, 0, 0, {}}, 2, false};
    const C fresh{"/f", V{2, 0, 0, {}}, 3, false};
    const C freshLater{"/g", V{2, 0, 0, {}}, 4, false};
    EXPECT_TRUE(resolver::precedes(unversioned, script));
    EXPECT_TRUE(resolver::precedes(old, unversioned));
    EXPECT_TRUE(resolver::precedes(fresh, old));
    // With equal versions the earlier place wins, 3 before 4; the reverse below must be false for
    // the order to be usable in a sort.
    EXPECT_TRUE(resolver::precedes(fresh, freshLater));
    EXPECT_FALSE(resolver::precedes(freshLater, fresh));
}

TEST(VexilCommandResolver, TheProbeQuotesThePath) {
    // Inside single quotes the shell has no escape for a single quote, so the quoting is closed,
    // the quote is given in double quotes, and the quoting is opened again.
    EXPECT_EQ(resolver::versionProbeCommandLine("/tmp/it's/vexil"), "'/tmp/it'\"'\"'s/vexil' --version");
    EXPECT_EQ(resolver::versionProbeCommandLine("/a b/vexil"), "'/a b/vexil' --version");
}

}  // namespace
}  // namespace norvalis::app::accounts
