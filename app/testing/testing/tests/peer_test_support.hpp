/*
 * Starts a program as a child process, gathers what it writes and reports how it ended. A test
 * derives from the fixture and calls run, or calls start and later finish when it has work to do
 * while the child lives. The fixture's runtime serves both the launcher and the wait for the
 * child's end.
 */
#pragma once

// Running the command-line clients of a test peer as real children.

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "norvalis/app/linux_proc/posix_process_launcher.hpp"
#include "norvalis/app/runtime/runtime.hpp"
#include "norvalis/app/testing/block_on.hpp"
#include "norvalis/app/testing/output_collector.hpp"

namespace peer_test {

namespace rt = norvalis::app::runtime;
namespace ports = norvalis::app::ports;
namespace nt = norvalis::app::testing;
using namespace std::chrono_literals;

struct Outcome {
    std::optional<ports::Termination> termination;
    std::string out;
    std::string err;

    // An empty termination compares unequal to any value, so a child that never started counts as
    // not succeeded.
    bool succeeded() const { return termination == ports::Termination{ports::Termination::Reason::exit, 0}; }
};

// The pointer is taken by value so that the coroutine frame shares ownership of the process until
// the wait is over.
inline rt::Async<std::optional<ports::Termination>> waitFor(std::shared_ptr<ports::Process> process) {
    co_return co_await process->wait();
}

// A child of the test with its outputs collected.
struct Child {
    std::shared_ptr<ports::Process> process;
    std::unique_ptr<nt::OutputCollector> out;
    std::unique_ptr<nt::OutputCollector> err;
};

class PeerTest : public ::testing::Test {
protected:
    rt::Runtime runtime;
    norvalis::app::linux_proc::PosixProcessLauncher launcher{runtime.io()};

    Child start(std::string path, std::vector<std::string> arguments) {
        auto launched = launcher.launch(ports::LaunchRequest{path, std::move(arguments), false});
        // The failure is recorded without stopping the test; the empty Child then makes finish
        // return an empty Outcome instead of dereferencing null.
        if (!launched) {
            ADD_FAILURE() << path << ": " << launched.error().operation << " failed with " << launched.error().code;
            return {};
        }
        auto process = *launched;
        return Child{process, std::make_unique<nt::OutputCollector>(process->standardOutput()),
                     std::make_unique<nt::OutputCollector>(process->standardError())};
    }

    Outcome finish(Child& child) {
        if (!child.process) return {};
        Outcome run;
        // Generous: a peer's client that answers in a second alone can take
        // many times that on a loaded machine.
        run.termination = nt::blockOn(runtime.io(), waitFor(child.process), 120s);
        // A process can end before its last output has been read, so the text is taken only after
        // waiting on both collectors.
        child.out->waitForEnd(10s);
        child.err->waitForEnd(10s);
        run.out = child.out->text();
        run.err = child.err->text();
        return run;
    }

    Outcome run(std::string path, std::vector<std::string> arguments) {
        Child child = start(std::move(path), std::move(arguments));
        return finish(child);
    }
};

}  // namespace peer_test
