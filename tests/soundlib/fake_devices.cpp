/*
 * Plays two kinds of device on a paced clock and records what each took in a DeviceScript, so a
 * test can steer the layer and check the outcome afterwards. open() gives the server's next script
 * to the new device and leaves a fresh one in its place; the device and the server's list share
 * it. A pulled device requests frames from its own thread, while a pushed one takes them inside
 * iterate() on the caller's. Both hand what they took to DeviceScript::take, which tells ramp
 * frames from silence. Rate, period and device kind are read at the open, so a test sets them
 * before it.
 */
#include "fake_devices.h"

#include <ctime>

#include "platform/soundlib/bounded_thread.h"
#include "platform/soundlib/pacer.h"
#include "platform/soundlib/realtime.h"

#include "audio/fsound.h"

#include <chrono>
#include <thread>

using namespace soundlib;

namespace fake {

namespace {

// Devices whose close was refused: kept reachable for good, as the layer
// keeps them alive (the leak checker would otherwise call them lost).
std::mutex leftBehindMutex;
// Raw pointers that own nothing; entries are added and not removed, and Server::reset() leaves
// them alone.
std::vector<Device*> leftBehind;

void leaveBehind(Device* device)
{
    std::lock_guard<std::mutex> lock(leftBehindMutex);
    leftBehind.push_back(device);
}

// A hung close: the device stays as it is, and the caller's bound passes.
bool hangInClose(Device* device, Deadline deadline)
{
    leaveBehind(device);
    sleepUntilNs(deadline.ns);
    return false;
}

// A device whose own thread takes a period at a time on the clock, like a
// sound card's.
class PulledDevice : public Device {
public:
    PulledDevice(int rate, uint32_t period, uint32_t periods, std::shared_ptr<DeviceScript> script)
        : script_(std::move(script)), buffer_(new uint32_t[period]()), pacer_(rate, period)
    {
        rate_ = rate;
        periodFrames_ = period;
        bufferFrames_ = period * periods;
    }
    // The flag lives in the shared script, so a test can still read it once the device is gone.
    ~PulledDevice() override { script_->freed = true; }

    bool start(Playback& playback, Deadline deadline) override
    {
        (void)deadline;
        if (script_->refuseStart) return false;
        playback_ = &playback;
        script_->started = true;
        // playback_ must be set before this, because run() uses it from the new thread.
        return thread_.start("fake-pulled", [this] { run(); });
    }

    bool close(Deadline deadline) override
    {
        if (script_->hangInClose) return hangInClose(this, deadline);
        // When the thread does not stop in time, closed stays false and the caller learns that the
        // device is still in use.
        if (!thread_.stop(deadline)) return false;
        script_->closed = true;
        return true;
    }

private:
    void run()
    {
        if (bufferFrames_ > periodFrames_) fillBufferOncePrimed();
        // The clock starts after the first fill, so the wait for priming does not count as time
        // the device fell behind.
        pacer_.restart(monotonicNs());
        bool heldUp = false;
        while (!thread_.stopRequested()) {
            // The pacer advances in stalled rounds too, so a stall leaves no backlog of due times;
            // the refill below makes up the buffer instead.
            pacer_.advance();
            sleepUntilNs(pacer_.due());
            // Latched: clearing the script's fail later does not bring this device back.
            if (script_->fail) failed = true;
            if (script_->stall || failed) {
                heldUp = true;
                continue;
            }
            // Its buffer ran dry while it took nothing: it takes the whole
            // buffer again at once, as ALSA's PulseAudio plugin does after
            // its server ran dry.
            if (heldUp)
                for (uint32_t taken = periodFrames_; taken < bufferFrames_; taken += periodFrames_) pull();
            // The loop above starts at one period because the pull below makes the last one. With
            // four periods of 256 it pulls at 256, 512 and 768, then once here: 1024 frames. With
            // one period it adds nothing.
            heldUp = false;
            pull();
        }
    }

    // Polls every millisecond; a stop request ends the wait as well, so close() is not held up by
    // a stream that never primes.
    void fillBufferOncePrimed()
    {
        while (!thread_.stopRequested() && playback_->phase.load() != Playback::Phase::kPrimed) sleepNs(kNsPerMs);
        for (uint32_t taken = 0; taken < bufferFrames_; taken += periodFrames_) pull();
    }

    void pull()
    {
        playback_->deviceRequest(buffer_.get(), periodFrames_);
        script_->take(buffer_.get(), periodFrames_);
    }

    std::shared_ptr<DeviceScript> script_;
    std::unique_ptr<uint32_t[]> buffer_;
    Pacer pacer_;
    Playback* playback_ = nullptr;  // kept, so that an abandoned one stays reachable
    BoundedThread thread_;
};

// A device the streamer pushes to: its "server" asks for a block every
// period, and the streamer writes one each time it asks.
class PushedDevice : public Device {
public:
    // blockFrames: the longest block the stream writes.
    PushedDevice(int rate, uint32_t period, uint32_t blockFrames, std::shared_ptr<DeviceScript> script)
        : script_(std::move(script)), block_(new uint32_t[blockFrames]()), pacer_(rate, period)
    {
        rate_ = rate;
        periodFrames_ = period;
        bufferFrames_ = 4 * period;
    }
    ~PushedDevice() override { script_->freed = true; }

    bool pushed() const override { return true; }

