/*
 * Decides which storage reset token stays admitted as core snapshots arrive and a reset runs, and
 * records a terminal SQLite failure.
 */
#include "capture_recovery_state.hpp"

namespace norvalis::app::capture_service {

std::optional<std::uint64_t> RecoveryState::admittedStorageResetToken(
    const std::optional<::StorageRecoverySnapshot>& snapshot, std::optional<std::uint64_t> admitted,
    bool resetInFlight) {
    if (snapshot && (snapshot->kind == 4 || snapshot->kind == 5)) return snapshot->token;
    if (!resetInFlight) return std::nullopt;
    // With 7 admitted, token 7 keeps it; token 8 or an empty admission yields none.
    if (snapshot && snapshot->kind != 3 && admitted == snapshot->token) return admitted;
    return std::nullopt;
}

bool RecoveryState::recordSQLiteTerminalFailure(bool databaseTooNew) {
    const bool wasFailed = sqliteTerminalFailure_;
    sqliteTerminalFailure_ = true;
    databaseTooNew_ = databaseTooNew;
    return wasFailed;
}

void RecoveryState::beginReset(std::uint64_t token) {
    resetInFlight_ = true;
    resetToken_ = token;
}

// Success writes the token again because a snapshot during the run may have cleared it. The
// in-flight flag stays set until `endReset`.
void RecoveryState::finishResetRun(std::uint64_t token, std::uint32_t status) {
    if (status == 0) {
        resetToken_ = token;
    } else {
        resetToken_.reset();
    }
}

}  // namespace norvalis::app::capture_service
