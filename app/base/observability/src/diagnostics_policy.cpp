/*
 * Builds fixed lists of the diagnostic events, metadata keys and values that are allowed, and
 * filters a log entry's metadata against them. Two policies, one for capture and one for lifecycle
 * events, hold the lists, and sanitizedMetadata checks each key and value against the policy it is
 * called on. Small tables keyed by event name then narrow some keys to particular events. The
 * telemetry functions join both policies into flat lists, leaving out the keys tied to single
 * events and the echo cancellation events. Every shared list is a function-local static, built on
 * first call and read-only afterwards, so a builder must never call back into the function it is
 * initializing.
 */
#include "norvalis/app/observability/diagnostics_policy.hpp"

#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <cmath>
#include <initializer_list>
#include <span>
#include <string>

#include "norvalis/app/observability/reminder_reason.hpp"
#include "norvalis/app/observability/telemetry_diagnostics.hpp"
#include "norvalis/support/tls_refusal.hpp"
#include "norvalis/support/upload_failure_words.hpp"

namespace norvalis::app::observability {

namespace {

// Turns a span of words into a lookup set. A word that occurs twice ends up in the set once, and
// an empty span gives an empty set, which matches nothing.
DiagnosticsWordSet wordSetOf(std::span<const std::string_view> words) {
    DiagnosticsWordSet set;
    // Room for all the words is made up front, so the longer event lists fill without repeated
    // rehashing.
    set.reserve(words.size());
    for (const std::string_view word : words) set.emplace(word);
    return set;
}

// Lets the lists below be written as brace lists of literals, while wordSetOf also takes word
// arrays defined elsewhere.
DiagnosticsWordSet wordSet(std::initializer_list<std::string_view> words) {
    // The span only borrows the brace list's array, which lives until the caller's full expression
    // ends. That is long enough, because wordSetOf has read every word by the time it returns.
    return wordSetOf(std::span<const std::string_view>(words.begin(), words.size()));
}

// The decimal numbers first...last, written without sign or leading zeros.
DiagnosticsWordSet decimalWords(int first, int last) {
    DiagnosticsWordSet set;
    // Both ends count, so 100 to 599 reserves 500 places and 0 to 9999 reserves 10000. A range
    // with last well below first must not be passed: the negative count would become a huge size
    // in the cast.
    set.reserve(static_cast<std::size_t>(last - first + 1));
    // Numbers are stored as text because values are later compared as text. "404" is found, while
    // "0404", "+404" and "404 " are not.
    for (int n = first; n <= last; ++n) set.emplace(std::to_string(n));
    return set;
}

// The words allowed for the two availability keys of the lifecycle policy. They come from the
// enum's own word table, so a reason added there is accepted here without a change to this code.
DiagnosticsWordSet availabilityWords() {
    DiagnosticsWordSet set;
    for (const auto& [reason, word] : support::EnumWords<VelmoraNorvalisReminderReason>::words) set.emplace(word);
    // The enum's table names reasons, so the word for the case with no reason to give is added by
    // hand.
    set.emplace("available");
    return set;
}

// Adds the shared extra reasons to a set the caller hands over by value. The lifecycle policy's
// "reason" key is the one place that uses it, so a word such as "storage" passes there but is
// dropped from "reason" under the capture policy.
DiagnosticsWordSet withAdditionalReasons(DiagnosticsWordSet set) {
    const auto& additional = VelmoraNorvalisDiagnosticsPolicy::additionalReasonValues();
    // Words may overlap: "auth-unavailable" is in the lifecycle list and in the extra values, and
    // the set keeps one copy.
    set.insert(additional.begin(), additional.end());
    return set;
}

// Fills the lists of the capture policy and leaves the numeric length limit to capture(). Within
// this policy no key stands in more than one of the boolean, coarse and fixed lists, so the form
// in which a value is logged follows from its key.
VelmoraNorvalisDiagnosticsPolicy buildCapturePolicy() {
    VelmoraNorvalisDiagnosticsPolicy policy;
    // Names are matched whole, never by prefix: "recording-engine:start" does not cover
    // "recording-engine:start-failed:recovery-pending". A name must be here before
    // sanitizedMetadata applies the event tables to it. Names added here also reach
    // telemetryCaptureEvents, unless they are echo cancellation events.
    policy.events = wordSet({
        "recording-engine:shutdown-drain-timeout",
        "recording-engine:start-failed:recovery-pending",
        "recording-engine:start-cancelled:finalization-deferred",
        "recording-engine:start",
        "recording-engine:pause",
        "recording-engine:resume",
        "recording-engine:start-cancelled:core-recovery-pending",
        "recording-engine:startup-core-audio:terminal",
        "recording-engine:stop",
        "recording-engine:system-audio:signal-observed",
        "recording-engine:system-audio:silent",
        "recording-engine:system-audio:signal-restored",
        "recording-engine:power-save:started",
        "recording-engine:power-save:stopped",
        "recording-engine:metrics",
        "recording-engine:microphone:disabled",
        "recording-engine:system-audio:disabled",
        "recording-engine:system-audio:unexpected-exit",
        "recording-engine:system-audio:stall-detected",
        "recording-engine:system-audio:restart:circuit-open",
        "recording-engine:system-audio:restart",
        "recording-engine:system-audio:restart:ok",
        "recording-engine:system-audio:restart:failed",
        "recording-engine:source-health:transition",
        "recording-engine:microphone:stall-detected",
        "recording-engine:microphone:restart:circuit-open",
        "recording-engine:microphone:restart",
        "recording-engine:microphone:restart:ok",
        "recording-engine:microphone:restart:failed",
        "recording-engine:system-audio:disabled-for-session",
        "recording-engine:microphone:restart:terminal",
        "recording-engine:microphone:restart:circuit-blocked",
        "recording-engine:system-audio:restart:circuit-blocked",
        "recording-engine:microphone:fallback-silence",
        "recording-engine:system-audio:fallback-silence",
        "recording-engine:quality-report:write-failed",
        "capture:activity-warning",
        "capture:activity-meter",
        "capture:activity-warning-cleared",
        "capture:activity-warning-dismissed",
        "capture:activity-auto-pause",
        "capture:activity-auto-stop",
        "capture:activity-auto-pause-failed",
        "capture:activity-auto-stop-failed",
        "capture:activity-policy-failed",
        "capture:wake-recovery",
        "capture:wake-recovery-failed",
        "capture:aec:diagnostics",
        "capture:aec:route-changed",
        "capture:aec:route-change-failed",
        // The capture service's restart discontinuities and refused source
        // frames: without them these events could only ever be redacted.
        "capture:source-restart-discontinuity",
        "capture:source-restart-discontinuity-failed",
        "capture:source-frame-rejected",
        "velmora-norvalis-streaming:start-service-unavailable",
        "velmora-norvalis-streaming:start-scope-unavailable",
        "velmora-norvalis-streaming:start-admission-scope-changed",
        "velmora-norvalis-streaming:start-route-selected",
        "velmora-norvalis-streaming:post-start-authorization-failed",
        "velmora-norvalis-streaming:authorization-binding-failed",
        "velmora-norvalis-streaming:websocket-preconnect-failed",
        "velmora-norvalis-streaming:capture-ready",
        "velmora-norvalis-streaming:finished",
        "velmora-norvalis-streaming:processing-failed",
        "velmora-norvalis-streaming:terminal-finish-failed",
        "velmora-norvalis-streaming:finish-failed",
        "velmora-norvalis-streaming:abandoned-start-ended",
        "velmora-norvalis-streaming:abandoned-start-end-failed",
        "velmora-norvalis-upload:stream-failure",
        "microphone-capture:start-failed",
        "microphone-capture:start",
        "microphone-capture:stop",
        "system-audio:start",
        "system-audio:permission:result",
        "system-audio:stop",
        "system-audio:stop:forced",
        "system-audio:stop:reap-timeout",
        "system-audio:terminal-partial-pcm",
        "system-audio:sample-rate",
        "system-audio:helper:sustained-silence",
        "system-audio:helper:alternate-output-signal",
        "system-audio:helper-log",
        "system-audio:terminated",
    });
    // Values of these keys pass only as the exact texts "true" and "false"; "1" or "TRUE" is
    // dropped. Four of the keys, inputGateEnabled, doubleTalk, doubleTalkProtectionActive and
    // sampleRateLocked, are also tied to particular events by the tables further down, so being
    // listed here is not enough for them.
    policy.booleanMetadataKeys = wordSet({
        "afterTimeout",
        "enabled",
        "expected",
        "exited",
        "flush",
        "forceSignalSent",
        "granted",
        "inputConditioning",
        "inputGateEnabled",
        "qualityPassed",
        "refreshAttempted",
        "reaped",
        "requested",
        "signalSent",
        "systemAudioActive",
        "micStalled",
        "systemStalled",
        "webSocketDurableACKObserved",
        "httpFallbackUsed",
        "httpDurableACKAfterFallbackObserved",
        "doubleTalk",
        "doubleTalkProtectionActive",
        "sampleRateLocked",
    });
    // Numbers under these keys are reduced to their sign: bytes "48213" is logged as "positive"
    // and "0" as "zero". To keep an exact figure, a key has to be in eventExactNumericMetadataKeys
    // instead. Spelling matters: "attempts" is coarse, while "attempt" below keeps its number.
    policy.coarseNumericMetadataKeys = wordSet({
        "attempts",
        "audioBytes",
        "audioDurationMs",
        "bytes",
        "channels",
        "chunks",
        "code",
        "consecutiveMs",
        "cooldownMs",
        "durationSec",
        "elapsedMs",
        "exitCode",
        "fallbackEventsPerMinute",
        "fallbackEvents",
        "generation",
        "inputRate",
        "inputSampleRate",
        "lowEffectiveSampleRateEvents",
        "kbps",
        "maxConsecutiveSystemSilentMs",
        "maxMicStallMs",
        "maxSystemStallMs",
        "micChunks",
        "micStallMs",
        "mixedBytes",
        "mixedChunks",
        "microphoneFallbackEvents",
        "microphoneRestartAttempts",
        "microphoneRestartFailures",
        "previousSilentMs",
        "sampleRate",
        "silenceThresholdRMS",
        "stalledMs",
        "systemFallbackEvents",
        "systemChunks",
        "systemPeak",
        "systemRMS",
        "systemStallMs",
        "systemRestartAttempts",
        "systemSilentWarningEvents",
        "systemUnexpectedExits",
        "tapBufferSize",
        "targetRate",
        "targetSampleRate",
        "transientPopSamples",
        "transientPopSamplesPerMinute",
        "warningEvents",
    });
    // A value under one of these keys passes unchanged if it equals a listed word, and is dropped
    // otherwise. Numbers written as words keep their figure this way: httpStatus "503" stays
    // "503". A brace list that repeats a key keeps only one of the entries, so new words belong in
    // the key's existing set.
    policy.fixedMetadataValues = {
        {"attempt", decimalWords(0, 9999)},
        // Every category an upload failure of the core's documents names.
        {"category", wordSetOf(norvalis::support::kUploadFailureCategoryWords)},
        {"diagnosis", wordSet({
                          "system-source-streaming-near-silence",
                      })},
        {"delayStatus", wordSet({
                            "searching",
                            "locked",
                            "reacquiring",
                            "relocated",
                            "unknown",
                        })},
        {"erleBand", wordSet({
                         "unknown",
                         "negative",
                         "low",
                         "medium",
                         "high",
                     })},
        {"httpStatus", decimalWords(100, 599)},
        {"lastReacquireTrigger", wordSet({
                                     "none",
                                     "tracking-edge",
                                     "confidence-lost",
                                     "estimator-jumping",
                                     "discontinuity",
                                     "unknown",
                                 })},
        {"kind", wordSet({
                     "auth-binding-changed",
                     "auth-scope-changed",
                     "auth-scope-unavailable",
                     "audio-streaming",
                     "capture-unhealthy",
                     "no-meaningful-audio",
                     "no-speech",
                     "inactivity-stop-soon",
                     "recording-limit",
                     "streaming-configuration",
                 })},
        {"outcome", wordSet({
                        "resumed",
                        "retry-scheduled",
                        "permanent",
                    })},
        {"reason", wordSet({
                       "admission-rejected",
                       "authorization-unavailable",
                       "binding-deferred",
                       "binding-ineligible",
                       "duration-limit",
                       "inactivity",
                       "refresh-failed",
                       "refresh-rejected",
                   })},
        {"recovery", wordSet({
                         "retry-stop-finalization",
                         "stop-finalization",
                         "stop-owns-finalization",
                     })},
        {"retentionBoundary", wordSet({
                                  "before-upload-receipt",
                              })},
        {"sampleRateSource", wordSet({
                                 "declared-format",
                                 "throughput-estimate",
                             })},
        {"source", wordSet({
                       "mic",
                       "system",
                   })},
        // The kind of a system-audio helper line: its text is not kept.
        {"helperLine", wordSet({
                           "outputDevice",
                           "asbd",
                           "decoder",
                           "format",
                           "selectedBufferSource",
                           "callbackStats",
                           "sustainedSilence",
                           "alternateOutputSignal",
                           "alternateOutputSignalEnded",
                           "signalRestored",
                           "callbackWork",
                           "streamFailed",
                           "other",
                       })},
        {"startScopeSource", wordSet({
                                 "cached",
                                 "live",
                                 "none",
                             })},
        {"signalBand", wordSet({
                           "silent",
                           "very-low",
                           "low",
                           "medium",
                           "high",
                       })},
        {"phase", wordSet({
                      "starting",
                      "recording",
                      "resuming",
                      "finished",
                  })},
        {"trigger", wordSet({
                        "source-stall",
                        "unexpected-exit",
                        "restart-failed",
                        "requested",
                    })},
        {"stage", wordSet({
                      "admission",
                      "authorization",
                      "binding",
                      "dismiss",
                      "pause",
                      "pause-retry",
                      "refresh",
                      "resume",
                      "tick",
                      "stop",
                      "session-create",
                      "stream-resume",
                      "audio-delivery",
                      "finalization",
                      "full-audio-upload",
                      "receipt-validation",
                      "local-recovery",
                  })},
        {"state", wordSet({
                      "degraded",
                      "healthy",
                  })},
    };
    // The upload failure line carries the stream diagnostic's tags: what
    // failed (stage), how (category) and the service's status, in the words
    // the diagnostic itself allows.
    const DiagnosticsWordTable& streamTags = CrashReportVelmoraNorvalisStreamDiagnostic::allowedTagValues();
    // at() throws if the stream diagnostic has no tag of that name, so renaming a tag there makes
    // building this policy fail on first use instead of quietly losing the key.
    for (const char* key : {"failure_stage", "failure_category", "http_status"}) {
        // emplace leaves an existing entry alone. These underscored keys are not in the table
        // above, so each gets a copy of the diagnostic's own words; "http_status" and "httpStatus"
        // remain separate keys with separate sets.
        policy.fixedMetadataValues.emplace(key, streamTags.at(key));
    }
    return policy;
}

// Fills the lists of the lifecycle policy. Keys shared with the capture policy, such as "kind",
// "outcome", "stage" and "phase", have their own word sets here, and a word allowed in one policy
// is not thereby allowed in the other.
VelmoraNorvalisDiagnosticsPolicy buildLifecyclePolicy() {
    VelmoraNorvalisDiagnosticsPolicy policy;
    // The prefix does not decide which policy owns an event: "capture:stop" is here, while
    // "velmora-norvalis-upload:stream-failure" is in the capture list. None of these events
    // appears in the event tables below, so under this policy the keys those tables reserve are
    // always dropped. telemetryLifecycleEvents starts from this list, so a name added here shows
    // up there too.
    policy.events = wordSet({
        "velmora-norvalis-control:event",
        "velmora-norvalis-headless:transition",
        "velmora-norvalis-markdown-sync:failed",
        "velmora-norvalis-overlay:auto-dismiss-scheduled",
        "velmora-norvalis-overlay:dismissed",
        "velmora-norvalis-overlay:stale-completion-ignored",
        "velmora-norvalis-overlay:transition",
        "velmora-norvalis-startup:sqlite-blocked",
        "velmora-norvalis-upload:artifact-rejected",
        "velmora-norvalis-upload:attempt-persist-failed",
        "velmora-norvalis-upload:auth-generation-exhausted",
        "velmora-norvalis-upload:auth-recovery-backlog",
        "velmora-norvalis-upload:auth-recovery-failed",
        "velmora-norvalis-upload:auth-recovery-ineligible",
        "velmora-norvalis-upload:auth-recovery-queued",
        "velmora-norvalis-upload:auth-scope-cache-read-failed",
        "velmora-norvalis-upload:auth-scope-cache-write-failed",
        "velmora-norvalis-upload:auth-unavailable",
        "velmora-norvalis-upload:bind-failed",
        "velmora-norvalis-upload:discard-failed",
        "velmora-norvalis-upload:manual-retry-failed",
        "velmora-norvalis-upload:manual-retry-noop",
        "velmora-norvalis-upload:native-transport-selected",
        "velmora-norvalis-upload:pending-cleanup-deferred",
        "velmora-norvalis-upload:preflight-auth-rejected",
        "velmora-norvalis-upload:preflight-finished",
        "velmora-norvalis-upload:queue-read-failed",
        "velmora-norvalis-upload:receipt-persist-failed",
        "velmora-norvalis-upload:receipt-persisted",
        "velmora-norvalis-upload:recovery-failed",
        "velmora-norvalis-upload:core-ambiguous-transition-failed",
        "velmora-norvalis-upload:core-auth-transition-failed",
        "velmora-norvalis-upload:core-preflight-rejected",
        "velmora-norvalis-upload:core-receipt-reconciled",
        "velmora-norvalis-upload:core-rotation-deferred",
        "velmora-norvalis-upload:app-ambiguous-transition-failed",
        "velmora-norvalis-upload:scope-attach-failed",
        "velmora-norvalis-upload:scope-core-unavailable",
        "velmora-norvalis-upload:scope-ineligible",
        "velmora-norvalis-upload:scope-mismatch",
        "velmora-norvalis-upload:start-live-auth-sampled",
        "velmora-norvalis-upload:start-scope-resolved",
        "velmora-norvalis-upload:start-scope-ready",
        "velmora-norvalis-upload:start-scope-unavailable",
        "velmora-norvalis-upload:start-failure-quarantine-failed",
        "velmora-norvalis-upload:stop-live-auth-observed",
        "velmora-norvalis-upload:shutdown-drain-cancelled",
        "velmora-norvalis-upload:transport-ambiguous",
        "velmora-norvalis-upload:transport-artifact-rejected",
        "velmora-norvalis-upload:transport-binding-deferred",
        "velmora-norvalis-upload:transport-binding-exhausted",
        "velmora-norvalis-upload:transport-binding-recovered",
        "velmora-norvalis-upload:transport-finished",
        "velmora-norvalis-upload:auth-binding-changed-before-dispatch",
        "velmora-norvalis-upload:transport-policy-changed-before-dispatch",
        "velmora-norvalis-upload:lease-expired-before-dispatch",
        "capture:stop",
        "auth:app-server:established-refresh-failed",
        "auth:app-server:status-failed",
        "auth:app-server:status:file-token-fallback",
        "auth:app-server:status:ok",
        "auth:app-server:status:start",
        "auth:vexil-login:app-server-failed",
        "auth:vexil-login:app-server:auth-status",
        "auth:vexil-login:app-server:file-token-fallback",
        "auth:vexil-login:app-server:initialized",
        "auth:vexil-login:app-server:start",
        "auth:vexil-login:browser-start-failed-device-code-fallback",
        "auth:vexil-login:completed",
        "auth:vexil-login:completed-immediately",
        "auth:vexil-login:completed-without-usable-auth",
        "auth:vexil-login:completion-received",
        "auth:vexil-login:completion-wait-failed",
        "auth:vexil-login:prompt-open-requested",
        "auth:vexil-login:prompt-ready",
        "auth:vexil-login:skipped-existing-session",
        "auth:recovery:ok",
        "auth:recovery:post-login-ensure-failed",
        "auth:recovery:refresh-attempt-failed",
        "auth:recovery:refreshed-without-login",
        "auth:recovery:silent-refresh-failed",
        "auth:recovery:silent-refresh-throttled",
        "auth:recovery:start",
        "auth:sign-out:app-server-failed",
        "auth:sign-out:atomic-store-unavailable",
        "auth:sign-out:file-quarantine-failed",
        "auth:sign-out:isolated-auth-method-changed",
        "auth:sign-out:isolated-scope-verification-failed",
        "auth:sign-out:isolation-cleanup-failed",
        "auth:sign-out:isolation-failed",
        "auth:sign-out:ok",
        "auth:sign-out:preflight-failed",
        "auth:sign-out:quarantine-cleanup-failed",
        "auth:sign-out:replacement-preserved",
        "auth:sign-out:scope-changed-before-logout",
        "auth:sign-out:shared-path-verification-failed",
        "auth:sign-out:skipped-non-velmora",
        "auth:token-exchange:ok",
        "calendar:headless-sync:fail-closed",
        "calendar:headless-sync:ready",
        "calendar:headless-sync:reminder-candidates",
        "calendar:headless-sync:reminder-publication-blocked",
        "calendar:reminder:availability",
        "statsig:refresh",
        "calendar:headless-sync:transport-stage",
        "velmora-meeting-projection:detail-unavailable",
        "velmora-meeting-projection:ready",
        "velmora-meeting-projection:terminal-failed",
        "velmora-meeting-projection:transcript-terminal-failed",
        "velmora-meeting-upload:calendar-context-omitted",
        "velmora-meeting-upload:compressed-audio-ready",
        "velmora-meeting-upload:compression-fallback",
        "velmora-meeting-upload:compression-fallback-unavailable",
        "velmora-meeting-upload:failed",
        "velmora-meeting-upload:ok",
        "velmora-norvalis-home-cache:refresh",
        "velmora-norvalis-history:ready",
        "tls:peer-refused",
        "auth:vexil-tool:refused",
    });
    // Each "blockedReason." key is matched as one whole string with no rule for the prefix, so a
    // new blocked reason needs an entry of its own before its flag can pass.
    policy.booleanMetadataKeys = wordSet({
        "authReady",
        "cacheRevoked",
        "calendarReady",
        "configured",
        "hasAccessToken",
        "hasNextCursor",
        "hasSummary",
        "hasTranscript",
        "isAuthenticated",
        "notesReady",
        "publishSucceeded",
        "refreshAttempted",
        "refreshTokenPresent",
        "scopeBound",
        "tokenPresent",
        "refreshing",
        "retainedLastGood",
        "settingsAvailable",
        "calendarEnabled",
        "rolloutAllowed",
        "authorityCurrent",
        "runtimeActive",
        "blockedReason.auto_record_disabled",
        "blockedReason.multiple_eligible_occurrences",
        "blockedReason.cancelled",
        "blockedReason.declined",
        "blockedReason.non_meeting",
        "blockedReason.incomplete_details",
        "blockedReason.too_early",
        "blockedReason.ended",
        "blockedReason.too_late",
        "blockedReason.missing_meeting_evidence",
        "blockedReason.suppressed",
        "blockedReason.conflicting_end_time",
        "blockedReason.no_fresh_authority",
        "blockedReason.multiple_join_urls",
    });
    // As in the capture policy, only the sign of these numbers survives. A statusCode of "503"
    // becomes "positive", unlike httpStatus in the capture policy, which keeps the figure.
    policy.coarseNumericMetadataKeys = wordSet({
        "authURLPort",
        "bytes",
        "candidateCount",
        "cancelledEventCount",
        "declinedEventCount",
        "dueCandidateCount",
        "elapsedMs",
        "eventCount",
        "ineligibleEventCount",
        "meetingCount",
        "mediaCount",
        "nonMeetingEventCount",
        "pastEventCount",
        "skippedEventCount",
        "peerPid",
        "sourceBytes",
        "statusCode",
        "uploadBytes",
        "observationCount",
        "joinCandidateCount",
    });
    // Words are compared character for character, and both hyphens and underscores are in use.
    // "retry_scheduled" passes for "outcome" here while the capture policy's "retry-scheduled"
    // does not, and "sqlite_busy" belongs to "category" but "sqlite-busy" to "reason". Copy the
    // emitted spelling exactly when adding a word.
    policy.fixedMetadataValues = {
        {"bucket", wordSet({
                       "short",
                       "standard",
                       "long",
                   })},
        {"authReadiness", wordSet({
                              "checking",
                              "ready",
                              "signed-out",
                              "unavailable",
                          })},
        {"statsigRefresh", wordSet({
                               "accepted",
                               "failed",
                           })},
        {"statsigCache", wordSet({
                             "fresh",
                             "last_known_good",
                             "none",
                         })},
        {"statsigFailure", wordSet({
                               "none",
                               "authentication",
                               "fetch",
                               "responseRejected",
                               "responseTooLarge",
                               "payloadTooLarge",
                               "malformed",
                           })},
        {"calendarAvailability", availabilityWords()},
        {"meetingDetectionAvailability", availabilityWords()},
        {"syncPhase", wordSet({
                          "idle",
                          "refreshing",
                          "ready",
                          "retained-last-good",
                          "auth-unavailable",
                          "unavailable",
                      })},
        {"category", wordSet({
                         "sqlite_busy",
                         "sqlite_open",
                         "sqlite_read",
                         "artifact_invalid",
                         "invalid-scope",
                         "unsafe-audio",
                         "missing-artifact",
                         "malformed-record",
                         "persistence",
                         "core-database-missing",
                         "core-invalid-request",
                         "core-invalid-response",
                         "core-rejected",
                         "core-engine-rejected",
                         "core-epoch-mismatch",
                         "core-journal-full",
                         "core-rotation-no-progress",
                         "core-runtime-status",
                         "core-engine-status",
                         "core-bridge",
                         "unknown",
                     })},
        {"domain", wordSet({
                       "auth",
                       "sync",
                       "widget",
                       "recurring",
                   })},
        {"failure", wordSet({
                        "authorization",
                        "invalid-response",
                        "transport",
                        "unavailable",
                        "unhandled-request",
                    })},
        {"format", wordSet({
                       "m4a",
                       "m4a-aac",
                       "wav",
                   })},
        {"kind", wordSet({
                     "artifact",
                     "auth",
                     "auth-scope",
                     "auth-scope-cache",
                     "auth-scope-unavailable",
                     "auth-unavailable",
                     "capture-ownership",
                     "detail-unavailable",
                     "history-cursor-cycle",
                     "history-page-cap-reached",
                     "history-state-unavailable",
                     "history-state-write-failed",
                     "outbox",
                     "pending-intents-read-failed",
                     "preflight",
                     "projection-sync-failed",
                     "receipt",
                     "receipt-read-failed",
                     "receipt-reconciliation-order-failed",
                     "core-projection-read-failed",
                     "summary-terminal-failed",
                     "app-receipts-read-failed",
                     "transcript-terminal-failed",
                     "transport",
                     "transport-artifact",
                     "transport-policy",
                 })},
        {"outcome", wordSet({
                        "accepted",
                        "completed",
                        "disconnected",
                        "failed",
                        "preserved",
                        "published",
                        "ready",
                        "rejected",
                        "revoked",
                        "started",
                        "stopped",
                        "succeeded",
                        "retry_scheduled",
                        "recovered",
                        "retry_exhausted",
                        "permanent",
                        "calendarNotReady",
                        "invalidInput",
                        "plannerUnavailable",
                        "plannerFailed",
                        "planned",
                    })},
        {"phase", wordSet({
                      "armed",
                      "checking",
                      "coalesced",
                      "completed",
                      "disabled",
                      "empty",
                      "error",
                      "fired",
                      "loading",
                      "needs-attention",
                      "needs-sign-in",
                      "queued",
                      "ready",
                      "signed-out",
                      "started",
                      "stopped",
                      "unavailable",
                      "uploaded",
                      "idle",
                      "preparing",
                      "starting",
                      "recording",
                      "pausing",
                      "paused",
                      "resuming",
                      "stopping",
                      "processing-notes",
                      "uploading-notes",
                      "notes-complete",
                      "finalization-failed",
                      "storage-exhausted",
                  })},
        {"reason", withAdditionalReasons(wordSet({
                       "auth-refresh",
                       "auth-unavailable",
                       "authoritative-auth-loss",
                       "automatic-proxy",
                       "caller-cancelled",
                       "compact-native-upload-only",
                       "recording-start",
                       "deadline",
                       "proxy-settings-unavailable",
                       "scoped-proxy",
                       "static-proxy",
                       "unsupported-or-oversized",
                       "manual-close",
                       "view-notes",
                       "copy-link",
                       "invalid-credential",
                       "published",
                       "stale-snapshot",
                       "store-failed",
                       "two-minute-deadline",
                       "target-unavailable",
                       "authority-unavailable",
                       "client-capacity",
                       "frame-invalid",
                       "initialization-timeout",
                       "notification-delivery-failed",
                       "notification-invalid",
                       "partial-frame-timeout",
                       "peer-closed",
                       "peer-invalid",
                       "read-failed",
                       "request-rejected",
                       "response-backpressure",
                       "response-timeout",
                       "response-unavailable",
                       "server-stopped",
                       "write-failed",
                   }))},
        {"stage", wordSet({
                      "connection",
                      "initialize",
                      "listener",
                      "thread-start",
                      "search",
                      "batch-read",
                      "artifact_prepare",
                      "transport_binding",
                      "target-read",
                      "preapproval-reconcile",
                      "approval-stage",
                      "target-reread",
                      "postapproval-reconcile",
                      "result-validation",
                      "core-bootstrap",
                  })},
        {"transport", wordSet({
                          "native-urlsession",
                          "core-netvane",
                      })},
        {"terminalStatus", wordSet({
                               "none",
                               "failed",
                               "unavailable",
                               "other",
                           })},
        {"liveObservation", wordSet({
                                "absent",
                                "present",
                            })},
        {"startScopeSource", wordSet({
                                 "cached",
                                 "live",
                                 "none",
                             })},
        {"stopScopeResolution", wordSet({
                                    "cached",
                                    "legacy",
                                    "live",
                                    "local-only",
                                })},
        {"audio", wordSet({
                      "empty",
                      "small",
                      "medium",
                      "large",
                  })},
        {"duration", wordSet({
                         "empty",
                         "short",
                         "medium",
                         "long",
                     })},
        {"coreTerminal", wordSet({
                             "host-attested-finalized",
                             "no-captured-artifact",
                             "partial-captured-artifact",
                         })},
        // A refused TLS server: whose connection, what was refused and why,
        // in OpenSSL's words for a verification result.
        {"client", wordSet({
                       "record-stream",
                       "hosted-requests",
                       "application",
                   })},
        {"refused", wordSet({
                        "certificate-verification-failed",
                        "protocol-version",
                    })},
        {"why", wordSetOf(norvalis::support::tls_refusal_reasons())},
        // A refused Vexil tool: which check refused it and by which rule.
        {"check", wordSet({
                      "discovery",
                      "launch",
                  })},
        {"rule", wordSet({
                     "invalid-location",
                     "missing",
                     "not-a-regular-file",
                     "not-executable",
                     "transient-copy",
                     "empty-or-unreadable",
                     "launcher-line",
                     "a-link",
                     "empty-or-too-large",
                     "owned-by-another-user",
                     "writable-by-group-or-others",
                     "folder-not-a-directory",
                     "folder-owned-by-another-user",
                     "folder-writable-by-group-or-others",
                     "link-on-the-way",
                     "cannot-open",
                     "changed-while-checked",
                     "home-invalid-location",
                     "home-not-a-directory",
                     "home-link-on-the-way",
                     "credential-file-not-a-regular-file",
                     "credential-file-owned-by-another-user",
                     "credential-file-writable-by-group-or-others",
                     "credential-file-unreadable",
                 })},
    };
    return policy;
}

// Looks a word up by view, so the callers need not build a string for each test.
bool contains(const DiagnosticsWordSet& set, std::string_view word) { return set.find(word) != set.end(); }

// Returns the word set stored for a key, or null when the table has none. The pointer refers into
// the table, so it is valid only while that table lives unchanged; the tables used here are either
// static or members of the policy being asked.
const DiagnosticsWordSet* lookUp(const DiagnosticsWordTable& table, std::string_view key) {
    const auto found = table.find(key);
    return found == table.end() ? nullptr : &found->second;
}

// 1 to 10 ASCII digits up to `limit`, written back without leading zeros.
std::optional<std::string> exactCount(std::string_view value, std::uint64_t limit) {
    // The length is limited before anything else, leading zeros included. "0042" comes back as
    // "42", but the eleven characters "00000000007" are refused although the number is small.
    if (value.empty() || value.size() > 10) return std::nullopt;
    for (const char c : value) {
        // Signs, spaces, decimal points and exponents all end here, so "-1", "+5" and "1e3" are
        // not counts.
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint64_t number = 0;
    // The result code can be ignored: every character is already known to be a digit, and the
    // largest possible value, 9999999999, is far below the 64-bit maximum.
    std::from_chars(value.data(), value.data() + value.size(), number);  // 10 digits fit
    // The limit itself is still allowed. A larger count is refused, not cut down to the limit, so
    // a logged figure is always the one that was reported.
    if (number > limit) return std::nullopt;
    // Writing the number out again gives one spelling per value: "007" and "7" both become "7",
    // and "000" becomes "0".
    return std::to_string(number);
}

}  // namespace

// Reads the whole text as one floating-point number, whatever locale the process runs in, or
// returns nothing. It takes what strtod takes, including "1e3", "0x10", "inf" and "nan", so a
// caller that needs a finite number must check for that itself, as sanitizedMetadata does.
std::optional<double> readDiagnosticsNumber(std::string_view text) {
    // Without this check an empty text would read as 0: strtod would consume nothing, and the end
    // test below would still find itself at the end of the text.
    if (text.empty()) return std::nullopt;
    // strtod skips leading white space, so " 5" would otherwise be accepted as 5. Trailing space
    // needs no such case, because the end test below refuses it.
    switch (text.front()) {
        case '\t':
        case '\n':
        case '\v':
        case '\f':
        case '\r':
        case ' ':
        case '\0': return std::nullopt;
        default: break;
    }
    // The process locale may use a decimal comma, and then "1.5" would stop being read after the
    // "1". A separate "C" locale fixes the point as separator without touching the global setting.
    // It is created once and kept for the life of the process.
    static const locale_t cLocale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    // A failed creation is remembered by the static, so from then on every text reads as no
    // number. The coarse values are then left out of the log instead of being read under the wrong
    // locale.
    if (cLocale == static_cast<locale_t>(nullptr)) return std::nullopt;
    // A string_view need not end in a zero byte, but strtod_l reads until it meets one, so the
    // text is copied into a terminated string first.
    const std::string terminated(text);
    char* end = nullptr;
    const double value = ::strtod_l(terminated.c_str(), &end, cLocale);
    // The number must fill the text exactly: "12ms" stops after two of four characters and is
    // refused. Comparing with the full size, not with the terminator, also refuses a text with a
    // zero byte in the middle.
    if (end != terminated.c_str() + terminated.size()) return std::nullopt;
    // An overflowing text such as "1e999" arrives here as infinity, since errno is not consulted.
    return value;
}

// The policy for capture events, one object shared by every caller. Initialization of the static
// is done once even if several threads ask at the same time, and afterwards it is const.
const VelmoraNorvalisDiagnosticsPolicy& VelmoraNorvalisDiagnosticsPolicy::capture() {
    static const VelmoraNorvalisDiagnosticsPolicy policy = [] {
        auto built = buildCapturePolicy();
        // The limit has to be set while the policy is still a local, because the static it becomes
        // is const. It applies to coarse numbers only, where texts longer than 64 characters are
        // dropped before parsing; exact counts have their own ten-digit limit.
        built.maximumNumericMetadataCharacters = 64;
        return built;
    }();
    return policy;
}

// The policy for lifecycle events, shared in the same way. It leaves the numeric length limit at
// the type's default.
const VelmoraNorvalisDiagnosticsPolicy& VelmoraNorvalisDiagnosticsPolicy::lifecycle() {
    // Building it calls additionalReasonValues, so that function must not use lifecycle() in turn:
    // entering a static's initialization again from within itself is undefined behaviour.
    static const VelmoraNorvalisDiagnosticsPolicy policy = buildLifecyclePolicy();
    return policy;
}

// Events that may carry only the keys listed for them. For such an event every other key is
// dropped, even one that the policy's general lists allow: "elapsedMs" does not pass on
// "capture:aec:diagnostics". Adding an event here has two more effects: its keys become reserved
// through scopedMetadataKeys, and the event leaves telemetryCaptureEvents through
// echoCancellationEvents.
const DiagnosticsWordTable& VelmoraNorvalisDiagnosticsPolicy::eventExclusiveMetadataKeys() {
    static const DiagnosticsWordTable table{
        {"capture:aec:diagnostics",
         wordSet({"delaySamples", "delayStatus", "reacquisitions", "trackingMoves", "lastReacquireTrigger",
                  "referenceStarvedSamples", "referenceUnderruns", "referenceOverflows", "engineErrors", "doubleTalk",
                  "doubleTalkProtectionActive", "erleBand"})},
    };
    return table;
}

// For each event, the keys whose counts are logged as exact figures and not just by sign. This
// table does not grant the key to the event: the exclusive or scoped table must name it as well,
// which is why "repeats" and the sample counts are listed twice. None of these keys is in a
// policy's other lists, so a value that is not an acceptable count is dropped.
const DiagnosticsWordTable& VelmoraNorvalisDiagnosticsPolicy::eventExactNumericMetadataKeys() {
    static const DiagnosticsWordTable table{
        {"capture:aec:diagnostics",
         wordSet({"delaySamples", "reacquisitions", "trackingMoves", "referenceStarvedSamples", "referenceUnderruns",
                  "referenceOverflows", "engineErrors"})},
        {"system-audio:helper-log", wordSet({"repeats"})},
        {"system-audio:helper:sustained-silence", wordSet({"repeats"})},
        {"system-audio:helper:alternate-output-signal", wordSet({"repeats"})},
    };
    return table;
}

// Keys that belong to certain events but, unlike the exclusive table, leave those events free to
// carry the general keys too. "system-audio:sample-rate" can log sampleRateLocked along with, say,
// sampleRate, while sampleRateLocked on any event not listed for it is dropped.
const DiagnosticsWordTable& VelmoraNorvalisDiagnosticsPolicy::eventScopedMetadataKeys() {
    static const DiagnosticsWordTable table{
        {"microphone-capture:start", wordSet({"inputGateEnabled"})},
        {"system-audio:sample-rate", wordSet({"sampleRateSource", "sampleRateLocked"})},
        {"system-audio:helper-log", wordSet({"helperLine", "repeats"})},
        {"system-audio:helper:sustained-silence", wordSet({"helperLine", "repeats"})},
        {"system-audio:helper:alternate-output-signal", wordSet({"helperLine", "repeats"})},
    };
    return table;
}

// Every key reserved for particular events, gathered from the exclusive and the scoped table.
// sanitizedMetadata uses it to refuse such a key on other events, and the telemetry lists use it
// to leave those keys out, since a flat list cannot say which event a key belongs to.
const DiagnosticsWordSet& VelmoraNorvalisDiagnosticsPolicy::scopedMetadataKeys() {
    static const DiagnosticsWordSet keys = [] {
        DiagnosticsWordSet all;
        for (const auto* table : {&eventExclusiveMetadataKeys(), &eventScopedMetadataKeys()}) {
            // Keys shared between events, such as "repeats", are simply inserted again without
            // effect.
            for (const auto& [event, eventKeys] : *table) all.insert(eventKeys.begin(), eventKeys.end());
        }
        return all;
    }();
    return keys;
}

// The events that telemetryCaptureEvents leaves out: the two route events named here and every
// event of the exclusive table.
const DiagnosticsWordSet& VelmoraNorvalisDiagnosticsPolicy::echoCancellationEvents() {
    static const DiagnosticsWordSet events = [] {
        DiagnosticsWordSet all = wordSet({"capture:aec:route-changed", "capture:aec:route-change-failed"});
        // Only the event names are taken, not their keys. An event put in the exclusive table for
        // a reason unrelated to echo cancellation would be picked up here too.
        for (const auto& [event, keys] : eventExclusiveMetadataKeys()) all.insert(event);
        return all;
    }();
    return events;
}

// Reasons added to the lifecycle policy's "reason" words. From there they also reach
// telemetryFixedMetadataValues, so a word added here is accepted in both places.
const DiagnosticsWordSet& VelmoraNorvalisDiagnosticsPolicy::additionalReasonValues() {
    static const DiagnosticsWordSet values =
        wordSet({"sqlite-busy", "storage", "core-engine-status", "core-recording-status", "storage-reset-incomplete",
                 "core-bridge", "core-outbox", "auth-account-changed", "auth-unavailable", "auth-invalid-credential",
                 "auth-signed-out", "auth-timeout", "unknown"});
    return values;
}

// The capture policy's events without the echo cancellation ones, plus three names that the policy
// itself does not list. sanitizedMetadata does not know those three as events, so it applies no
// event table to them.
const DiagnosticsWordSet& VelmoraNorvalisDiagnosticsPolicy::telemetryCaptureEvents() {
    static const DiagnosticsWordSet events = [] {
        DiagnosticsWordSet all;
        for (const auto& event : capture().events) {
            // With the present tables this removes three names: "capture:aec:diagnostics",
            // "capture:aec:route-changed" and "capture:aec:route-change-failed".
            if (!contains(echoCancellationEvents(), event)) all.insert(event);
        }
        // The additions come after the filter, so they are never tested against the echo
        // cancellation events.
        all.merge(wordSet({"velmora-norvalis-capture:startup-recovery-blocked",
                           "velmora-norvalis-capture:startup-recovery-retry", "recording-engine:diagnostic-redacted"}));
        return all;
    }();
    return events;
}

// All events of the lifecycle policy and a few more that are listed only for telemetry. Nothing is
// taken out, because the lifecycle list holds no echo cancellation events.
const DiagnosticsWordSet& VelmoraNorvalisDiagnosticsPolicy::telemetryLifecycleEvents() {
    static const DiagnosticsWordSet events = [] {
        // This has to be a copy: the policy is shared and const, and the extra names must not
        // become events of the policy.
        DiagnosticsWordSet all = lifecycle().events;
        all.merge(
            wordSet({"auth:vexil-login:begin", "auth:vexil-login:device-code-copied",
                     "auth:vexil-login:device-code-copy-failed", "auth:vexil-login:file-recovery-policy-denied",
                     "auth:vexil-login:keychain-persist-failed-file-retry", "auth:vexil-login:open-url-result",
                     "auth:recovery:interactive-login-in-flight", "velmora-norvalis-shared:diagnostic-redacted"}));
        return all;
    }();
    return events;
}

// The boolean keys of both policies in one set, without the keys reserved for particular events.
const DiagnosticsWordSet& VelmoraNorvalisDiagnosticsPolicy::telemetryBooleanMetadataKeys() {
    static const DiagnosticsWordSet keys = [] {
        DiagnosticsWordSet all;
        for (const auto* policy : {&capture(), &lifecycle()}) {
            for (const auto& key : policy->booleanMetadataKeys) {
                // This drops inputGateEnabled, sampleRateLocked, doubleTalk and
                // doubleTalkProtectionActive. A key both policies list, such as
                // "refreshAttempted", is inserted twice and kept once.
                if (!contains(scopedMetadataKeys(), key)) all.insert(key);
            }
        }
        return all;
    }();
    return keys;
}

// The coarse number keys of both policies in one set. Reserved keys are not filtered out here,
// unlike in the boolean and fixed lists; none of them is in a coarse list today, and one added
// there would come through.
const DiagnosticsWordSet& VelmoraNorvalisDiagnosticsPolicy::telemetryCoarseNumericMetadataKeys() {
    static const DiagnosticsWordSet keys = [] {
        DiagnosticsWordSet all = capture().coarseNumericMetadataKeys;
        all.insert(lifecycle().coarseNumericMetadataKeys.begin(), lifecycle().coarseNumericMetadataKeys.end());
        // The match is exact, so only this one key goes; "fallbackEventsPerMinute",
        // "systemFallbackEvents" and "microphoneFallbackEvents" stay.
        all.erase("fallbackEvents");
        return all;
    }();
    return keys;
}

// The fixed words of both policies joined key by key, without the reserved keys and with some
// words for telemetry alone. The result is wider than either policy: "reason" takes both
// "inactivity" from capture and "manual-close" from lifecycle, whichever kind of event carries it.
const DiagnosticsWordTable& VelmoraNorvalisDiagnosticsPolicy::telemetryFixedMetadataValues() {
    static const DiagnosticsWordTable table = [] {
        DiagnosticsWordTable all = capture().fixedMetadataValues;
        // Indexing creates an empty set for a key that only the lifecycle policy has, and adds to
        // the capture words where both have it. Assigning the set instead would lose the capture
        // words of shared keys such as "kind" and "stage".
        for (const auto& [key, words] : lifecycle().fixedMetadataValues) all[key].insert(words.begin(), words.end());
        // Erasing follows the join, so a reserved key goes no matter which policy supplied it.
        // This removes delayStatus, erleBand, lastReacquireTrigger, sampleRateSource and
        // helperLine; the other reserved keys have no fixed words, and erasing an absent key does
        // nothing.
        for (const auto& key : scopedMetadataKeys()) all.erase(key);
        all["kind"].merge(wordSet({"unrecognized-event"}));
        // Neither policy has a "mark" key, so indexing creates it and these five words are its
        // whole set.
        all["mark"].merge(
            wordSet({"descriptor-published", "state-published", "control-ready", "logger-ready", "recovery-finished"}));
        // The figures "0" to "9999" from the capture policy remain valid next to these spelled-out
        // words.
        all["attempt"].merge(wordSet({"one", "two", "three"}));
        // "succeeded" is already there from the lifecycle policy; merge leaves the duplicate
        // behind in the temporary, which is then discarded.
        all["outcome"].merge(wordSet({"returned-false", "threw", "succeeded", "blocked"}));
        all["stage"].merge(wordSet({"outbox", "core-report", "native-scratch"}));
        return all;
    }();
    return table;
}

// Returns the metadata that may be logged under this policy. Each key first has to be allowed for
// the event; then its value is tried as an exact count, a boolean, a fixed word and a coarse
// number, and the first form that fits is kept. Whatever fits none is left out without a trace in
// the result. The event name itself is neither changed nor refused here.
LogMetadata VelmoraNorvalisDiagnosticsPolicy::sanitizedMetadata(const std::optional<std::string>& event,
                                                                const std::optional<LogMetadata>& metadata) const {
    LogMetadata passed;
    if (!metadata) return passed;
    const DiagnosticsWordSet* exclusive = nullptr;
    const DiagnosticsWordSet* exact = nullptr;
    const DiagnosticsWordSet* scoped = nullptr;
    // The event tables are shared by both policies, so they apply only when this policy lists the
    // event. For a missing or unlisted event all three pointers stay null: reserved keys are then
    // refused, but general keys are still filtered and can pass.
    if (event && contains(events, *event)) {
        exclusive = lookUp(eventExclusiveMetadataKeys(), *event);
        exact = lookUp(eventExactNumericMetadataKeys(), *event);
        scoped = lookUp(eventScopedMetadataKeys(), *event);
    }
    for (const auto& [key, value] : *metadata) {
        // An exclusive event is judged by its own key list alone. For other events a key that is
        // not reserved goes through, and a reserved one needs the event's scoped entry: helperLine
        // passes on "system-audio:helper-log" but not on "system-audio:stop". Passing this test
        // only admits the key; its value still has to fit below.
        if (exclusive != nullptr) {
            if (!contains(*exclusive, key)) continue;
        } else if (contains(scopedMetadataKeys(), key) && (scoped == nullptr || !contains(*scoped, key))) {
            continue;
        }
        if (exact != nullptr && contains(*exact, key)) {
            // delaySamples is held to a limit of its own, all other exact counts to the common
            // one.
            const std::uint64_t limit = key == "delaySamples" ? delaySamplesLimit : exactCountLimit;
            // On success the normalized text is logged, so "0012" appears as "12". On failure the
            // key falls through to the general checks below, where neither policy lists it, and so
            // it is dropped.
            if (auto count = exactCount(value, limit)) {
                passed.emplace(key, std::move(*count));
                continue;
            }
        }
        // Any other text under a boolean key falls through to the remaining checks, which do not
        // know the key, and disappears.
        if (contains(booleanMetadataKeys, key) && (value == "true" || value == "false")) {
            passed.emplace(key, value);
            continue;
        }
        // The set is looked up once and tested for null before use, since most keys have no fixed
        // words. The logged value is the given text, which at this point is known to equal a
        // listed word.
        if (const DiagnosticsWordSet* words = lookUp(fixedMetadataValues, key);
            words != nullptr && contains(*words, value)) {
            passed.emplace(key, value);
            continue;
        }
        // The length is compared before the value is parsed, so an overlong text is never copied
        // or converted. A text of exactly the maximum length still passes, and a policy without a
        // maximum accepts any length.
        if (contains(coarseNumericMetadataKeys, key) &&
            (!maximumNumericMetadataCharacters || value.size() <= *maximumNumericMetadataCharacters)) {
            // Infinity and NaN have to be stopped here. NaN compares false with everything, so the
            // choice below would otherwise call it "negative".
            if (const auto number = readDiagnosticsNumber(value); number && std::isfinite(*number)) {
                // Zero is tested first, and "-0" counts as zero because negative zero equals 0. So
                // "0.0" gives "zero", "17" gives "positive" and "-3.5" gives "negative".
                passed.emplace(key, *number == 0 ? "zero" : (*number > 0 ? "positive" : "negative"));
            }
        }
    }
    return passed;
}

}  // namespace norvalis::app::observability
