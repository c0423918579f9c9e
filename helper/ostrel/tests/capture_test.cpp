// The capture path and the permission probe over a scripted audio-hardware
// layer: which devices, formats and statuses lead to which lines, failures
// and answers, and what is created and released in which order.

#include <pthread.h>
#include <signal.h>

#include <cmath>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio_hardware.hpp"
#include "system_audio_capture.hpp"

namespace ostrel {
namespace {

// Three different IDs, so the expectations below notice a query or a write that is addressed to
// the wrong object.
constexpr AudioObjectID kDevice = 7;
constexpr AudioObjectID kTap = 21;
constexpr AudioObjectID kAggregate = 22;

// The accepted baseline: two channels of 4-byte floats make 8 bytes a frame, with one frame per
// packet. The format table changes copies of it.
StreamDescription floatStereo() {
    return StreamDescription{48000, kFormatLinearPCM, kFormatFlagIsFloat | kFormatFlagIsPacked, 8, 1, 8, 2, 32, 0};
}

// Answers from a script and logs every call that creates, starts, stops or
// destroys something.
class ScriptedHardware final : public AudioHardware {
public:
    // Each entry is the status followed by the device ID to answer. A test replaces an entry to
    // make one of the two selectors fail or name no device.
    std::map<std::uint32_t, std::pair<OSStatus, AudioObjectID>> outputDevices{
        {kDefaultOutputDevice, {0, kDevice}}, {kDefaultSystemOutputDevice, {0, kDevice}}};
    // An empty optional makes the layer hand out a null string pointer, independently of the
    // status.
    std::pair<OSStatus, std::optional<std::string>> uid{0, "speakers"};
    std::pair<OSStatus, std::optional<std::string>> name{0, "Speakers"};
    // Zero is success here and in the statuses below; a test sets one of them to a nonzero value
    // to make exactly that step fail.
    OSStatus tapStatus = 0;
    std::pair<OSStatus, StreamDescription> format{0, floatStereo()};
    OSStatus aggregateStatus = 0;
    OSStatus ioProcStatus = 0;
    OSStatus startStatus = 0;
    OSStatus descriptionReadStatus = 0;
    // Separate from the read status, so that a read which succeeds without delivering an object
    // can be scripted as well.
    bool descriptionReturned = true;
    OSStatus descriptionWriteStatus = 0;
    std::pair<OSStatus, ValueRange> range{0, {128, 4096}};

    // Property reads leave no entry. Creations, starts, stops, releases and description writes do,
    // so whole sequences can be compared.
    std::vector<std::string> log;
    int liveDescriptions = 0;
    std::optional<TapDescription> tapDescription;
    std::optional<AggregateDeviceDescription> aggregateDescription;
    // Starts as a non-null marker: a later null proves that `createIOProcID` was reached and was
    // given null.
    void* clientData = reinterpret_cast<void*>(1);

    OSStatus getPropertyData(AudioObjectID object, const PropertyAddress* address, std::uint32_t, const void*,
                             std::uint32_t* size, void* data) override {
        switch (address->selector) {
            case kDefaultOutputDevice:
            case kDefaultSystemOutputDevice: {
                EXPECT_EQ(object, kSystemObject);
                const auto [status, id] = outputDevices.at(address->selector);
                *static_cast<AudioObjectID*>(data) = id;
                return status;
            }
            case kDeviceUID:
            case kObjectName: {
                EXPECT_EQ(object, kDevice);
                // The caller receives a new heap string to own. It is delivered even with a
                // failing status, so the case of status 3 with "Speakers" shows that the status
                // decides and not the pointer.
                const auto& [status, text] = address->selector == kDeviceUID ? uid : name;
                *static_cast<std::string**>(data) = text ? new std::string(*text) : nullptr;
                return status;
            }
            case kTapFormat:
                EXPECT_EQ(object, kTap);
                *static_cast<StreamDescription*>(data) = format.second;
                return format.first;
            case kTapDescription:
                EXPECT_EQ(object, kTap);
                *size = sizeof(TapDescription*);
                // Hands out a fresh copy that the caller has to release. `tapDescription` must
                // hold a value by now, which creating the tap ensures.
                if (descriptionReturned) {
                    *static_cast<TapDescription**>(data) = new TapDescription(*tapDescription);
                    ++liveDescriptions;
                }
                return descriptionReadStatus;
            case kBufferFrameSizeRange:
                EXPECT_EQ(object, kAggregate);
                *static_cast<ValueRange*>(data) = range.second;
                return range.first;
        }
        // A selector the script does not know is answered with an error, so an unexpected read
        // appears as a failure.
        return kUnspecifiedError;
    }

