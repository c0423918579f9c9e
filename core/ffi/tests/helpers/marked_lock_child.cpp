// Arms one internal failure at the site named by argv[1] ("recording",
// "companion", "auth", "policy", or "owner": under the lock of one of two
// open owners), then prints the status of the failing call and of the same
// call made again, space-separated; for "owner" also that of an unreadable
// document on the marked owner and of the same call on the other owner. A child of its own, because a marked lock stays
// marked for the rest of the process.

#include <cstdio>
#include <cstring>

#include "test_seam.hpp"
#include <norvalis/ffi/norvalis_core.h>

using norvalis::ffi::seam::Site;

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const char* family = argv[1];
    CoreResponse out{};
    const uint8_t message[] = "{}";
    if (std::strcmp(family, "owner") == 0) {
        const char offer[] =
            R"({"ownerEpoch":"epoch-0001","companionVersion":"1.0.0","capabilities":["recording.control.v2"]})";
        const char operation[] = R"({"operation":"open_connection"})";
        uint64_t owners[2] = {};
        for (auto& owner : owners) {
            if (companion_control_open(reinterpret_cast<const uint8_t*>(offer), sizeof offer - 1, &owner) != 0)
                return 3;
        }
        auto call = [&](uint64_t owner, const uint8_t* document, uint64_t len) -> unsigned {
            const unsigned status = companion_control_request(owner, document, len, &out);
            companion_control_response_free(&out);
            return status;
        };
        const auto* open_connection = reinterpret_cast<const uint8_t*>(operation);
        norvalis::ffi::seam::arm(Site::UnderOwnerLock);
        const unsigned first = call(owners[0], open_connection, sizeof operation - 1);
        const unsigned second = call(owners[0], open_connection, sizeof operation - 1);
        const unsigned unreadable = call(owners[0], message, 2);
        std::printf("%u %u %u %u\n", first, second, unreadable, call(owners[1], open_connection, sizeof operation - 1));
        return 0;
    }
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
