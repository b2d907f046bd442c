// The stream's timing events (each underrun, late answer and backend
// underflow the layer counts) with their monotonic times, so that a silence
// heard can be set beside what the machine did then. Writing allocates
// nothing, takes no lock and makes no system call; the newest kSlots events
// are kept. Each slot is a sequence lock: a reader that finds a slot rewritten
// while it copied it leaves it out. The fields are released and acquired one
// by one, so that no fence is needed (ThreadSanitizer does not follow fences).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace soundlib {

enum class EventKind : uint8_t {
    kUnderrun = 1,         // the layer had less ready than the device took
    kLateAnswer = 2,       // the streamer answered a pushing server late
    kDeviceUnderflow = 3,  // the backend's own buffer ran dry (an xrun)
};

struct Event {
    EventKind kind;
    int64_t ns;       // monotonic
    uint64_t frames;  // silence or lateness it cost, at the device's rate; 0 where unknown
};

class EventLog {
public:
    static constexpr size_t kSlots = 64;

    // Any thread, the real-time ones included.
    void record(EventKind kind, int64_t ns, uint64_t frames)
    {
        const uint64_t n = next_.fetch_add(1, std::memory_order_relaxed);
        Slot& slot = slots_[n % kSlots];
        // A writer owns its slot whole or not at all: where another is still
        // in it (the log came round) or a newer event holds it, this event is
        // dropped. The odd mark is ordered before the fields by their release.
        uint64_t seen = slot.sequence.load(std::memory_order_relaxed);
        if ((seen & 1) != 0 || seen > 2 * n ||
            !slot.sequence.compare_exchange_strong(seen, 2 * n + 1, std::memory_order_relaxed))
            return;
        slot.kind.store(static_cast<uint8_t>(kind), std::memory_order_release);
        slot.ns.store(ns, std::memory_order_release);
        slot.frames.store(frames, std::memory_order_release);
        slot.sequence.store(2 * n + 2, std::memory_order_release);
    }
    // Any thread: the newest events, at most `most`, oldest first; how many
    // were copied.
    size_t recent(Event* out, size_t most) const
    {
        const uint64_t end = next_.load(std::memory_order_acquire);
        const uint64_t span = most < kSlots ? most : kSlots;
        size_t copied = 0;
        for (uint64_t n = end > span ? end - span : 0; n < end; ++n) {
            const Slot& slot = slots_[n % kSlots];
            const uint64_t before = slot.sequence.load(std::memory_order_acquire);
            if (before != 2 * n + 2) continue;
            const Event event{static_cast<EventKind>(slot.kind.load(std::memory_order_acquire)),
                              slot.ns.load(std::memory_order_acquire), slot.frames.load(std::memory_order_acquire)};
            if (slot.sequence.load(std::memory_order_relaxed) != before) continue;
            out[copied++] = event;
        }
        return copied;
    }

    // Events recorded so far, the ones no longer kept included.
    uint64_t total() const { return next_.load(std::memory_order_relaxed); }

private:
    struct Slot {
        std::atomic<uint64_t> sequence{0};  // odd while written; 2n + 2 once event n is whole
        std::atomic<uint8_t> kind{0};
        std::atomic<int64_t> ns{0};
        std::atomic<uint64_t> frames{0};
    };
    std::array<Slot, kSlots> slots_;
    std::atomic<uint64_t> next_{0};
};

} // namespace soundlib