    OSStatus setPropertyData(AudioObjectID object, const PropertyAddress* address, std::uint32_t, const void*,
                             std::uint32_t size, const void* data) override {
        // The data is a pointer to the description pointer, hence the size of a pointer. The
        // description's contents are not compared.
        EXPECT_EQ(object, kTap);
        EXPECT_EQ(address->selector, kTapDescription);
        EXPECT_EQ(size, sizeof(TapDescription*));
        EXPECT_NE(*static_cast<TapDescription* const*>(data), nullptr);
        // Logged before the scripted status is returned, so a refused write appears in the log
        // too.
        log.push_back("write description");
        return descriptionWriteStatus;
    }

    OSStatus createProcessTap(const TapDescription& description, AudioObjectID* tap) override {
        log.push_back("create tap");
        tapDescription = description;
        // A failed creation leaves the caller's ID untouched, which lets the tests see that it
        // stays 0.
        if (tapStatus == 0) *tap = kTap;
        return tapStatus;
    }
    OSStatus destroyProcessTap(AudioObjectID tap) override {
        // The ID is part of the entry, so releasing the wrong object would also break the
        // comparison.
        log.push_back("destroy tap " + std::to_string(tap));
        return 0;
    }
    OSStatus createAggregateDevice(const AggregateDeviceDescription& description, AudioObjectID* device) override {
        log.push_back("create aggregate");
        aggregateDescription = description;
        if (aggregateStatus == 0) *device = kAggregate;
        return aggregateStatus;
    }
    OSStatus destroyAggregateDevice(AudioObjectID device) override {
        log.push_back("destroy aggregate " + std::to_string(device));
        return 0;
    }
    OSStatus createIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* client,
                            AudioDeviceIOProcID* procID) override {
        EXPECT_EQ(device, kAggregate);
        EXPECT_EQ(proc, &norvalis_system_audio_io_proc);
        // Stored without being called or dereferenced: this layer runs no IO cycles, so no audio
        // reaches the hand-off in these tests.
        clientData = client;
        log.push_back("create io proc");
        // The 5 comes back in the log as "stop 22 5" and "destroy io proc 5".
        if (ioProcStatus == 0) *procID = 5;
        return ioProcStatus;
    }
    OSStatus destroyIOProcID(AudioObjectID, AudioDeviceIOProcID procID) override {
        log.push_back("destroy io proc " + std::to_string(procID));
        return 0;
    }
    OSStatus deviceStart(AudioObjectID, AudioDeviceIOProcID) override {
        // A start that is scripted to fail is logged as well, since the attempt itself matters.
        log.push_back("start");
        return startStatus;
    }
    OSStatus deviceStop(AudioObjectID device, AudioDeviceIOProcID procID) override {
        // Device first, then procedure. "stop 22 0" therefore means that the aggregate device was
        // stopped with no procedure registered.
        log.push_back("stop " + std::to_string(device) + " " + std::to_string(procID));
        return 0;
    }
};

// The member order matters: `capture` refers to the two members above it and is destroyed before
// them, and its destructor still calls the hardware. The lambda holds `this`, so the object must
// stay where it was built.
struct CaptureRun {
    ScriptedHardware hardware;
    std::string diagnostics;
    SystemAudioCapture capture{hardware, [this](std::string_view line) { diagnostics += line; }};

