// A process that opens a storage location with its key, which moves a
// plaintext location that wants encryption into its encrypted file, and kills
// itself with SIGKILL when the move reaches a given stage. The encrypted move
// tests start it with posix_spawn: a forked copy of a large sanitized test
// process pays for every page of the parent's heap it or the parent writes.
//
//   core-store-encrypted-move-child <database> <recordings> <stage> <key seed>
//
// <stage> is a MoveStage value, or -1 to let the open finish. One byte is
// written to descriptor 3 just before the open starts. Exit status 0: the
// location opened encrypted; 1: it opened otherwise or failed; 2: bad usage.

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "norvalis/store/sqlcipher_open.hpp"
#include "store_open_fixture.hpp"

int main(int argc, char** argv) {
    using namespace norvalis;
    if (argc != 5) return 2;
    const std::string database = argv[1];
    const std::string recordings = argv[2];
    const int kill_stage = std::atoi(argv[3]);
    const int seed = std::atoi(argv[4]);

    using store::open_test::MoveStage;
    store::open_test::FakeKeys keys{
        store::open_test::make_key(static_cast<std::uint8_t>(seed)), store::engine::KeyAdmission::Admitted, {}};
    store::open_test::MoveStages stages([kill_stage](MoveStage stage) {
        if (static_cast<int>(stage) == kill_stage) ::kill(::getpid(), SIGKILL);
    });
    keys.move_stages = &stages;
    const char started = 1;
    if (::write(3, &started, 1) != 1) return 2;
    ::close(3);
    auto opened = store::engine::open_store_with_policy(database, keys.services(), recordings, false, {});
    return opened && opened->store.encrypted() ? 0 : 1;
}
