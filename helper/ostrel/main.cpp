// ostrel: the system-audio helper. Streams what the system plays as mono
// PCM16 on standard output, answers permission probes with one JSON line, and
// runs its self-tests.

#include <string>
#include <vector>

#include "ostrel_main.hpp"

int main(int argc, char** argv) { return ostrel::ostrelMain(std::vector<std::string>(argv + 1, argv + argc)); }