    // Returns the failure as a value, so a table can compare it. An exception of another type is
    // not caught and fails the test.
    std::optional<CaptureFailure> prepare() {
        try {
            capture.prepareTap();
            return std::nullopt;
        } catch (const CaptureFailure& failure) {
            return failure;
        }
    }
};

// Covers the fallback from the default output to the default system output. In the first case the
// second device is 99, which would fail the layer's check of the object ID if the code went on to
// use it.
TEST(Capture, ChoosesTheOutputDeviceAndNamesItOnStandardError) {
    const struct {
        const char* name;
        std::pair<OSStatus, AudioObjectID> defaultOutput;
        std::pair<OSStatus, AudioObjectID> systemOutput;
        std::pair<OSStatus, std::optional<std::string>> deviceName;
        std::string line;
        std::string failure;
    } cases[] = {
        {"default output",
         {0, kDevice},
         {0, 99},
         {0, "Speakers"},
         "[ostrel] outputDevice selector=default-output name=Speakers uid=speakers\n",
         ""},
        {"fallback after a failed read",
         {6, 0},
         {0, kDevice},
         {0, "Speakers"},
         "[ostrel] outputDevice selector=default-system-output-fallback name=Speakers uid=speakers\n",
         ""},
        {"fallback after an empty answer",
         {0, 0},
         {0, kDevice},
         {0, "Speakers"},
         "[ostrel] outputDevice selector=default-system-output-fallback name=Speakers uid=speakers\n",
         ""},
        {"unreadable name",
         {0, kDevice},
         {0, 0},
         {3, "Speakers"},
         "[ostrel] outputDevice selector=default-output name=unknown uid=speakers\n",
         ""},
        {"no name",
         {0, kDevice},
         {0, 0},
         {0, std::nullopt},
         "[ostrel] outputDevice selector=default-output name=unknown uid=speakers\n",
         ""},
        {"neither device: the fallback's failure",
         {6, 0},
         {0, 0},
         {0, "Speakers"},
         "",
         "Unable to read default output device: 0"},
        {"neither device, fallback status",
         {0, 0},
         {-17, 0},
         {0, "Speakers"},
         "",
         "Unable to read default output device: -17"},
    };
    for (const auto& c : cases) {
        CaptureRun run;
        run.hardware.outputDevices = {{kDefaultOutputDevice, c.defaultOutput},
                                      {kDefaultSystemOutputDevice, c.systemOutput}};
        run.hardware.name = c.deviceName;
        const auto failure = run.prepare();
        // When preparing succeeded, an empty text stands in for the message, matching the empty
        // `failure` of that case.
        EXPECT_EQ(failure ? failure->message() : "", c.failure) << c.name;
        // Keeps the first line, newline included. If nothing was written, `find` answers `npos`;
        // adding 1 wraps to 0, and the result is an empty string, as the two failing cases expect.
        EXPECT_EQ(run.diagnostics.substr(0, run.diagnostics.find('\n') + 1), c.line) << c.name;
    }
}

// A UID that came with an error status is refused even though a string is present, and so is a
// success without a string. The empty log shows that both are found out before a tap is created.
TEST(Capture, TheUidMustBeReadable) {
    const struct {
        std::pair<OSStatus, std::optional<std::string>> uid;
        std::string failure;
    } cases[] = {{{9, "x"}, "Unable to read output device UID: 9"}, {{0, std::nullopt}, "Output device UID was empty"}};
    for (const auto& c : cases) {
        CaptureRun run;
        run.hardware.uid = c.uid;
        const auto failure = run.prepare();
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->message(), c.failure);
        EXPECT_EQ(failure->kind(), CaptureFailureKind::captureSetup);
        EXPECT_TRUE(run.hardware.log.empty());
    }
}

