#include "norvalis/app/lifecycle/unavailable_parts.hpp"

#include <latch>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace norvalis::app::lifecycle {
namespace {

using Part = UnavailableParts::Part;

// The sound server is probed on another thread while the start-up installs
// the log's observer: whichever comes first, the change reaches the log
// exactly once, either in what the installation answers or through the
// observer. Repeated so that the two threads meet in every order.
TEST(UnavailableParts, AChangeMadeWhileTheObserverIsInstalledReachesItOnce) {
    for (int round = 0; round < 500; ++round) {
        UnavailableParts parts;
        parts.set(Part::systemBus, "the system bus did not answer");
        std::latch start(2);
        std::thread prober([&] {
            start.arrive_and_wait();
            parts.set(Part::soundServer, "the sound server (PulseAudio): refused");
        });
        std::mutex lock;
        std::vector<Part> told;
        start.arrive_and_wait();
        const auto known = parts.setObserver([&](Part part, const std::optional<std::string>&) {
            std::lock_guard hold(lock);
            told.push_back(part);
        });
        prober.join();

        ASSERT_TRUE(known[static_cast<std::size_t>(Part::systemBus)].has_value());
        const bool answered = known[static_cast<std::size_t>(Part::soundServer)].has_value();
        ASSERT_EQ(answered ? told.empty() : told == std::vector<Part>{Part::soundServer}, true)
            << "round " << round << ": answered " << answered << ", told " << told.size();
    }
}

}  // namespace
}  // namespace norvalis::app::lifecycle
