// A process that starts the crash-reporting client and then ends as its
// first argument says:
//   crash-report-child <cache folder> null      dereferences a null pointer
//   crash-report-child <cache folder> overflow  overflows the stack of a
//                                               worker thread of the runtime
//   crash-report-child <cache folder> wait      waits to be killed
// It prints the address of the function that crashes, then "ready", each on
// its own line, once the client has started.

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "norvalis/app/linux_clock/system_clock.hpp"
#include "norvalis/app/linux_crash_report/linux_crash_report_client.hpp"
#include "norvalis/app/runtime/runtime.hpp"

namespace {

__attribute__((noinline, no_sanitize("undefined", "address"))) void crashNow(volatile int* target) { *target = 1; }

// Recurses until the thread's stack runs out: `depth` only grows, and the
// frame's volatile bytes keep every call's frame alive.
__attribute__((noinline, no_sanitize("undefined", "address"))) int overflowStack(unsigned depth) {
    volatile char frame[1024];
    frame[0] = static_cast<char>(depth);
    if (depth == 0) return frame[0];
    return overflowStack(depth + 1) + frame[0];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    boost::asio::io_context context;
    norvalis::app::linux_crash_report::LinuxCrashReportClient client(
        {context.get_executor(), context.get_executor(), context.get_executor()},
        std::make_shared<norvalis::app::linux_clock::SystemClock>());
    norvalis::app::ports::CrashReportOptions options;
    options.dsn = "https://key@localhost:9/project";
    options.cacheDirectoryPath = argv[1];
    options.releaseName = "com.tavlin.velmora-norvalis@1.0+7";
    options.enableAppHangTracking = false;
    client.start(options);
    client.configureScope([](norvalis::app::ports::CrashReportScope& scope) {
        scope.setTag("sessionId", "0b7d5c7a-6a1e-4c0e-9d57-5a1b8f7b9e21");
    });
    const bool overflow = std::strcmp(argv[2], "overflow") == 0;
    std::printf("%p\nready\n", overflow ? reinterpret_cast<void*>(&overflowStack) : reinterpret_cast<void*>(&crashNow));
    std::fflush(stdout);
    if (std::strcmp(argv[2], "null") == 0) {
        volatile int* target = nullptr;
        crashNow(target);
    }
    if (overflow) {
        // Not destroyed: the process ends on the worker's crash.
        auto* runtime = new norvalis::app::runtime::Runtime();
        boost::asio::post(runtime->blocking(), [] { overflowStack(1); });
    }
    for (;;) ::pause();
}
