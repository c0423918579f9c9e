#pragma once

// The table of the core's C functions that the bridge calls.
//
// Every bridge object calls the core only through a `CoreFunctions` value it
// was given, never through the C names directly. A default-constructed table
// holds the C interface's own functions, which is what the application uses.
// A test that needs what the real core cannot produce (an odd buffer, a call
// held inside the core, a scripted status) copies the default table and
// replaces single entries; everything else still reaches the real core.
//
// Contract: every entry of a table handed to a bridge object is non-null.
// The table is a plain value: copying it copies pointers only.

#include <norvalis/ffi/norvalis_core.h>

namespace norvalis::app::core_bridge::velmora_norvalis_core_bridge {

struct CoreFunctions {
    decltype(&::auth_supports_app_server) auth_supports_app_server = &::auth_supports_app_server;
    decltype(&::auth_open) auth_open = &::auth_open;
    decltype(&::auth_credential) auth_credential = &::auth_credential;
    decltype(&::auth_response_free) auth_response_free = &::auth_response_free;
    decltype(&::auth_account_lifecycle) auth_account_lifecycle = &::auth_account_lifecycle;
    decltype(&::auth_claim_account_cleanup) auth_claim_account_cleanup = &::auth_claim_account_cleanup;
    decltype(&::auth_complete_account_cleanup) auth_complete_account_cleanup = &::auth_complete_account_cleanup;
    decltype(&::auth_invalidate) auth_invalidate = &::auth_invalidate;
    decltype(&::auth_set_observer) auth_set_observer = &::auth_set_observer;
    decltype(&::auth_set_diagnostic_observer) auth_set_diagnostic_observer = &::auth_set_diagnostic_observer;
    decltype(&::auth_set_screening_observer) auth_set_screening_observer = &::auth_set_screening_observer;
    decltype(&::auth_close) auth_close = &::auth_close;
    decltype(&::network_set_tls_peer_observer) network_set_tls_peer_observer = &::network_set_tls_peer_observer;
    decltype(&::automation_timing_default_v1) automation_timing_default_v1 = &::automation_timing_default_v1;
    decltype(&::automation_timing_parse_v1) automation_timing_parse_v1 = &::automation_timing_parse_v1;
    decltype(&::notification_timing_v1) notification_timing_v1 = &::notification_timing_v1;
    decltype(&::notification_calendar_window_v2) notification_calendar_window_v2 = &::notification_calendar_window_v2;
    decltype(&::client_policy_json_validate_v1) client_policy_json_validate_v1 = &::client_policy_json_validate_v1;
    decltype(&::client_policy_evaluate_v1) client_policy_evaluate_v1 = &::client_policy_evaluate_v1;
    decltype(&::statsig_cache_action_v1) statsig_cache_action_v1 = &::statsig_cache_action_v1;
    decltype(&::update_json_validate_v1) update_json_validate_v1 = &::update_json_validate_v1;
    decltype(&::update_generation_validate_v1) update_generation_validate_v1 = &::update_generation_validate_v1;
    decltype(&::reduction_free_v1) reduction_free_v1 = &::reduction_free_v1;
    decltype(&::companion_audio_source_probe_timeout_millis_v1) companion_audio_source_probe_timeout_millis_v1 =
        &::companion_audio_source_probe_timeout_millis_v1;
    decltype(&::companion_audio_source_policy_v1) companion_audio_source_policy_v1 =
        &::companion_audio_source_policy_v1;
    decltype(&::companion_control_open) companion_control_open = &::companion_control_open;
    decltype(&::companion_control_request) companion_control_request = &::companion_control_request;
    decltype(&::companion_control_push) companion_control_push = &::companion_control_push;
    decltype(&::companion_control_encode) companion_control_encode = &::companion_control_encode;
    decltype(&::companion_control_close) companion_control_close = &::companion_control_close;
    decltype(&::companion_control_response_free) companion_control_response_free = &::companion_control_response_free;
    decltype(&::recording_open_with_policy) recording_open_with_policy = &::recording_open_with_policy;
    decltype(&::recording_open_with_policy_and_audio_key) recording_open_with_policy_and_audio_key =
        &::recording_open_with_policy_and_audio_key;
    decltype(&::recording_request) recording_request = &::recording_request;
    decltype(&::recording_ingest_pcm16le) recording_ingest_pcm16le = &::recording_ingest_pcm16le;
    decltype(&::recording_set_recovery_policy) recording_set_recovery_policy = &::recording_set_recovery_policy;
    decltype(&::recording_requires_storage_reset) recording_requires_storage_reset =
        &::recording_requires_storage_reset;
    decltype(&::recording_storage_reset_pending) recording_storage_reset_pending = &::recording_storage_reset_pending;
    decltype(&::recording_storage_recovery_snapshot) recording_storage_recovery_snapshot =
        &::recording_storage_recovery_snapshot;
    decltype(&::recording_storage_recovery_dismiss) recording_storage_recovery_dismiss =
        &::recording_storage_recovery_dismiss;
    decltype(&::recording_storage_recovery_reset) recording_storage_recovery_reset =
        &::recording_storage_recovery_reset;
    decltype(&::recording_encryption_metrics) recording_encryption_metrics = &::recording_encryption_metrics;
    decltype(&::engine_retire_v3) engine_retire_v3 = &::engine_retire_v3;
    decltype(&::recording_response_free) recording_response_free = &::recording_response_free;
    decltype(&::recording_close) recording_close = &::recording_close;
};

}  // namespace norvalis::app::core_bridge::velmora_norvalis_core_bridge
