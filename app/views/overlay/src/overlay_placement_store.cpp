/*
 * Keeps the overlay's position in memory and mirrors it to user defaults as a versioned JSON
 * document. Reads and writes run on a blocking serial queue, while the coroutines that touch the
 * flags, revisions and task handles are spawned on the main executor. Loading is applied once, and
 * a position set through update beats the stored one. Updates pass through a single pending slot
 * that one writer coroutine drains, and flush waits for that writer.
 */
#include "norvalis/app/overlay/overlay_placement_store.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "norvalis/app/support/json_coding.hpp"

namespace norvalis::app::overlay {

namespace {

constexpr std::int64_t placementDocumentVersion = 1;

}  // namespace

std::vector<std::uint8_t> RecordingOverlayPlacementStore::encodeDocument(
    const SharedRecordingOverlayPlacement& placement) {
    support::ObjectEncoder encoder;
    encoder.encode("version", placementDocumentVersion);
    encoder.encode("placement", placement);
    auto text = support::encodeToText(std::move(encoder).finish());
    return {text.begin(), text.end()};
}

std::optional<SharedRecordingOverlayPlacement> RecordingOverlayPlacementStore::decodeDocument(
    const ports::UserDefaultsValue& value) {
    const auto* bytes = std::get_if<ports::UserDefaultsData>(&value);
    // Checked before parsing, so an oversized value costs no parse. It then counts as no
    // placement, like every other failure here.
    if (bytes == nullptr || bytes->size() > maximumStoredBytes) return std::nullopt;
    std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    auto tree = support::parseJSON(text);
    if (!tree) return std::nullopt;
    auto object = support::ObjectDecoder::open(*tree);
    if (!object) return std::nullopt;
    auto version = object->decodeRequired<std::int64_t>("version");
    if (!version) return std::nullopt;
    auto placement = object->decodeRequired<SharedRecordingOverlayPlacement>("placement");
    // A document marked version 2 is dropped even if its placement decodes, so raising the
    // constant discards positions saved earlier.
    if (!placement || *version != placementDocumentVersion || !placement->isValid()) return std::nullopt;
    return std::move(*placement);
}

RecordingOverlayPlacementStore::Persistence::Persistence(ports::UserDefaults& defaults,
                                                         boost::asio::any_io_executor queuePool)
    : defaults_(defaults),
      queue_(std::string(queueLabel), runtime::SerialQueue::Kind::blocking, std::move(queuePool)) {}

runtime::Async<std::optional<SharedRecordingOverlayPlacement>> RecordingOverlayPlacementStore::Persistence::load()
    const {
    auto read = [this]() -> std::optional<SharedRecordingOverlayPlacement> {
        auto stored = defaults_.value(defaultsKey);
        if (!stored) return std::nullopt;
        return decodeDocument(*stored);
    };
    co_return co_await queue_.run(std::move(read));
}

runtime::Async<bool> RecordingOverlayPlacementStore::Persistence::save(
    SharedRecordingOverlayPlacement placement) const {
    auto write = [this, placement = std::move(placement)]() {
        return defaults_.writeValue(defaultsKey, encodeDocument(placement));
    };
    co_return co_await queue_.run(std::move(write));
}

RecordingOverlayPlacementStore::RecordingOverlayPlacementStore(ports::UserDefaults& defaults,
                                                               boost::asio::any_io_executor mainExecutor,
                                                               boost::asio::any_io_executor queuePool,
                                                               observability::Logger& logger)
    : persistence_(defaults, std::move(queuePool)), mainExecutor_(std::move(mainExecutor)), logger_(logger) {}

runtime::Async<void> RecordingOverlayPlacementStore::loadPlacement() {
    if (didLoad_) co_return;
    // Callers arriving during the read share this task. The local copy keeps a handle after the
    // first caller to resume resets loadTask_.
    if (!loadTask_) loadTask_ = runtime::spawn(mainExecutor_, persistence_.load());
    auto task = *loadTask_;
    auto loaded = co_await task.value();
    // The first caller to resume applies the read; the others find it done.
    if (didLoad_) co_return;
    if (!hasManualPlacement_) placement_ = std::move(loaded);
    didLoad_ = true;
    loadTask_.reset();
}

void RecordingOverlayPlacementStore::update(const SharedRecordingOverlayPlacement& placement) {
    if (!placement.isValid()) return;
    // Set before the equality check, so choosing the position already held still stops a running
    // load from replacing it.
    hasManualPlacement_ = true;
    if (placement_ == placement) return;
    placement_ = placement;
    // Replaces whatever was waiting: while A is being saved, updates B and C leave only C to
    // write.
    pendingPlacement_ = placement;
    ++recordedRevision_;
    if (writeTask_) return;
    writeTask_ = runtime::spawn(mainExecutor_, writerLoop());
}

runtime::Async<void> RecordingOverlayPlacementStore::writerLoop() {
    while (pendingPlacement_) {
        auto placement = std::move(*pendingPlacement_);
        pendingPlacement_.reset();
        // Taken before the await, because updates may arrive during the save: if revision 3 is
        // being written and the count reaches 5, savedRevision_ becomes 3.
        auto revision = recordedRevision_;
        bool saved = co_await persistence_.save(std::move(placement));
        if (saved) {
            savedRevision_ = revision;
        } else {
            co_await logger_.warn("overlay:placement:save-failed");
        }
    }
    // Nothing suspends between the last loop test and this reset, so an update on the same
    // executor either feeds the loop or starts a new writer.
    writeTask_.reset();
}

runtime::Async<void> RecordingOverlayPlacementStore::flush() {
    // Tested again after each wait, since an update may have started another writer before this
    // coroutine resumed.
    while (writeTask_) {
        auto task = *writeTask_;
        co_await task.value();
    }
}

}  // namespace norvalis::app::overlay
