// Runs the hosted-service double and a fake Vexil place for a program that
// may only use the C interface. It prints, one per line on standard output:
//   origin <hosted origin>
//   ca <CA file to trust>
//   vexil <executable>
//   home <CLI home>
// then serves until its standard input ends, stops the double and prints
// the durable cursors of every session it holds:
//   cursors <microphone samples> <system samples>
// The double serves as that process's hosted origin, and the fake tool's
// signed-in account 1 carries the claims key of that origin (test_origin.hpp).

#include <cstdio>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "test_origin.hpp"
#include "vexil_place.hpp"
#include <norvalis/hosted_double/hosted_service_double.hpp>

int main() {
    namespace hd = norvalis::network::hosted_double;
    namespace vx = norvalis::ffi::testing;
    try {
        hd::HostedServiceDouble service;
        const std::string origin = hd::serve_as_test_origin(service);
        vx::VexilPlace vexil;
        vexil.play(nlohmann::json::array({vx::vexil_signed_in(hd::kSignedInVexilAccount)}));
        std::cout << "origin " << origin << '\n'
                  << "ca " << service.ca_file().string() << '\n'
                  << "vexil " << vexil.executable() << '\n'
                  << "home " << vexil.home() << '\n'
                  << std::flush;
        std::string ignored;
        while (std::getline(std::cin, ignored)) {
        }
        service.stop();
        for (const auto& id : service.session_ids()) {
            const auto session = service.session(id);
            if (!session) continue;
            std::cout << "cursors " << session->durable.microphone.sample_cursor << ' '
                      << session->durable.system.sample_cursor << '\n';
        }
        std::cout << std::flush;
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "hosted double launcher: " << error.what() << '\n';
        return 1;
    }
}
