/* A whole recording driven through the C interface only, as an application
 * written in C would: a credential from the fake Vexil tool, an engine on
 * temporary storage, two seconds of audio on both lanes, the upload to the
 * hosted-service double until it is delivered, the handle's rule states, a
 * companion handshake and the policy functions. The double and the tool's
 * place come from the launcher named by argv[1], run as a child. Every
 * status is checked; the first failure ends the program with status 1. */
#define _XOPEN_SOURCE 700

#include <dirent.h>
#include <errno.h>
#include <ftw.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "blackbox.h"
#include <norvalis/ffi/norvalis_core.h>

enum { kChunkSamples = 480, kChunks = 100 }; /* 20 ms at 24000 Hz, two seconds */

static const uint8_t* text_bytes(const char* text) { return (const uint8_t*)text; }

struct Launcher {
    pid_t pid;
    FILE* from; /* its standard output */
    int to;     /* its standard input */
    char origin[512];
    char ca[1024];
    char vexil[1024];
    char home[1024];
};

/* Reads "<word> <value>" into value. */
static void read_line(FILE* from, const char* word, char* value, size_t size) {
    char line[2048];
    EXPECT_TRUE(fgets(line, sizeof line, from) != NULL);
    const size_t word_len = strlen(word);
    EXPECT_TRUE(strncmp(line, word, word_len) == 0 && line[word_len] == ' ');
    line[strcspn(line, "\n")] = '\0';
    EXPECT_TRUE(strlen(line + word_len + 1) < size);
    strcpy(value, line + word_len + 1);
}

static void start_launcher(const char* path, struct Launcher* launcher) {
    int out_pipe[2];
    int in_pipe[2];
    EXPECT_TRUE(pipe(out_pipe) == 0 && pipe(in_pipe) == 0);
    launcher->pid = fork();
    EXPECT_TRUE(launcher->pid >= 0);
    if (launcher->pid == 0) {
        dup2(in_pipe[0], STDIN_FILENO);
        dup2(out_pipe[1], STDOUT_FILENO);
        close(in_pipe[0]);
        close(in_pipe[1]);
        close(out_pipe[0]);
        close(out_pipe[1]);
        execl(path, path, (char*)NULL);
        _exit(127);
    }
    close(in_pipe[0]);
    close(out_pipe[1]);
    launcher->to = in_pipe[1];
    launcher->from = fdopen(out_pipe[0], "r");
    EXPECT_TRUE(launcher->from != NULL);
    read_line(launcher->from, "origin", launcher->origin, sizeof launcher->origin);
    read_line(launcher->from, "ca", launcher->ca, sizeof launcher->ca);
    read_line(launcher->from, "vexil", launcher->vexil, sizeof launcher->vexil);
    read_line(launcher->from, "home", launcher->home, sizeof launcher->home);
}