TEST(Capture, TapFormatsAreAcceptedOnlyAsPackedFloat32) {
    // Applies one change to a copy of the baseline, so each case states just what differs from an
    // accepted format.
    const auto with = [](auto change) {
        StreamDescription d = floatStereo();
        change(d);
        return d;
    };
    // With no channels the required frame size is 4 * 0 = 0, which the baseline's 8 bytes meet;
    // the separate channel check is what refuses that format. The case with extra flag bits keeps
    // the rule from becoming a comparison of the whole flag word.
    const struct {
        const char* name;
        StreamDescription format;
        std::optional<TapStreamFormat> accepted;
    } cases[] = {
        {"interleaved stereo", floatStereo(), TapStreamFormat{48000, 2, 8, true}},
        {"interleaved stereo, larger frames", with([](auto& d) { d.bytesPerFrame = 12; }),
         TapStreamFormat{48000, 2, 12, true}},
        {"interleaved stereo, 4 bytes a frame", with([](auto& d) { d.bytesPerFrame = 4; }), std::nullopt},
        {"planar stereo, 4 bytes a frame", with([](auto& d) {
             // Per-channel buffers need 4 bytes a frame, so the size that is too small for
             // interleaved stereo is enough here.
             d.formatFlags |= kFormatFlagIsNonInterleaved;
             d.bytesPerFrame = 4;
         }),
         TapStreamFormat{48000, 2, 4, false}},
        {"other flag bits are not examined", with([](auto& d) { d.formatFlags |= 0x40 | 0x2; }),
         TapStreamFormat{48000, 2, 8, true}},
        {"16-bit integers", with([](auto& d) {
             // Two channels of 2 bytes give a consistent 4-byte frame. The format is refused
             // because the float flag is missing, and the sample width and frame size would not
             // pass either.
             d.formatFlags = kFormatFlagIsPacked | 0x4;
             d.bitsPerChannel = 16;
             d.bytesPerFrame = 4;
         }),
         std::nullopt},
        {"64-bit floats", with([](auto& d) {
             // Two 8-byte samples make 16 bytes a frame, which passes the lower bound of 8, so
             // this case depends on the check for 32 bits per channel.
             d.bitsPerChannel = 64;
             d.bytesPerFrame = 16;
         }),
         std::nullopt},
        {"not packed", with([](auto& d) { d.formatFlags = kFormatFlagIsFloat; }), std::nullopt},
        {"not linear PCM", with([](auto& d) { d.formatID = fourCharCode("aac "); }), std::nullopt},
        {"no channels", with([](auto& d) { d.channelsPerFrame = 0; }), std::nullopt},
        {"rate zero", with([](auto& d) { d.sampleRate = 0; }), std::nullopt},
        {"rate NaN", with([](auto& d) { d.sampleRate = std::nan(""); }), std::nullopt},
    };
    for (const auto& c : cases) {
        CaptureRun run;
        run.hardware.format = {0, c.format};
        const auto failure = run.prepare();
        if (c.accepted) {
            // The streamed text is evaluated only when the assertion fails, that is, when
            // `failure` holds a value to read.
            ASSERT_FALSE(failure) << c.name << ": " << failure->message();
            ASSERT_TRUE(run.capture.tapFormat) << c.name;
            EXPECT_EQ(run.capture.tapFormat->sampleRate, c.accepted->sampleRate) << c.name;
            EXPECT_EQ(run.capture.tapFormat->channelCount, c.accepted->channelCount) << c.name;
            EXPECT_EQ(run.capture.tapFormat->bytesPerFrame, c.accepted->bytesPerFrame) << c.name;
            EXPECT_EQ(run.capture.tapFormat->isInterleaved, c.accepted->isInterleaved) << c.name;
        } else {
            ASSERT_TRUE(failure) << c.name;
            // All refusals share one text without a status, since the read itself succeeded.
            EXPECT_EQ(failure->message(), "Unsupported system audio stream format") << c.name;
        }
        // The format line comes before the verdict.
        EXPECT_NE(run.diagnostics.find("[ostrel] asbd sampleRate="), std::string::npos) << c.name;
    }
}

