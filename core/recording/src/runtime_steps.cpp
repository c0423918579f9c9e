#include "runtime_steps.hpp"

#include <utility>

#include "runtime.hpp"
#include "storage_recovery.hpp"
#include "stream_worker.hpp"

namespace norvalis::recording {

bool run_cleanup_gate(RecordingRuntime& runtime) { return storage_recovery::run_cleanup(runtime).has_value(); }

void stream_thread_main(std::shared_ptr<RecordingRuntime> runtime, std::shared_ptr<CaptureSession> session) {
    const std::shared_ptr<CaptureSession> held = session;
    stream_worker(*runtime, held);
    mark_stream_finished(*held);
}

}  // namespace norvalis::recording
