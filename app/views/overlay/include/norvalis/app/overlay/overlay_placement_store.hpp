#pragma once

// Where the user last left the overlay pill, kept across launches.
//
// The store holds the current placement on the main thread and keeps it in
// the user defaults under "velmoraNorvalis.overlayPlacement.v1" as a data
// value: the compact JSON document {"version": 1, "placement": {…}}
// (docs/store-format.md). A stored value loads only when it is at most 4096
// bytes, decodes, has version 1 and a placement with both anchors finite and
// within 0...1; anything else loads as no placement, silently.
//
// - `loadPlacement()` reads the stored placement once per store; concurrent
//   calls share one read, later ones return at once. A placement the user
//   made (`update`) before the read finished wins over what was read.
// - `update(p)` records the user's placement: an invalid one is ignored, one
//   equal to the current one writes nothing; otherwise it is written by the
//   one writer, which saves at most one placement at a time and, after each
//   save, the newest recorded since (values recorded in between are never
//   written).
// - `flush()` returns once no writer is running (the application awaits it
//   before quitting).
// A save that did not reach the defaults (a full disk, a read-only folder)
// is not counted as saved: `hasUnsavedPlacement()` stays true, one warning
// line without identifiers is logged, and `flush()` still returns.
//
// Reads and writes of the defaults run on the serial queue
// "com.tavlin.velmora-norvalis.overlay-placement" (over the blocking pool it
// is given), never on the main thread. Every member is called on the main
// executor; the defaults, logger and executors outlive the store, and the
// store is flushed before it is destroyed.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "norvalis/app/observability/logger.hpp"
#include "norvalis/app/overlay/overlay_state.hpp"
#include "norvalis/app/ports/user_defaults.hpp"
#include "norvalis/app/runtime/serial_queue.hpp"
#include "norvalis/app/runtime/task.hpp"

namespace norvalis::app::overlay {

class RecordingOverlayPlacementStore {
public:
    static constexpr std::string_view defaultsKey = "velmoraNorvalis.overlayPlacement.v1";
    static constexpr std::string_view queueLabel = "com.tavlin.velmora-norvalis.overlay-placement";
    static constexpr std::size_t maximumStoredBytes = 4096;

    // The stored document's bytes for `placement`.
    static std::vector<std::uint8_t> encodeDocument(const SharedRecordingOverlayPlacement& placement);
    // The placement of a stored value, when it is acceptable.
    static std::optional<SharedRecordingOverlayPlacement> decodeDocument(const ports::UserDefaultsValue& value);

    class Persistence {
    public:
        Persistence(ports::UserDefaults& defaults, boost::asio::any_io_executor queuePool);

        runtime::Async<std::optional<SharedRecordingOverlayPlacement>> load() const;
        // True when the document reached the defaults.
        runtime::Async<bool> save(SharedRecordingOverlayPlacement placement) const;

    private:
        ports::UserDefaults& defaults_;
        runtime::SerialQueue queue_;
    };

    RecordingOverlayPlacementStore(ports::UserDefaults& defaults, boost::asio::any_io_executor mainExecutor,
                                   boost::asio::any_io_executor queuePool, observability::Logger& logger);
    RecordingOverlayPlacementStore(const RecordingOverlayPlacementStore&) = delete;
    RecordingOverlayPlacementStore& operator=(const RecordingOverlayPlacementStore&) = delete;

    runtime::Async<void> loadPlacement();
    const std::optional<SharedRecordingOverlayPlacement>& placement() const { return placement_; }
    void update(const SharedRecordingOverlayPlacement& placement);
    runtime::Async<void> flush();

    bool didLoad() const { return didLoad_; }
    bool hasManualPlacement() const { return hasManualPlacement_; }
    // A recorded placement has not (yet) reached the defaults.
    bool hasUnsavedPlacement() const { return savedRevision_ != recordedRevision_; }

private:
    runtime::Async<void> writerLoop();

    Persistence persistence_;
    boost::asio::any_io_executor mainExecutor_;
    observability::Logger& logger_;
    std::optional<runtime::Task<std::optional<SharedRecordingOverlayPlacement>>> loadTask_;
    std::optional<runtime::Task<void>> writeTask_;
    std::optional<SharedRecordingOverlayPlacement> pendingPlacement_;
    bool hasManualPlacement_ = false;
    bool didLoad_ = false;
    std::optional<SharedRecordingOverlayPlacement> placement_;
    std::uint64_t recordedRevision_ = 0;
    std::uint64_t savedRevision_ = 0;
};

}  // namespace norvalis::app::overlay