TEST(Capture, PreparingWritesTheFormatLinesAndDescribesTapAndAggregate) {
    CaptureRun run;
    ASSERT_FALSE(run.prepare());
    // Compares the complete output, so wording, order and number of lines are all fixed. The value
    // 9 for the flags is the baseline's float and packed bits together, and the rate keeps its
    // decimal as 48000.0.
    EXPECT_EQ(run.diagnostics,
              "[ostrel] outputDevice selector=default-output name=Speakers uid=speakers\n"
              "[ostrel] asbd sampleRate=48000.0 formatID=1819304813 formatFlags=9 bytesPerPacket=8 framesPerPacket=1 "
              "bytesPerFrame=8 channelsPerFrame=2 bitsPerChannel=32\n"
              "[ostrel] decoder=raw-float-pcm reason=preserve-multichannel-tap-layout\n");
    const TapDescription& tap = *run.hardware.tapDescription;
    EXPECT_EQ(tap.deviceUID, "speakers");
    EXPECT_TRUE(tap.processes.empty());
    EXPECT_TRUE(tap.exclusive && tap.isPrivate);
    EXPECT_EQ(tap.muteBehavior, 0);
    EXPECT_EQ(tap.name, "Velmora Norvalis System Audio Tap");
    const AggregateDeviceDescription& aggregate = *run.hardware.aggregateDescription;
    EXPECT_EQ(aggregate.name, "Velmora Norvalis System Audio Aggregate Device");
    EXPECT_EQ(aggregate.mainSubDevice, "speakers");
    EXPECT_EQ(aggregate.subDevices, std::vector<std::string>{"speakers"});
    ASSERT_EQ(aggregate.taps.size(), 1u);
    // This equality is the link between the two objects: the aggregate device names the tap by its
    // UUID in text form.
    EXPECT_EQ(aggregate.taps[0].uid, uuidString(tap.uuid));
    EXPECT_TRUE(aggregate.taps[0].drift && aggregate.tapAutoStart && aggregate.isPrivate && !aggregate.stacked);
    // A UUID in text form has 32 hexadecimal digits and 4 hyphens. The next check shows that the
    // aggregate device does not reuse the tap's UUID.
    EXPECT_EQ(aggregate.uid.size(), 36u);
    EXPECT_NE(aggregate.uid, aggregate.taps[0].uid);
    EXPECT_EQ(run.capture.processTapID, kTap);
    EXPECT_EQ(run.capture.aggregateDeviceID, kAggregate);
}

// Only the permission status gives the authorization kind; two other errors stay setup failures.
// The message has the same form for all three.
TEST(Capture, TapCreationFailuresAreClassifiedByStatus) {
    const struct {
        OSStatus status;
        CaptureFailureKind kind;
    } cases[] = {{kDevicePermissionsError, CaptureFailureKind::authorizationOrDeviceAccess},
                 {kUnspecifiedError, CaptureFailureKind::captureSetup},
                 {6, CaptureFailureKind::captureSetup}};
    for (const auto& c : cases) {
        CaptureRun run;
        run.hardware.tapStatus = c.status;
        const auto failure = run.prepare();
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->message(), "AudioHardwareCreateProcessTap failed: " + std::to_string(c.status));
        EXPECT_EQ(failure->kind(), c.kind);
        // With the ID still 0, teardown will not try to destroy a tap that was never made.
        EXPECT_EQ(run.capture.processTapID, 0u);
    }
}

