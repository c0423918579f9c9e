// The child of the journal kill loop: opens the sealed journal in its
// directory (recovering a torn tail) or creates it, then appends the planned
// frames one after another, printing each frame's number once its append
// has returned, until it is killed or has appended `limit` frames.
//
//   core-recording-journal-append-child <directory> <limit>
//
// Prints "!" and the error on failure and exits 1.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "journal.hpp"
#include "journal_crash_plan.hpp"
#include "norvalis/support/hex.hpp"

namespace {

namespace plan = norvalis::recording::journal_crash_plan;
namespace journal = norvalis::recording::journal;

int fail(const journal::JournalError& error) {
    std::printf("! %s\n", error.to_string().c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const std::filesystem::path directory = argv[1];
    const std::uint64_t limit = std::strtoull(argv[2], nullptr, 10);
    const auto key_bytes = norvalis::support::hex_decode(plan::kKeyHex);
    if (!key_bytes) return 2;
    auto key = norvalis::recording::audio_encryption::key_from_bytes(*key_bytes);
    if (!key) return fail(key.error());

    auto opened = std::filesystem::exists(directory / plan::kJournalName)
                      ? journal::open_existing(directory, plan::kJournalName, plan::kIdentity, 0, *key)
                      : journal::create(directory, plan::kJournalName, plan::kIdentity, *key);
    if (!opened) return fail(opened.error());
    journal::RecordingJournal& log = *opened;

    std::uint64_t k =
        log.cursor(journal::Lane::Microphone).next_sequence + log.cursor(journal::Lane::System).next_sequence;
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    for (; k < limit; ++k) {
        if (auto appended = log.append(plan::frame_chunk(k)); !appended) return fail(appended.error());
        std::printf("%llu\n", static_cast<unsigned long long>(k));
    }
    return 0;
}
