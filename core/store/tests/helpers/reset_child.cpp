// A process that runs a local data reset or an engine open on a storage
// layout, for the tests that need a second process (a reset is cleaned up
// only by a later process) or a process that dies at a given point (SIGKILL).
//
//   core-store-reset-child reset <D> <R> <report> <enabled> <fail_closed> <die at>
//     retire, key, provision and begin with a consenting hook; <die at> is
//     "none", "retiring", "prepared", "keyed", "provisioned", "consent" (in
//     the hook, before the rename) or "published". Reports "result", "new"
//     (the new generation) and "own_cleanup" (a cleanup tried by this
//     process after the publication).
//   core-store-reset-child open <D> <R> <report> <die at>
//     one engine open; <die at> is "none" or "fenced" (the cleanup stops just
//     after D was fenced). Reports "outcome" and "error".
//   core-store-reset-child open-twice-without-keys <D> <R> <report>
//     two engine opens with a secret store that cannot add keys. Reports
//     "first", "second" and "busy" (the busy count).
//
// Keys come from an in-memory secret store of the process. Exit status 0
// once the report is written; 2 on bad usage.

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "reset_driver.hpp"

namespace {

using namespace norvalis;
using namespace norvalis::store::storage_generation;
using namespace norvalis::store::storage_generation::reset_test;

[[noreturn]] void die() {
    ::kill(::getpid(), SIGKILL);
    std::abort();
}

audio_key::AudioKeySource memory_keys(audio_key::MemorySecretStore& store) {
    return audio_key::AudioKeySource{&store,
                                     [](std::span<std::uint8_t> out) {
                                         for (std::size_t i = 0; i < out.size(); ++i) {
                                             out[i] = static_cast<std::uint8_t>(std::rand());
                                         }
                                         return true;
                                     },
                                     "test-service"};
}

int run_reset(const std::string& d, const std::string& r, const std::string& report, bool enabled, bool fail_closed,
              const std::string& die_at) {
    std::map<std::string, std::string> out;
    const auto finish = [&](std::string result) {
        out["result"] = std::move(result);
        write_report(report, out);
        return 0;
    };
    audio_key::MemorySecretStore secrets;
    auto paths = open_storage_layout(d, r, SettingsChoice{});
    if (!paths) return finish("layout " + paths.error().diagnostic());
    // Retiring writes nothing of its own before it prepares the replacement.
    if (die_at == "retiring") die();
    auto replacement = retire_current_generation(*paths);
    if (!replacement) return finish("retire " + replacement.error().diagnostic());
    out["new"] = hex_generation_id(replacement->id());
    write_report(report, out);
    if (die_at == "prepared") die();
    auto key = recordings_audio_key(memory_keys(secrets), *replacement);
    if (!key) return finish("key");
    if (die_at == "keyed") die();
    if (auto ok = open_generation_store(*replacement, PolicyPair{enabled, fail_closed}, *key); !ok) {
        return finish("provision " + ok.error().diagnostic());
    }
    if (die_at == "provisioned") die();
    const PublicationHook hook = [&](const GenerationReplacement&) -> std::optional<ConsentHold> {
        if (die_at == "consent") die();
        return ConsentHold{};
    };
    auto begun = begin_reset_generation(*paths, *replacement, hook);
    if (die_at == "published") die();
    if (!begun) return finish("begin " + begun.error().diagnostic());

    // A cleanup in the publishing process must leave the reset alone.
    if (enabled) return finish("ok");
    auto again = open_storage_layout(d, r, SettingsChoice{});
    if (!again) return finish("reopen " + again.error().diagnostic());
    auto opened = store::open_store_checked(again->database_path);
    if (!opened) return finish("store " + opened.error().diagnostic());
    auto cleaned = clean_up_at_open(*again, *opened);
    out["own_cleanup"] = cleaned ? "ok" : cleaned.error().diagnostic();
    return finish("ok");
}

int run_open(const std::string& d, const std::string& r, const std::string& report, const std::string& die_at) {
    audio_key::MemorySecretStore secrets;
    EngineOptions options{memory_keys(secrets), std::nullopt, nullptr, {}};
    if (die_at == "fenced") {
        options.probe = [](CleanupStage stage) {
            if (stage == CleanupStage::AfterFence) die();
        };
    }
    EngineOpen opened = engine_open(d, r, options);
    write_report(report,
                 {{"outcome", std::string(outcome_name(opened.outcome))}, {"error", diagnostic_of(opened.error)}});
    return 0;
}

int run_open_twice(const std::string& d, const std::string& r, const std::string& report) {
    audio_key::MemorySecretStore secrets;
    secrets.add_statuses.assign(16, audio_key::kSecretOperationFailed);
    audio_key::diagnostics::EncryptionDiagnostics counters([](std::string_view) {});
    store::sqlcipher::DecisionCounter counter(counters);
    EngineOptions options{memory_keys(secrets), std::nullopt, &counter, {}};
    const auto describe = [](const EngineOpen& opened) {
        return std::string(outcome_name(opened.outcome)) + " " + diagnostic_of(opened.error);
    };
    const std::string first = describe(engine_open(d, r, options));
    const std::string second = describe(engine_open(d, r, options));
    std::uint64_t busy = 0;
    for (const auto& metric : counters.metrics_entries()) {
        if (metric.event == EncryptionEvent::StorageResetBusy) busy += metric.count;
    }
    write_report(report, {{"first", first}, {"second", second}, {"busy", std::to_string(busy)}});
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::srand(static_cast<unsigned>(::getpid()));
    if (argc < 5) return 2;
    const std::string command = argv[1];
    if (command == "reset" && argc == 8) {
        return run_reset(argv[2], argv[3], argv[4], std::string(argv[5]) == "1", std::string(argv[6]) == "1", argv[7]);
    }
    if (command == "open" && argc == 6) return run_open(argv[2], argv[3], argv[4], argv[5]);
    if (command == "open-twice-without-keys" && argc == 5) return run_open_twice(argv[2], argv[3], argv[4]);
    return 2;
}