// Goes through three states: nothing created, a tap alone, and everything running. Teardown is
// called twice in each, so a release that is repeated would add entries to the log.
TEST(Capture, TeardownReleasesWhatExistsInOrderAndOnlyOnce) {
    {
        CaptureRun run;
        run.capture.teardown();
        run.capture.teardown();
        EXPECT_TRUE(run.hardware.log.empty());
    }
    {
        // A failed aggregate device leaves the tap, which teardown destroys.
        CaptureRun run;
        run.hardware.aggregateStatus = 3;
        const auto failure = run.prepare();
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->message(), "AudioHardwareCreateAggregateDevice failed: 3");
        // Drops the entries of the creation, so that the comparison below sees the teardown alone.
        run.hardware.log.clear();
        run.capture.teardown();
        run.capture.teardown();
        EXPECT_EQ(run.hardware.log, std::vector<std::string>{"destroy tap 21"});
    }
    {
        CaptureRun run;
        ASSERT_FALSE(run.prepare());
        // Just its address is needed, to show that the client pointer reaches the layer unchanged.
        int context = 0;
        run.capture.runDeviceIO(&context);
        EXPECT_EQ(run.hardware.clientData, &context);
        run.hardware.log.clear();
        run.capture.teardown();
        run.capture.teardown();
        // The tap comes last because the aggregate device contains it, and the procedure goes
        // before the device it is registered on.
        EXPECT_EQ(run.hardware.log, (std::vector<std::string>{"stop 22 5", "destroy io proc 5", "destroy aggregate 22",
                                                              "destroy tap 21"}));
        // A format that outlived its tap would describe an object that no longer exists.
        EXPECT_FALSE(run.capture.tapFormat);
    }
}

// Each row lets the steps before the failing one succeed, so the message shows how far the call
// got. The two permission rows fail after the device was started.
TEST(Capture, DeviceIOFailuresKeepTheirMessages) {
    const struct {
        // In the order in which `runDeviceIO` meets them: register, start, read the description,
        // write it back.
        OSStatus ioProc, start, read, write;
        std::string message;
        CaptureFailureKind kind;
    } cases[] = {
        {4, 0, 0, 0, "AudioDeviceCreateIOProcID failed: 4", CaptureFailureKind::captureSetup},
        {0, 5, 0, 0, "AudioDeviceStart failed: 5", CaptureFailureKind::captureSetup},
        {0, 0, kDevicePermissionsError, 0, "Unable to verify system audio access: 560492391",
         CaptureFailureKind::authorizationOrDeviceAccess},
        {0, 0, 0, kDevicePermissionsError, "System audio access is not allowed: 560492391",
         CaptureFailureKind::authorizationOrDeviceAccess},
    };
    for (const auto& c : cases) {
        CaptureRun run;
        run.hardware.ioProcStatus = c.ioProc;
        run.hardware.startStatus = c.start;
        run.hardware.descriptionReadStatus = c.read;
        run.hardware.descriptionWriteStatus = c.write;
        ASSERT_FALSE(run.prepare());
        try {
            run.capture.runDeviceIO(nullptr);
            // Reached when no exception came; without it, a missing failure would pass unnoticed.
            ADD_FAILURE() << c.message;
        } catch (const CaptureFailure& failure) {
            EXPECT_EQ(failure.message(), c.message);
            EXPECT_EQ(failure.kind(), c.kind);
        }
    }
}

TEST(Stream, RefusesBufferFrameRangesItCannotSizeTheRingFrom) {
    const struct {
        std::pair<OSStatus, ValueRange> range;
        std::string failure;
    } cases[] = {
        {{0, {0.5, 4096}}, "Unable to read maximum system audio buffer frame size: 0"},
        {{7, {128, 4096}}, "Unable to read maximum system audio buffer frame size: 7"},
        {{0, {256, 128}}, "Unable to read maximum system audio buffer frame size: 0"},
        {{0, {128, std::nan("")}}, "Unable to read maximum system audio buffer frame size: 0"},
        {{0, {128, 1e19}}, "Unable to read maximum system audio buffer frame size: 0"},
        {{0, {1, 1e9}}, "System audio handoff exceeds the bounded 64 MiB allocation budget"},
    };
    for (const auto& c : cases) {
        CaptureRun run;
        run.hardware.range = c.range;
        std::string failure;
        try {
            // These failures are thrown before `stream` sets up its clean-up guard, so it releases
            // nothing itself. The capture's destructor does that at the end of each pass, after
            // the log was compared.
            run.capture.stream();
        } catch (const CaptureFailure& error) {
            failure = error.message();
        }
        EXPECT_EQ(failure, c.failure);
        // Nothing was started; the objects stay until the capture goes.
        EXPECT_EQ(run.hardware.log, (std::vector<std::string>{"create tap", "create aggregate"}));
        EXPECT_EQ(run.diagnostics.find("[ostrel] format "), std::string::npos);
    }
}

