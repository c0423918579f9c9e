/* A companion client's handshake through the owner's C functions, as the
 * application relays it: the client's bytes are pushed, the decoded
 * initialize request is answered, the answer framed for the client. */
#include <string.h>

#include "blackbox.h"

static const char kOffer[] =
    "{\"ownerEpoch\":\"epoch-0001\",\"companionVersion\":\"1.0.0\","
    "\"capabilities\":[\"recording.control.v2\",\"client.context.v1\"]}";

/* Compact, keys in ascending order: the way the owner writes it back. */
static const char kInitialize[] =
    "{\"id\":\"req-00000001\",\"jsonrpc\":\"2.0\",\"method\":\"companion.initialize\",\"params\":{"
    "\"client\":{\"id\":\"client-0001\",\"kind\":\"norvalis-mcp\",\"version\":\"1.2.3\"},"
    "\"protocolVersion\":2,\"requestedCapabilities\":[\"recording.control.v2\"]}}";

static const char kStateFacts[] =
    "{\"revision\":1,\"status\":\"idle\",\"microphone\":\"granted\",\"systemAudio\":\"granted\","
    "\"ownerReady\":true,\"updateFenced\":false}";

enum { kAnswerSize = 8192 };

/* Copies a companion answer into text (NUL-terminated) and releases it. */
static void take(CoreResponse* out, char* text, size_t size) {
    text[0] = '\0';
    if (out->ptr != NULL) {
        EXPECT_TRUE(out->len > 0 && out->len <= out->cap && out->len < size);
        memcpy(text, out->ptr, (size_t)out->len);
        text[out->len] = '\0';
    }
    EXPECT_STATUS(companion_control_response_free(out), 0);
    EXPECT_TRUE(out->ptr == NULL && out->len == 0 && out->cap == 0);
    EXPECT_STATUS(companion_control_response_free(out), 0);
}

static uint32_t owner_request(uint64_t owner, const char* json, char* answer) {
    CoreResponse out = {0};
    const uint32_t status = companion_control_request(owner, U8(json), strlen(json), &out);
    take(&out, answer, kAnswerSize);
    return status;
}

/* The extent of the JSON value that starts at text: strings skipped, so
 * that brackets inside them do not count. */
static size_t value_length(const char* text) {
    size_t depth = 0;
    int in_string = 0;
    for (size_t i = 0; text[i] != '\0'; ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\' && text[i + 1] != '\0') {
                ++i;
            } else if (c == '"') {
                in_string = 0;
            }
        } else if (c == '"') {
            in_string = 1;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            if (--depth == 0) return i + 1;
        }
    }
    return 0;
}

void check_companion_handshake(void) {
    uint64_t owner = 0;
    EXPECT_STATUS(companion_control_open(U8(kOffer), sizeof kOffer - 1, &owner), 0);
    EXPECT_TRUE(owner != 0);
    char answer[kAnswerSize];
    char document[kAnswerSize];
    EXPECT_STATUS(owner_request(owner, "{\"operation\":\"open_connection\"}", answer), 0);
    EXPECT_TRUE(strcmp(answer, "{\"connectionId\":1}") == 0);

    /* The client's frame, split in two pushes: the first completes nothing. */
    uint8_t frame[sizeof kInitialize + 3];
    const uint32_t body = (uint32_t)(sizeof kInitialize - 1);
    for (int i = 0; i < 4; ++i) frame[i] = (uint8_t)((body >> (8 * i)) & 0xff);
    memcpy(frame + 4, kInitialize, body);
    CoreResponse out = {0};
    EXPECT_STATUS(companion_control_push(owner, 1, frame, 3, &out), 0);
    take(&out, answer, sizeof answer);
    EXPECT_TRUE(strcmp(answer, "[]") == 0);
    EXPECT_STATUS(companion_control_push(owner, 1, frame + 3, sizeof frame - 3, &out), 0);
    take(&out, answer, sizeof answer);
    snprintf(document, sizeof document, "[%s]", kInitialize);
    EXPECT_TRUE(strcmp(answer, document) == 0);

    snprintf(document, sizeof document,
             "{\"operation\":\"initialize\",\"connection_id\":1,\"peer_process_id\":4242,\"request\":%s,"
             "\"state\":%s,\"now_millis\":1700000000000}",
             kInitialize, kStateFacts);
    EXPECT_STATUS(owner_request(owner, document, answer), 0);
    EXPECT_TRUE(strstr(answer, "\"negotiated\":true") != NULL);
    const char* response = strstr(answer, "\"response\":");
    EXPECT_TRUE(response != NULL);
    response += strlen("\"response\":");
    const size_t response_len = value_length(response);
    EXPECT_TRUE(response_len > 0);
    EXPECT_TRUE(strstr(answer, "\"id\":\"req-00000001\"") != NULL);

    /* The answer goes back as one frame: its length, then the same text. */
    EXPECT_STATUS(companion_control_encode(owner, U8(response), response_len, &out), 0);
    EXPECT_TRUE(out.ptr != NULL && out.len == response_len + 4 && out.len <= out.cap);
    const uint32_t framed =
        (uint32_t)out.ptr[0] | (uint32_t)out.ptr[1] << 8 | (uint32_t)out.ptr[2] << 16 | (uint32_t)out.ptr[3] << 24;
    EXPECT_TRUE(framed == response_len);
    EXPECT_TRUE(memcmp(out.ptr + 4, response, response_len) == 0);
    EXPECT_STATUS(companion_control_response_free(&out), 0);
    EXPECT_STATUS(companion_control_response_free(&out), 0);

    EXPECT_STATUS(
        owner_request(owner, "{\"operation\":\"finish_initialize\",\"connection_id\":1,\"written\":true}", answer), 0);
    EXPECT_TRUE(strstr(answer, "\"negotiated\":true") != NULL);

    EXPECT_STATUS(companion_control_close(owner), 0);
    EXPECT_STATUS(owner_request(owner, "{\"operation\":\"open_connection\"}", answer), 2);
    EXPECT_TRUE(answer[0] == '\0');
}
