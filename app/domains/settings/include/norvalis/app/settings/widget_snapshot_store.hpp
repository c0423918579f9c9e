#pragma once

// Writes the widget snapshot document to its file so that a reader never
// sees half a file, never follows a link planted at the path, and never gets
// a document built for settings or an account that are no longer current.
//
// A write (one at a time: the store is an actor):
//   1. checks the session epoch (1 to 128 bytes of "!".."~") and encodes the
//      document (1 to 1048576 bytes): else (serialization, invalidData), with
//      nothing touched;
//   2. makes the parent a private directory (prepareDirectory) and requires
//      the destination to be absent or a private regular file
//      (validateDestination, unsafeStore): a link, a directory, another
//      user's file or a 0644 file stops every write and is left as it is;
//   3. writes ".widget-snapshot-<UUID>.tmp" beside it (O_EXCL|O_NOFOLLOW,
//      0600), fsyncs and fchmods it (writeTemporary);
//   4. full writes only: awaits `beforeFencedRenameHook`, with no lock held;
//   5. under the settings generation fence's lock, and only while the
//      generation is the one the caller captured (and, when an account-scope
//      cache is given, inside its lock and only while the document's binding
//      is current), renames the temporary file over the destination
//      (commitRename), hardens it and verifies it (verifyPublication).
// The answer is `superseded`: false when the destination now holds the new
// document, true when the document was dropped as no longer current (the old
// file stays). No temporary file outlives a write, whatever its outcome.
//
// Errors are (stage, category) in the telemetry vocabulary; errno values are
// classified by name (EACCES, EPERM, EROFS: permissionDenied; ENOSPC, EDQUOT:
// storageFull; ENOENT: missingPath; ELOOP, ENOTDIR, EEXIST: unsafeStore; EIO:
// io; anything else unknown), and the file manager's own codes alike.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "norvalis/app/observability/telemetry_vocabulary.hpp"
#include "norvalis/app/runtime/actor.hpp"
#include "norvalis/app/settings/settings_generation_fence.hpp"
#include "norvalis/app/settings/widget_publication_scope.hpp"
#include "norvalis/app/settings/widget_snapshot_document.hpp"
#include "norvalis/app/support/private_filesystem.hpp"

namespace norvalis::app::settings {

struct VelmoraNorvalisWidgetSnapshotError {
    observability::CrashReportVelmoraNorvalisWidgetFailureStage stage =
        observability::CrashReportVelmoraNorvalisWidgetFailureStage::unknown;
    observability::CrashReportVelmoraNorvalisWidgetFailureCategory category =
        observability::CrashReportVelmoraNorvalisWidgetFailureCategory::unknown;
    friend bool operator==(const VelmoraNorvalisWidgetSnapshotError&,
                           const VelmoraNorvalisWidgetSnapshotError&) = default;
};

// The category of a file-system error.
observability::CrashReportVelmoraNorvalisWidgetFailureCategory widgetFailureCategory(
    const support::PlatformError& error);

// True when the write was dropped as no longer current.
using VelmoraNorvalisWidgetSnapshotWriteResult = std::expected<bool, VelmoraNorvalisWidgetSnapshotError>;

class VelmoraNorvalisWidgetSnapshotStore final : public runtime::Actor<VelmoraNorvalisWidgetSnapshotStore> {
public:
    using Hook = std::function<runtime::Async<void>()>;
    using Fence = std::shared_ptr<VelmoraNorvalisSettingsGenerationFence>;

    static constexpr std::size_t maximumDocumentBytes = 1048576;
    static constexpr std::size_t maximumSessionEpochBytes = 128;

    // `fileURL` is the destination, "widget-snapshot-v1.json" in the storage
    // layout. The file manager creates the directory; the default is the
    // platform's.
    VelmoraNorvalisWidgetSnapshotStore(runtime::asio::any_io_executor pool, std::string fileURL, Fence fence,
                                       support::norvalis_private_filesystem::FileManager& fileManager =
                                           support::norvalis_private_filesystem::defaultFileManager(),
                                       Hook beforeFencedRenameHook = {})
        : Actor(std::move(pool)),
          fileURL_(std::move(fileURL)),
          fileManager_(&fileManager),
          settingsGenerationFence_(std::move(fence)),
          beforeFencedRenameHook_(std::move(beforeFencedRenameHook)) {}

    const std::string& fileURL() const noexcept { return fileURL_; }
    const Fence& settingsGenerationFence() const noexcept { return settingsGenerationFence_; }

    runtime::Async<VelmoraNorvalisWidgetSnapshotWriteResult> write(
        std::string sessionEpoch, VelmoraNorvalisWidgetSnapshotState state,
        std::vector<VelmoraNorvalisWidgetUpcomingRow> upcoming, std::vector<VelmoraNorvalisWidgetNoteRow> notes,
        std::optional<VelmoraNorvalisWidgetRecentRecording> recentRecording, std::uint64_t expectedGeneration,
        std::shared_ptr<VelmoraNorvalisWidgetPublicationScope> accountScope = nullptr,
        std::optional<std::string> hostedBinding = std::nullopt);

    runtime::Async<VelmoraNorvalisWidgetSnapshotWriteResult> writeState(std::string sessionEpoch,
                                                                        VelmoraNorvalisWidgetSnapshotState state,
                                                                        std::uint64_t expectedGeneration);

    // On the actor.
    runtime::Async<VelmoraNorvalisWidgetSnapshotWriteResult> publish(
        VelmoraNorvalisWidgetSnapshotDocument document, std::uint64_t expectedGeneration, bool fullWrite,
        std::shared_ptr<VelmoraNorvalisWidgetPublicationScope> accountScope, std::optional<std::string> hostedBinding);

private:
    std::string fileURL_;
    support::norvalis_private_filesystem::FileManager* fileManager_;
    Fence settingsGenerationFence_;
    Hook beforeFencedRenameHook_;
};

}  // namespace norvalis::app::settings