// The refused write makes `runDeviceIO` throw with the writer already running. The clean-up calls
// the stop step a second time, but the latch is set by then, so the log shows two stops and not
// three.
TEST(Stream, AFailedDeviceStartStopsTheWriterAndReportsNoCallbackWork) {
    sigset_t mask;
    // With a null new set this call changes nothing and just reads the current mask, to be put
    // back after the session.
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    CaptureRun run;
    run.hardware.descriptionWriteStatus = kDevicePermissionsError;
    run.hardware.tapDescription = TapDescription{};
    std::optional<CaptureFailure> failure;
    try {
        run.capture.stream();
    } catch (const CaptureFailure& error) {
        // Copied out, because the exception object is gone once the handler ends.
        failure = error;
    }
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);  // the session blocked the stop signals
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->message(), "System audio access is not allowed: 560492391");
    EXPECT_EQ(failure->kind(), CaptureFailureKind::authorizationOrDeviceAccess);
    EXPECT_NE(run.diagnostics.find("[ostrel] format sampleRate=48000.0 channels=2 interleaved=true "
                                   "decoder=raw-float-pcm minFrames=128 maxFrames=4096 queueCapacity=256\n"),
              std::string::npos);
    // The work summary is written after an ordinary end of the writer, and this path rethrows
    // before reaching it.
    EXPECT_EQ(run.diagnostics.find("callbackWork"), std::string::npos);
    // The stop step, then the teardown, which stops again before it destroys.
    EXPECT_EQ(run.hardware.log,
              (std::vector<std::string>{"create tap", "create aggregate", "create io proc", "start",
                                        "write description", "stop 22 5", "stop 22 5", "destroy io proc 5",
                                        "destroy aggregate 22", "destroy tap 21"}));
}

// Calls the permission check directly with two scripted functions instead of the layer, so 42 is
// an arbitrary tap ID. A success status without a description counts as a failure and so does a
// refused write.
TEST(PermissionCheck, TheDescriptionIsReadWrittenBackAndReleased) {
    const struct {
        OSStatus read;
        bool returned;
        OSStatus write;
        std::string failure;
        bool written;
    } cases[] = {
        {0, true, 0, "", true},
        {0, false, 0, "Unable to verify system audio access: 0", false},
        {kUnspecifiedError, false, 0, "Unable to verify system audio access: 2003329396", false},
        {0, true, kUnspecifiedError, "System audio access is not allowed: 2003329396", true},
    };
    for (const auto& c : cases) {
        int live = 0;
        bool written = false;
        const PropertyRead read = [&](AudioObjectID, const PropertyAddress*, std::uint32_t, const void*,
                                      std::uint32_t* size, void* data) {
            *size = 8;
            if (c.returned) {
                // The description carries a shared pointer to null with a custom deleter. Such a
                // pointer still runs its deleter when the last owner goes, so `live` drops by one
                // exactly when the description and any copies are gone.
                auto* description = new TapDescription;
                // Counts the live descriptions through the layer's own record.
                description->layerData = std::shared_ptr<void>(nullptr, [&live](void*) { --live; });
                ++live;
                *static_cast<TapDescription**>(data) = description;
            }
            return c.read;
        };
        const PropertyWrite write = [&](AudioObjectID, const PropertyAddress*, std::uint32_t, const void*,
                                        std::uint32_t, const void*) {
            written = true;
            return c.write;
        };
        std::string failure;
        try {
            requireSystemAudioTapPermission(42, read, write);
        } catch (const CaptureFailure& error) {
            failure = error.message();
            EXPECT_EQ(error.kind(), CaptureFailureKind::authorizationOrDeviceAccess);
        }
        EXPECT_EQ(failure, c.failure);
        // Nothing is written back when no description was delivered; a refused write still counts
        // as attempted.
        EXPECT_EQ(written, c.written);
        // Holds for the failing rows too: the description has to be released when the check
        // throws.
        EXPECT_EQ(live, 0) << "a description was not released: " << c.failure;
    }
}

