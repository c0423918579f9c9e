#pragma once

// What the capture service knows of the start-up recovery and the core's
// storage recovery: the recovery gate with its attention, a SQLite bootstrap
// failure that ended the start-up (and whether the database is too new), and
// the storage reset: whether one runs and the recovery token a reset is
// admitted for. The service decides when each changes; this keeps the
// values and the rules that hold between them. Used on the actor only.

#include <cstdint>
#include <optional>

#include "norvalis/app/capture_state/capture_state.hpp"
#include "norvalis/app/core_bridge/core_recording.hpp"

namespace norvalis::app::capture_service {

class RecoveryState {
public:
    // The recovery token a storage reset is admitted for after the core's
    // storage-recovery snapshot: the snapshot's token for kinds 4 and 5;
    // otherwise none, except that a reset in flight keeps its token while the
    // core still offers that token (any kind but 3).
    static std::optional<std::uint64_t> admittedStorageResetToken(
        const std::optional<::StorageRecoverySnapshot>& snapshot, std::optional<std::uint64_t> admitted,
        bool resetInFlight);

    const capture_state::CaptureStartupRecoveryState& startup() const { return startup_; }
    void setStartup(capture_state::CaptureStartupRecoveryState state) { startup_ = std::move(state); }

    bool sqliteTerminalFailure() const { return sqliteTerminalFailure_; }
    bool databaseTooNew() const { return databaseTooNew_; }
    // Answers whether a failure was already recorded.
    bool recordSQLiteTerminalFailure(bool databaseTooNew);
    void clearSQLiteTerminalFailure() { sqliteTerminalFailure_ = false; }
    // An adopted core clears the failure and the too-new flag.
    void adoptCore() {
        sqliteTerminalFailure_ = false;
        databaseTooNew_ = false;
    }

    // Every storage-recovery snapshot the core answers moves the token.
    void admitAfter(const std::optional<::StorageRecoverySnapshot>& snapshot) {
        resetToken_ = admittedStorageResetToken(snapshot, resetToken_, resetInFlight_);
    }
    void forgetResetToken() { resetToken_.reset(); }
    bool isResetInFlight() const { return resetInFlight_; }
    void beginReset(std::uint64_t token);
    // The token stays only when the core performed the reset (status 0).
    void finishResetRun(std::uint64_t token, std::uint32_t status);
    void endReset() { resetInFlight_ = false; }
    std::optional<std::uint64_t> resetToken() const { return resetToken_; }

private:
    capture_state::CaptureStartupRecoveryState startup_;
    bool sqliteTerminalFailure_ = false;
    bool databaseTooNew_ = false;
    bool resetInFlight_ = false;
    std::optional<std::uint64_t> resetToken_;
};

}  // namespace norvalis::app::capture_service
