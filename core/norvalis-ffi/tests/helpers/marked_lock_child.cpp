// Arms one internal failure at the site named by argv[1] ("recording",
// "companion", "auth" or "policy"), then prints the status of the failing
// call and of the same call made again, space-separated. A child of its own,
// because a marked registry stays marked for the rest of the process.

#include <cstdio>
#include <cstring>

#include <norvalis/ffi/norvalis_core.h>

#include "test_seam.hpp"

using norvalis::ffi::seam::Site;

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const char* family = argv[1];
    CoreResponse out{};
    const uint8_t message[] = "{}";
    auto call = [&]() -> unsigned {
        if (std::strcmp(family, "recording") == 0) return recording_close(5);
        if (std::strcmp(family, "companion") == 0) return companion_control_request(5, message, 2, &out);
        if (std::strcmp(family, "auth") == 0) return auth_account_lifecycle(5, &out);
        AutomationTimingV1 timing{};
        return automation_timing_parse_v1(message, 2, &timing);
    };
    norvalis::ffi::seam::arm(std::strcmp(family, "policy") == 0 ? Site::PolicyBody : Site::UnderRegistryLock);
    const unsigned first = call();
    const unsigned second = call();
    std::printf("%u %u\n", first, second);
    return 0;
}
