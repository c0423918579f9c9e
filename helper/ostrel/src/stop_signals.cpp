/*
 * Turns SIGTERM and SIGINT into handler calls on a dedicated thread, which polls a signalfd
 * together with an eventfd. Cancelling makes the eventfd readable and joins, so no handler call is
 * running or can begin once it returns. Destruction cancels before closing either descriptor,
 * because the thread polls both until it is joined.
 */
#include "stop_signals.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "capture_failure.hpp"
#include "threads.hpp"

namespace ostrel {

StopSignalThread::StopSignalThread(std::function<void()> onSignal) {
    const sigset_t signals = stopSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signalDescriptor_ = signalfd(-1, &signals, SFD_CLOEXEC);
    cancelDescriptor_ = eventfd(0, EFD_CLOEXEC);
    if (signalDescriptor_ < 0 || cancelDescriptor_ < 0) {
        throw setupFailure("Unable to watch for stop signals: " + std::to_string(errno));
    }
    thread_ = std::thread([this, onSignal = std::move(onSignal)] {
        nameCurrentThread("ostrel-signal");
        for (;;) {
            pollfd watched[2] = {{signalDescriptor_, POLLIN, 0}, {cancelDescriptor_, POLLIN, 0}};
            if (::poll(watched, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // Cancellation is tested first, so a signal pending at the same moment no longer
            // reaches the handler.
            if (watched[1].revents != 0) return;
            if (watched[0].revents != 0) {
                signalfd_siginfo info;
                if (::read(signalDescriptor_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) onSignal();
            }
        }
    });
}

StopSignalThread::~StopSignalThread() {
    cancel();
    if (signalDescriptor_ >= 0) ::close(signalDescriptor_);
    if (cancelDescriptor_ >= 0) ::close(cancelDescriptor_);
}

void StopSignalThread::cancel() {
    // After the first join the thread is no longer joinable, so a repeated call ends here.
    if (!thread_.joinable()) return;
    const std::uint64_t one = 1;
    while (::write(cancelDescriptor_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread_.join();
}

}  // namespace ostrel