// Each row fixes the JSON answer and the full sequence of calls. With `check` there is no
// procedure, so the stop carries 0. A refused tap leaves a single entry, because teardown finds
// every ID still 0.
TEST(Probe, AnswersOneLineAndNeverLeavesTheTapBehind) {
    const struct {
        const char* name;
        bool check, request;
        OSStatus write;
        OSStatus tap;
        std::string line;
        std::vector<std::string> log;
    } cases[] = {
        {"check and request",
         true,
         true,
         0,
         0,
         "{\"granted\":true,\"requested\":true}\n",
         {"create tap", "create aggregate", "write description", "stop 22 0", "destroy aggregate 22",
          "destroy tap 21"}},
        {"probe with IO",
         false,
         false,
         0,
         0,
         "{\"granted\":true,\"requested\":false}\n",
         {"create tap", "create aggregate", "create io proc", "start", "write description", "stop 22 5",
          "destroy io proc 5", "destroy aggregate 22", "destroy tap 21"}},
        {"a refused write",
         true,
         true,
         kDevicePermissionsError,
         0,
         "{\"failureKind\":\"authorization-or-device-access\",\"granted\":false,\"message\":\"System audio access "
         "is not allowed: 560492391\",\"requested\":true}\n",
         {"create tap", "create aggregate", "write description", "stop 22 0", "destroy aggregate 22",
          "destroy tap 21"}},
        {"a refused tap",
         false,
         false,
         0,
         kDevicePermissionsError,
         "{\"failureKind\":\"authorization-or-device-access\",\"granted\":false,\"message\":"
         "\"AudioHardwareCreateProcessTap failed: 560492391\",\"requested\":false}\n",
         {"create tap"}},
    };
    for (const auto& c : cases) {
        CaptureRun run;
        run.hardware.descriptionWriteStatus = c.write;
        run.hardware.tapStatus = c.tap;
        run.hardware.tapDescription = TapDescription{};
        const PermissionResult result = runProbe(run.capture, c.check, c.request);
        // The failure kind and message are absent from the answer when access was granted.
        EXPECT_EQ(jsonLine(result), c.line) << c.name;
        EXPECT_EQ(run.hardware.log, c.log) << c.name;
        // The client pointer says something only if a procedure was registered, which needs a
        // probe with IO and a tap that was created. In the other rows it keeps its non-null
        // marker.
        if (!c.check && c.tap == 0) {
            EXPECT_EQ(run.hardware.clientData, nullptr) << c.name;
        }
    }
}

// Neither function needs a capture or hardware. The runtime error stands for any exception outside
// `CaptureFailure`, whose kind falls back to the setup one.
TEST(Probe, AnErrorOfAnotherKindIsACaptureSetupFailure) {
    const std::runtime_error other("unexpected");
    const CaptureFailure refused(CaptureFailureKind::authorizationOrDeviceAccess, "refused");
    EXPECT_EQ(failureKindFor(&other), "capture-setup");
    EXPECT_EQ(failureKindFor(&refused), "authorization-or-device-access");
    EXPECT_EQ(describe(refused), "refused");
}

}  // namespace
}  // namespace ostrel