    bool start(Playback& playback, Deadline deadline) override
    {
        (void)deadline;
        if (script_->refuseStart) return false;
        playback_ = &playback;
        script_->started = true;
        return true;
    }

    bool close(Deadline deadline) override
    {
        if (script_->hangInClose) return hangInClose(this, deadline);
        script_->closed = true;
        return true;
    }

    // Returns false only for a scripted failure. Reaching the deadline and a source with no block
    // to give both return true.
    bool iterate(BlockSource& source, int64_t deadlineNs) override
    {
        // Only the first call starts the clock; later calls carry on the same schedule across
        // their deadlines.
        if (!iterating_) {
            pacer_.restart(monotonicNs());
            iterating_ = true;
        }
        while (monotonicNs() < deadlineNs) {
            if (script_->fail) return false;
            if (!script_->stall && pacer_.due() <= monotonicNs()) {
                // Leaving here skips both take() and advance(), so the block stays due for the
                // next call.
                if (!source.renderBlock(block_.get())) return true;
                script_->take(block_.get(), source.blockFrames());
                playback_->noteTaken(source.blockFrames(), monotonicNs());
                pacer_.advance();
            }
            // Sleeps to the earlier of the next block and the deadline, so a long period cannot
            // hold the caller past its bound.
            const int64_t wake = pacer_.due() < deadlineNs ? pacer_.due() : deadlineNs;
            sleepUntilNs(wake);
        }
        return true;
    }

private:
    std::shared_ptr<DeviceScript> script_;
    std::unique_ptr<uint32_t[]> block_;
    Pacer pacer_;  // the streamer's, once it iterates
    bool iterating_ = false;
    Playback* playback_ = nullptr;
};

std::vector<Driver> probe(Deadline deadline)
{
    (void)deadline;
    // Counted before the up check, so tries against a server that is down show as well.
    ++server().attempts;
    if (!server().up) return {};
    return {kDriver};
}

std::unique_ptr<Device> open(const Driver& driver, const OpenRequest& request, Deadline deadline, int* error)
{
    (void)driver;
    (void)deadline;
    Server& s = server();
    // The delay comes before the checks and outside the lock: a server that goes down meanwhile
    // refuses this open, and devices() does not block.
    std::this_thread::sleep_for(std::chrono::milliseconds(s.openDelayMs.load()));
    if (!s.up || s.refuseOpen) return nullptr;
    const int rate = request.deviceRate(request.streamRate, {static_cast<unsigned>(s.rate)},
                                        static_cast<unsigned>(s.rate));
    // A refusal returns before next is taken, so a script the test prepared stays for the
    // following open.
    if (rate == 0) {
        *error = FSOUND_ERROR_FORMAT_REFUSED;
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(s.mutex);
    std::shared_ptr<DeviceScript> script = s.next;
    s.next = std::make_shared<DeviceScript>();
    s.made.push_back(script);
    if (s.pushed) return std::make_unique<PushedDevice>(rate, s.period, request.blockFrames, script);
    return std::make_unique<PulledDevice>(rate, s.period, s.bufferPeriods, script);
}

} // namespace

// A zero is silence, anything else a ramp count. After 5, the frames 0, 0, 6 add two gaps and no
// break; 0, 0, 8 add two gaps and one break. Silence before the first count is dropped, and
// trailing silence waits, across calls if need be, until a count follows it.
void DeviceScript::take(const uint32_t* taken, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i) {
        if (taken[i] == 0) {
            ++pendingSilence_;
            continue;
        }
        if (last_ != 0) {
            gaps += pendingSilence_;
            const size_t timed = gapsTimed.load(std::memory_order_relaxed);
            // Past kGapTimes gaps are still counted but no longer timed, which keeps the index
            // inside gapEnds.
            if (pendingSilence_ > 0 && timed < kGapTimes) {
                timespec now;
                clock_gettime(CLOCK_MONOTONIC, &now);
                gapEnds[timed].store(static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9,
                                     std::memory_order_relaxed);
                // Released after the time is stored, so a reader that acquires the count finds
                // every entry below it filled.
                gapsTimed.store(timed + 1, std::memory_order_release);
            }
            if (taken[i] != last_ + 1) ++breaks;
        }
        pendingSilence_ = 0;
        last_ = taken[i];
        ++frames;
    }
}

std::shared_ptr<DeviceScript> Server::device(size_t index)
{
    std::lock_guard<std::mutex> lock(mutex);
    return index < made.size() ? made[index] : nullptr;
}

size_t Server::devices()
{
    std::lock_guard<std::mutex> lock(mutex);
    return made.size();
}

void Server::reset()
{
    std::lock_guard<std::mutex> lock(mutex);
    up = true;
    refuseOpen = false;
    openDelayMs = 0;
    attempts = 0;
    pushed = false;
    rate = 44100;
    period = 256;
    bufferPeriods = 1;
    next = std::make_shared<DeviceScript>();
    // Drops only the server's references; a device still alive keeps its own script.
    made.clear();
}

// Never destroyed: a reconnect thread may still open at process exit.
Server& server()
{
    static Server* s = new Server;
    return *s;
}

const Backend kBackend{"fake", nullptr, &probe, &open, kSteadyBuffering, &chooseDeviceRate, false, false};
const Driver kDriver{"Fake device", "fake"};

} // namespace fake
