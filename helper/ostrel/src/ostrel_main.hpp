#pragma once

#include <string>
#include <vector>

namespace ostrel {

// The helper's entry: picks the one mode the arguments ask for (first match:
// --self-test-permission, --self-test-handoff, --self-test-parent-liveness,
// --stream, else the permission probe, with or without --check and
// --request), runs it and answers the exit status, 0 or 1.
int ostrelMain(const std::vector<std::string>& arguments);

}  // namespace ostrel
