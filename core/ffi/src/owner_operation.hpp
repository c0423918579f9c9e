#pragma once

// The reader of the companion owner's operation documents.
//
// One JSON object naming the operation under "operation" (anywhere among its
// keys) with the operation's fields as the other keys, or a JSON array of the
// operation's name followed by its field values in field order. Every record
// is read strictly: no unknown or repeated key, required fields present,
// optional fields absent or null, defaulted fields absent but never null,
// integers within their width and never given as strings or fractions. Only
// "open_connection" ignores keys other than "operation". Words ("action",
// "kind", "resource") match exactly, case included, or are given by their
// position in their list. Nesting is bounded at 127 levels, the outermost
// counted. The nested native facts and eligibility cache are read by the
// domain's own readers under the same rules.
//
// The operations and their fields, in order:
//   health_check_support {pid u32}
//   health_check {request_json string, now_millis u64}
//   health_check_commit {request_id string, endpoint string, now_millis u64}
//   health_check_abort {request_id string}
//   bootstrap_recovery_budget {action "inspect"|"reserve"|"ready", executable_sha256 string,
//                              previous BootstrapRecoveryBudget?}
//   open_connection {}
//   close_connection {connection_id u64}        connection_status {connection_id u64}
//   client_context {connection_id u64?, peer_process_id u32?}
//   retire_client_contexts {dead_peers [{peerProcessId u32, observationRevision u64}]}
//   classify {connection_id u64, request JSON, now_millis u64}
//   initialize {connection_id u64, peer_process_id u32, request JSON, state facts, now_millis u64}
//   finish_initialize {connection_id u64, written bool}
//   begin {state facts?, connection_id u64, peer_process_id u32, request JSON, current_account string?,
//          now_millis u64}
//   complete {eligibility_cache cache?, claim_id u64, result JSON, now_millis u64}
//   complete_error {claim_id u64, kind companion error kind, now_millis u64}
//   mark_update {claim_id u64, written bool}    finalize_update {claim_id u64, commit bool}
//   cancel_update {claim_id u64}                abort {claim_id u64}
//   project_state {state facts}
//   state_notification {connection_id u64, state facts}
//   recording_completed_notification {connection_id u64, session_id string}
//   workspace_changed_notification {connection_id u64, resource "calendar"|"notes",
//                                   account_scope_fingerprint string}

#include <optional>
#include <string_view>

#include <norvalis/domain/companion_control_owner.hpp>

namespace norvalis::ffi {

// The operation, or nothing when the document cannot be read.
std::optional<domain::companion_control_v2_owner::CompanionOwnerOperation> read_owner_operation(std::string_view text);

}  // namespace norvalis::ffi