/* Stops the launcher and returns the largest durable cursors it reports. */
static void stop_launcher(struct Launcher* launcher, uint64_t* microphone, uint64_t* system) {
    close(launcher->to);
    *microphone = 0;
    *system = 0;
    char line[256];
    while (fgets(line, sizeof line, launcher->from) != NULL) {
        unsigned long long mic = 0;
        unsigned long long sys = 0;
        if (sscanf(line, "cursors %llu %llu", &mic, &sys) == 2) {
            if (mic > *microphone) *microphone = mic;
            if (sys > *system) *system = sys;
        }
    }
    fclose(launcher->from);
    int status = 0;
    EXPECT_TRUE(waitpid(launcher->pid, &status, 0) == launcher->pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

/* One recording request; the answer is copied into answer (NUL-terminated). */
static uint32_t request(uint64_t engine, const char* json, char* answer, size_t size) {
    CoreResponse out = {0};
    const uint32_t status = recording_request(engine, text_bytes(json), strlen(json), &out);
    if (answer != NULL && size > 0) {
        answer[0] = '\0';
        if (out.ptr != NULL) {
            const size_t n = out.len < size - 1 ? (size_t)out.len : size - 1;
            memcpy(answer, out.ptr, n);
            answer[n] = '\0';
        }
    }
    EXPECT_TRUE(status == 0 ? out.ptr != NULL && out.len > 0 && out.len <= out.cap : out.ptr == NULL);
    EXPECT_STATUS(recording_response_free(&out), 0);
    EXPECT_TRUE(out.ptr == NULL && out.len == 0 && out.cap == 0);
    EXPECT_STATUS(recording_response_free(&out), 0);
    return status;
}

static void on_change(uint64_t handle, uint64_t account_generation, uint8_t revoked) {
    (void)handle;
    (void)account_generation;
    (void)revoked;
}

static void on_diagnostic(uint64_t handle, uint8_t stage, uint8_t category) {
    (void)handle;
    (void)stage;
    (void)category;
}

/* Copies the string member `name` of a flat JSON text into value. */
static void string_member(const char* json, const char* name, char* value, size_t size) {
    char key[128];
    snprintf(key, sizeof key, "\"%s\":\"", name);
    const char* at = strstr(json, key);
    EXPECT_TRUE(at != NULL);
    at += strlen(key);
    const char* end = strchr(at, '"');
    EXPECT_TRUE(end != NULL && (size_t)(end - at) < size);
    memcpy(value, at, (size_t)(end - at));
    value[end - at] = '\0';
}

static int remove_entry(const char* path, const struct stat* info, int type, struct FTW* at) {
    (void)info;
    (void)type;
    (void)at;
    return remove(path);
}

/* A private storage root with the core's database path and recordings
   directory, as the engine is opened over them. */
struct Storage {
    char root[64];
    char database[256];
    char recordings[256];
};

static void make_storage(struct Storage* storage) {
    snprintf(storage->root, sizeof storage->root, "/tmp/norvalis-blackbox-XXXXXX");
    EXPECT_TRUE(mkdtemp(storage->root) != NULL);
    char core_dir[256];
    snprintf(core_dir, sizeof core_dir, "%s/Core", storage->root);
    snprintf(storage->database, sizeof storage->database, "%s/Core/core.db", storage->root);
    snprintf(storage->recordings, sizeof storage->recordings, "%s/Recordings", storage->root);
    EXPECT_TRUE(mkdir(core_dir, 0700) == 0 && mkdir(storage->recordings, 0700) == 0);
}

static void sleep_ms(long ms) {
    struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

/* Whether a thread of this process other than the main one is running
 * under a name not in `allowed` (NULL-terminated); with `report`, each such
 * thread is named on standard error. */
static int foreign_threads(const char* const* allowed, int report) {
    DIR* tasks = opendir("/proc/self/task");
    EXPECT_TRUE(tasks != NULL);
    char main_tid[32];
    snprintf(main_tid, sizeof main_tid, "%ld", (long)getpid());
    int found = 0;
    for (struct dirent* entry = readdir(tasks); entry != NULL; entry = readdir(tasks)) {
        if (entry->d_name[0] == '.' || strcmp(entry->d_name, main_tid) == 0) continue;
        char path[300];
        snprintf(path, sizeof path, "/proc/self/task/%s/comm", entry->d_name);
        FILE* comm = fopen(path, "r");
        if (comm == NULL) continue; /* it just ended */
        char name[64] = "";
        if (fgets(name, sizeof name, comm) == NULL) name[0] = '\0';
        fclose(comm);
        name[strcspn(name, "\n")] = '\0';
        int known = 0;
        for (const char* const* word = allowed; *word != NULL && !known; ++word) known = strcmp(name, *word) == 0;
        if (!known) {
            found = 1;
            if (report) fprintf(stderr, "still running: %s\n", name);
        }
    }
    closedir(tasks);
    return found;
}

int main(int argc, char** argv) {
    EXPECT_TRUE(argc == 2);
    signal(SIGPIPE, SIG_IGN);
    struct Launcher launcher;
    start_launcher(argv[1], &launcher);
    /* Before the first call: the core reads both once. */
    EXPECT_TRUE(setenv("NORVALIS_TEST_HOSTED_ORIGIN", launcher.origin, 1) == 0);
    EXPECT_TRUE(setenv("VEXIL_CA_CERTIFICATE", launcher.ca, 1) == 0);

    /* The credential. */
    EXPECT_STATUS(auth_supports_app_server(text_bytes(launcher.vexil), strlen(launcher.vexil),
                                           text_bytes(launcher.home), strlen(launcher.home)),
                  1);
    uint64_t auth = 0;
    EXPECT_STATUS(auth_open(text_bytes(launcher.vexil), strlen(launcher.vexil), text_bytes(launcher.home),
                            strlen(launcher.home), &auth),
                  0);
    EXPECT_TRUE(auth != 0);
    EXPECT_STATUS(auth_set_observer(auth, on_change), 0);
    EXPECT_STATUS(auth_set_diagnostic_observer(auth, on_diagnostic), 0);
    CoreResponse credential = {0};
    EXPECT_STATUS(auth_credential(auth, 0, 10000, &credential), 0);
    char credential_text[8192];
    EXPECT_TRUE(credential.len < sizeof credential_text);
    memcpy(credential_text, credential.ptr, (size_t)credential.len);
    credential_text[credential.len] = '\0';
    EXPECT_STATUS(auth_response_free(&credential), 0);
    EXPECT_STATUS(auth_response_free(&credential), 0);
    char fingerprint[128];
    string_member(credential_text, "scopeFingerprint", fingerprint, sizeof fingerprint);

    /* Storage. */
    struct Storage storage;
    make_storage(&storage);
    const char* root = storage.root;
    const char* database = storage.database;
    const char* recordings = storage.recordings;
    uint8_t pending = 7;
    EXPECT_STATUS(recording_storage_reset_pending(text_bytes(database), strlen(database), text_bytes(recordings),
                                                  strlen(recordings), &pending),
                  0);
    EXPECT_TRUE(pending == 0);

    /* The engine. */
    uint8_t key[32];
    for (size_t i = 0; i < sizeof key; ++i) key[i] = (uint8_t)(0x40 + i);
    uint64_t engine = 0;
    EXPECT_STATUS(recording_open_with_policy_and_audio_key(
                      auth, text_bytes(database), strlen(database), text_bytes(recordings), strlen(recordings),
                      text_bytes(fingerprint), strlen(fingerprint), 0, 0, key, sizeof key, &engine),
                  0);
    EXPECT_TRUE(engine != 0);
    char answer[65536];
    EXPECT_STATUS(
        request(engine, "{\"operation\":\"set_automation_timing\",\"config\":{\"audio_encryption_enabled\":true}}",
                answer, sizeof answer),
        0);
    EXPECT_TRUE(strcmp(answer, "{\"ok\":true}") == 0);

    /* The refusals, with a source and an engine of their own closed first. */
    uint64_t closed_auth = 0;
    EXPECT_STATUS(auth_open(text_bytes(launcher.vexil), strlen(launcher.vexil), text_bytes(launcher.home),
                            strlen(launcher.home), &closed_auth),
                  0);
    struct Storage other;
    make_storage(&other);
    const char* other_root = other.root;
    const char* other_database = other.database;
    const char* other_recordings = other.recordings;
    uint64_t closed_engine = 0;
    EXPECT_STATUS(recording_open_with_policy_and_audio_key(
                      closed_auth, text_bytes(other_database), strlen(other_database), text_bytes(other_recordings),
                      strlen(other_recordings), NULL, 0, 0, 0, key, sizeof key, &closed_engine),
                  0);
    EXPECT_STATUS(recording_close(closed_engine), 0);
    EXPECT_STATUS(auth_close(closed_auth), 0);
    static const char kOffer[] =
        "{\"ownerEpoch\":\"epoch-0002\",\"companionVersion\":\"1.0.0\",\"capabilities\":[\"recording.control.v2\"]}";
    uint64_t companion = 0;
    uint64_t closed_companion = 0;
    EXPECT_STATUS(companion_control_open(U8(kOffer), sizeof kOffer - 1, &companion), 0);
    EXPECT_STATUS(companion_control_open(U8(kOffer), sizeof kOffer - 1, &closed_companion), 0);
    EXPECT_STATUS(companion_control_close(closed_companion), 0);
    const struct RefusalHandles handles = {auth, engine, companion, closed_auth, closed_engine, closed_companion};
    check_refusals(&handles);
    EXPECT_STATUS(companion_control_close(companion), 0);
    EXPECT_TRUE(nftw(other_root, remove_entry, 16, FTW_DEPTH | FTW_PHYS) == 0);

    /* The recording. */
    const char* id = "rec-blackbox";
    EXPECT_STATUS(request(engine,
                          "{\"operation\":\"start\",\"recording_id\":\"rec-blackbox\",\"recording_epoch\":\"1\","
                          "\"journal_name\":\"rec-blackbox.mfrm\",\"recording_started_at\":\"2026-01-01T00:00:00Z\","
                          "\"device_platform\":\"macos\",\"now_ms\":1767225600000}",
                          answer, sizeof answer),
                  0);
    EXPECT_TRUE(strstr(answer, "\"capture_phase\":\"capturing\"") != NULL);
    EXPECT_STATUS(request(engine,
                          "{\"operation\":\"activity_reset\",\"recording_id\":\"rec-blackbox\",\"generation\":1,"
                          "\"audio_capture_plan\":{\"microphone\":true,\"systemAudio\":true}}",
                          answer, sizeof answer),
                  0);
    uint8_t chunk[kChunkSamples * 2];
    for (int i = 0; i < kChunkSamples; ++i) {
        /* A square tone of 600 Hz at a quarter of full scale. */
        const int16_t sample = (i / 20) % 2 == 0 ? 8192 : -8192;
        chunk[2 * i] = (uint8_t)((uint16_t)sample & 0xff);
        chunk[2 * i + 1] = (uint8_t)((uint16_t)sample >> 8);
    }
    for (int n = 0; n < kChunks; ++n) {
        const uint8_t silence = n % 10 == 9;
        for (uint8_t lane = 1; lane <= 2; ++lane) {
            EXPECT_STATUS(
                recording_ingest_pcm16le(engine, text_bytes(id), strlen(id), lane, chunk, sizeof chunk, 1, silence), 0);
        }
    }
    EXPECT_STATUS(
        request(engine, "{\"operation\":\"checkpoint\",\"recording_id\":\"rec-blackbox\",\"now_ms\":1767225601000}",
                answer, sizeof answer),
        0);
    EXPECT_STATUS(request(engine,
                          "{\"operation\":\"stop\",\"recording_id\":\"rec-blackbox\","
                          "\"recording_ended_at\":\"2026-01-01T00:00:02Z\",\"now_ms\":1767225602000}",
                          answer, sizeof answer),
                  0);
    EXPECT_TRUE(strstr(answer, "\"capture_phase\":\"stopped\"") != NULL);

    /* The upload, within a bounded wait. */
    int uploaded = 0;
    for (int attempt = 0; attempt < 3000 && !uploaded; ++attempt) {
        EXPECT_STATUS(request(engine, "{\"operation\":\"upload_snapshot\"}", answer, sizeof answer), 0);
        uploaded = strstr(answer, "\"phase\":\"uploaded\"") != NULL;
        if (!uploaded) sleep_ms(10);
    }
    if (!uploaded) fprintf(stderr, "last upload snapshot: %s\n", answer);
    EXPECT_TRUE(uploaded);

    EXPECT_STATUS(request(engine, "{\"operation\":\"recordings\"}", answer, sizeof answer), 0);
    EXPECT_TRUE(strstr(answer, "\"recording_id\":\"rec-blackbox\"") != NULL);
    EXPECT_STATUS(request(engine, "{\"operation\":\"recording_summary\"}", answer, sizeof answer), 0);
    EXPECT_TRUE(strstr(answer, "\"total\":1") != NULL);
    EXPECT_TRUE(strstr(answer, "\"delivered\":1") != NULL);

    /* The three rule states of the handle. */
    static const struct {
        const char* request;
        const char* answer; /* exact, or a part of it when partial */
        int partial;
    } kRules[] = {
        {"{\"operation\":\"notifications\",\"request\":{\"kind\":\"observe\",\"now_ms\":0,\"evidence\":{"
         "\"can_present\":true,\"action_in_progress\":false,"
         "\"candidates\":[{\"key\":\"urg\",\"kind\":\"urgent_activity\",\"expires_at_ms\":100000}]}}}",
         "\"accepted\":true", 1},
        {"{\"operation\":\"notifications\",\"request\":{\"kind\":\"shown\",\"id\":1}}", "\"accepted\":true", 1},
        {"{\"operation\":\"notifications\",\"request\":{\"kind\":\"dismiss\",\"id\":1,\"now_ms\":10}}",
         "\"accepted\":true", 1},
        {"{\"operation\":\"notifications\",\"request\":{\"kind\":\"hidden\",\"id\":1,\"now_ms\":20}}",
         "\"accepted\":true", 1},
        {"{\"operation\":\"consent_countdown\",\"request\":{\"kind\":\"begin\",\"seconds\":5}}",
         "{\"attemptId\":1,\"durationSeconds\":5,\"phase\":\"awaitingPresentation\",\"remainingMilliseconds\":5000}",
         0},
        {"{\"operation\":\"consent_countdown\",\"request\":{\"kind\":\"cancel\",\"attempt_id\":1}}", "true", 0},
        {"{\"operation\":\"consent_countdown\",\"request\":{\"kind\":\"cancel\",\"attempt_id\":1}}", "false", 0},
        {"{\"operation\":\"meeting_detection\",\"request\":{\"kind\":\"next_check\"}}", "null", 0},
        {"{\"operation\":\"meeting_detection\",\"request\":{\"kind\":\"interrupt_quiet\"}}", "true", 0},
    };
    for (size_t i = 0; i < sizeof kRules / sizeof kRules[0]; ++i) {
        EXPECT_STATUS(request(engine, kRules[i].request, answer, sizeof answer), 0);
        if (kRules[i].partial ? strstr(answer, kRules[i].answer) == NULL : strcmp(answer, kRules[i].answer) != 0) {
            fprintf(stderr, "%s answered %s\n", kRules[i].request, answer);
            exit(1);
        }
    }
    EXPECT_STATUS(request(engine,
                          "{\"operation\":\"calendar_reminder_plan\",\"request\":{\"schema_version\":1,"
                          "\"now_ms\":\"1700000000000\",\"lead_time_ms\":\"60000\",\"late_grace_ms\":\"0\","
                          "\"background_enabled\":true,\"calendar_sync_enabled\":true,\"local_setup_complete\":true,"
                          "\"hosted_automation_allowed\":true,\"auto_record_popups_allowed\":true,"
                          "\"suppressed_claim_aliases\":[],\"sources\":[]}}",
                          answer, sizeof answer),
                  0);
    EXPECT_TRUE(strstr(answer, "\"kind\":\"calendar_reminder_plan_with_authority_v1\"") != NULL);
    CoreResponse metrics = {0};
    EXPECT_STATUS(recording_encryption_metrics(&metrics), 0);
    EXPECT_TRUE(metrics.ptr != NULL && metrics.len > 0);
    EXPECT_STATUS(recording_response_free(&metrics), 0);
    EXPECT_STATUS(recording_response_free(&metrics), 0);

    check_companion_handshake();
    check_policy_functions();

    /* Everything closes; a closed handle is unknown. */
    EXPECT_STATUS(recording_close(engine), 0);
    EXPECT_STATUS(request(engine, "{\"operation\":\"recordings\"}", answer, sizeof answer), 2);
    EXPECT_STATUS(auth_close(auth), 0);

    /* Closing ends every thread an engine, a credential source or an owner
     * started (their own ends run after the close returns); only the
     * process's upload and diagnostics services stay. The program waits for
     * that before it exits, as an application does, so that no such thread
     * meets the process's teardown. */
    static const char* const kProcessServices[] = {"upload", "encryption-log", NULL};
    int quiet = 0;
    for (int attempt = 0; attempt < 2000 && !quiet; ++attempt) {
        quiet = !foreign_threads(kProcessServices, 0);
        if (!quiet) sleep_ms(10);
    }
    if (!quiet) foreign_threads(kProcessServices, 1);
    EXPECT_TRUE(quiet);

    uint64_t microphone_cursor = 0;
    uint64_t system_cursor = 0;
    stop_launcher(&launcher, &microphone_cursor, &system_cursor);
    EXPECT_TRUE(microphone_cursor >= (uint64_t)kChunks * kChunkSamples);
    EXPECT_TRUE(system_cursor >= (uint64_t)kChunks * kChunkSamples);

    EXPECT_TRUE(nftw(root, remove_entry, 16, FTW_DEPTH | FTW_PHYS) == 0);
    return 0;
}
