#include "ostrel_main.hpp"

#include <unistd.h>

#include <set>

#include "json_line.hpp"
#include "pulse_hardware.hpp"
#include "self_tests.hpp"
#include "system_audio_capture.hpp"

namespace ostrel {

namespace {

// Standard error is unbuffered; a failure line goes out whole in one write.
void writeFailureLine(const std::string& line) {
    std::size_t written = 0;
    while (written < line.size()) {
        const ssize_t result = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
        if (result <= 0) return;
        written += static_cast<std::size_t>(result);
    }
}

}  // namespace

int ostrelMain(const std::vector<std::string>& arguments) {
    const std::set<std::string> args(arguments.begin(), arguments.end());
    const bool isStream = args.contains("--stream");
    const bool isRequest = args.contains("--request");
    const bool isHandoffSelfTest = args.contains("--self-test-handoff");
    const bool isParentLivenessSelfTest = args.contains("--self-test-parent-liveness");
    const bool isPermissionSelfTest = args.contains("--self-test-permission");

    if (isPermissionSelfTest) {
        try {
            runPermissionSelfTest();
            return 0;
        } catch (...) {
            writeFailureLine("[ostrel] permission self-test failed\n");
            return 1;
        }
    }
    if (isHandoffSelfTest) {
        try {
            emitJSON(runHandoffSelfTest());
            return 0;
        } catch (const std::exception& error) {
            writeFailureLine("[ostrel] handoff self-test failed: " + describe(error) + "\n");
            return 1;
        }
    }
    if (isParentLivenessSelfTest) {
        try {
            runParentLivenessSelfTest();
            return 0;
        } catch (const std::exception& error) {
            writeFailureLine("[ostrel] parent liveness self-test failed: " + describe(error) + "\n");
            return 1;
        }
    }

    PulseAudioHardware hardware;
    SystemAudioCapture capture(hardware);
    if (isStream) {
        try {
            capture.stream();
            return 0;
        } catch (const std::exception& error) {
            writeFailureLine("[ostrel] stream failed: " + describe(error) + "\n");
            return 1;
        }
    }
    const PermissionResult result = runProbe(capture, args.contains("--check"), isRequest);
    emitJSON(result);
    return result.granted ? 0 : 1;
}

}  // namespace ostrel
