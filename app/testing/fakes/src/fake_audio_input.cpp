/*
 * Stands in for an audio input layer: it hands out numbered engines, logs their calls as text and
 * lets the test push samples into the running tap. installTap only stores the block in the engine,
 * a successful start publishes it in the shared slot, and deliver calls it from there. One mutex
 * guards the scripts and the log, another the running tap, so a tap block may cause logged calls
 * while a delivery is under way. Engines co-own the shared state and may outlive the layer.
 */
#include "norvalis/app/fakes/fake_audio_input.hpp"

namespace norvalis::app::fakes {

struct FakeAudioInputLayer::Shared {
    mutable std::mutex mutex;
    // Must never be empty, because authorizationStatus reads the front without checking;
    // scriptAuthorization keeps this true.
    std::deque<ports::AudioCaptureAuthorization> statuses{ports::AudioCaptureAuthorization::authorized};
    int authorizationReads = 0;
    std::expected<ports::AudioInputFormat, ports::AudioError> format = ports::AudioInputFormat{48000, 2};
    std::optional<ports::AudioError> startFailure;
    std::vector<std::string> calls;
    int engines = 0;

    // The running tap: its engine, format and block. Held while a buffer is
    // delivered, so that removing the tap waits for that delivery.
    std::mutex deliveryMutex;
    // Zero means that no tap is running; engine numbers start at 1.
    int tapEngine = 0;
    ports::AudioInputFormat tapFormat;
    ports::AudioTapBlock tapBlock;

    void record(std::string call) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
    }
};

namespace {

class FakeEngine final : public ports::AudioInputEngine {
public:
    FakeEngine(std::shared_ptr<FakeAudioInputLayer::Shared> shared, int number)
        : shared_(std::move(shared)), number_(number) {}

    ~FakeEngine() override {
        // The tap goes first, so once "release 1" is in the log no delivery to engine 1 is still
        // running.
        removeTapSilently();
        shared_->record("release " + std::to_string(number_));
    }

    std::expected<ports::AudioInputFormat, ports::AudioError> inputFormat() override {
        shared_->record("format " + std::to_string(number_));
        std::lock_guard lock(shared_->mutex);
        return shared_->format;
    }

    void installTap(std::uint32_t bufferSize, ports::AudioInputFormat format, ports::AudioTapBlock block) override {
        shared_->record("tap " + std::to_string(number_) + " " + std::to_string(bufferSize));
        format_ = format;
        block_ = std::move(block);
    }

    void removeTap() override {
        shared_->record("removeTap " + std::to_string(number_));
        removeTapSilently();
        // Forgetting the block is what sets this apart from stop: after stop, a new start resumes
        // the same tap, while after removeTap it publishes nothing.
        block_ = nullptr;
    }

    std::expected<void, ports::AudioError> start() override {
        shared_->record("start " + std::to_string(number_));
        std::optional<ports::AudioError> failure;
        {
            std::lock_guard lock(shared_->mutex);
            // The swap takes the scripted error and clears it in one step, so just one start fails
            // and the next succeeds.
            failure.swap(shared_->startFailure);
        }
        if (failure) return std::unexpected(std::move(*failure));
        // Without an installed block the slot is left as it is, including a tap that another
        // engine has published there.
        if (block_) {
            std::lock_guard delivery(shared_->deliveryMutex);
            shared_->tapEngine = number_;
            shared_->tapFormat = format_;
            shared_->tapBlock = block_;
        }
        return {};
    }

    void stop() override {
        shared_->record("stop " + std::to_string(number_));
        removeTapSilently();
    }

private:
    void removeTapSilently() {
        // Waits for a delivery in progress. A tap block must therefore not stop, release or untap
        // its own engine on the delivering thread, which already holds this mutex.
        std::lock_guard delivery(shared_->deliveryMutex);
        // Only the owner may clear the slot: if engine 2 started after engine 1, stopping 1 leaves
        // the tap of 2 running.
        if (shared_->tapEngine != number_) return;
        shared_->tapEngine = 0;
        shared_->tapBlock = nullptr;
    }

    std::shared_ptr<FakeAudioInputLayer::Shared> shared_;
    int number_;
    ports::AudioInputFormat format_;
    ports::AudioTapBlock block_;
};

}  // namespace

FakeAudioInputLayer::FakeAudioInputLayer() : shared_(std::make_shared<Shared>()) {}
FakeAudioInputLayer::~FakeAudioInputLayer() = default;

ports::AudioCaptureAuthorization FakeAudioInputLayer::authorizationStatus() {
    std::lock_guard lock(shared_->mutex);
    ++shared_->authorizationReads;
    const auto status = shared_->statuses.front();
    // The last status stays for good: a script of A, B answers A, B, B and so on.
    if (shared_->statuses.size() > 1) shared_->statuses.pop_front();
    return status;
}

std::unique_ptr<ports::AudioInputEngine> FakeAudioInputLayer::makeEngine() {
    int number;
    {
        // The lock ends before `record`, which takes the same mutex.
        std::lock_guard lock(shared_->mutex);
        number = ++shared_->engines;
    }
    shared_->record("make " + std::to_string(number));
    return std::make_unique<FakeEngine>(shared_, number);
}

void FakeAudioInputLayer::scriptAuthorization(std::vector<ports::AudioCaptureAuthorization> statuses) {
    std::lock_guard lock(shared_->mutex);
    if (statuses.empty()) statuses.push_back(ports::AudioCaptureAuthorization::authorized);
    shared_->statuses.assign(statuses.begin(), statuses.end());
}

void FakeAudioInputLayer::setInputFormat(std::expected<ports::AudioInputFormat, ports::AudioError> format) {
    std::lock_guard lock(shared_->mutex);
    shared_->format = std::move(format);
}

void FakeAudioInputLayer::failNextStart(ports::AudioError error) {
    std::lock_guard lock(shared_->mutex);
    shared_->startFailure = std::move(error);
}

bool FakeAudioInputLayer::deliver(std::span<const float> interleaved, ports::AudioTimeStamp when) {
    std::lock_guard delivery(shared_->deliveryMutex);
    if (!shared_->tapBlock) return false;
    // The format given to installTap, which may differ from the one scripted for inputFormat.
    const ports::AudioInputFormat format = shared_->tapFormat;
    // A channel count of 0 is taken as 1 to avoid dividing by zero. With 2 channels, 960 samples
    // make 480 frames; 961 also make 480, though the span still holds the odd sample.
    const std::uint32_t channels = format.channelCount == 0 ? 1 : format.channelCount;
    const ports::AudioTapBuffer buffer{interleaved, static_cast<std::uint32_t>(interleaved.size() / channels), format};
    // Runs on the caller's thread with the delivery mutex held, so the samples need to stay valid
    // only until deliver returns.
    shared_->tapBlock(buffer, when);
    return true;
}

std::vector<std::string> FakeAudioInputLayer::calls() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->calls;
}

int FakeAudioInputLayer::authorizationReads() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->authorizationReads;
}

bool FakeAudioInputLayer::tapRunning() const {
    std::lock_guard delivery(shared_->deliveryMutex);
    return static_cast<bool>(shared_->tapBlock);
}

}  // namespace norvalis::app::fakes
