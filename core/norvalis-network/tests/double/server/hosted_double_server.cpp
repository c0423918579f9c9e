// hosted-double-server: the hosted-service double as a program of its own,
// for tests that run the application as a separate process.
//
// It starts the double as a test hosted origin (test_origin.hpp: the origin
// by address, the fake Vexil tool's signed-in account 1 accepted) and prints
// one line on standard output:
//   port <port> origin https://127.0.0.1:<port> ca <CA file>
// The CA file comes last and runs to the end of the line. A client process
// gets NORVALIS_TEST_HOSTED_ORIGIN=<origin> and VEXIL_CA_CERTIFICATE=<CA
// file>.
//
// It then serves the double's own answers until SIGTERM or SIGINT, stops the
// double (connections closed, its thread joined, its directory removed),
// prints one line per session it holds, in creation order, with what the
// double acknowledged as durable on each lane:
//   session <id> microphone <frames> <samples> system <frames> <samples>
// and exits 0. When the double cannot start it prints the reason on standard
// error and exits 1. It starts no process of its own.

#include <pthread.h>
#include <signal.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>

#include <norvalis/hosted_double/hosted_service_double.hpp>

#include "test_origin.hpp"

namespace {

sigset_t ending_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

}  // namespace

int main() {
    namespace hd = norvalis::hosted_double;
    // A client that goes away mid-answer must not end the server.
    std::signal(SIGPIPE, SIG_IGN);
    // Blocked before the double's thread starts, so that only sigwait below
    // takes them.
    const sigset_t ending = ending_signals();
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);
    try {
        hd::HostedServiceDouble service;
        const std::string origin = hd::serve_as_test_origin(service);
        std::cout << "port " << service.port() << " origin " << origin << " ca " << service.ca_file().string() << '\n'
                  << std::flush;

        int received = 0;
        while (sigwait(&ending, &received) != 0) {
        }
        service.stop();
        for (const auto& id : service.session_ids()) {
            const auto session = service.session(id);
            if (!session) continue;
            const auto& durable = session->durable;
            std::cout << "session " << id << " microphone " << durable.microphone.next_sequence << ' '
                      << durable.microphone.sample_cursor << " system " << durable.system.next_sequence << ' '
                      << durable.system.sample_cursor << '\n';
        }
        std::cout << std::flush;
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "hosted-double-server: " << error.what() << '\n';
        return 1;
    }
}
