// How much the layer buffers: the stream's block and each device's ring
// latency, from what the output type asks and the device's own figures. Pure
// arithmetic, the same for every backend.
#pragma once

#include <cstdint>

namespace soundlib {

// What an output type asks of the layer's buffering.
struct BufferingRequest {
    int blocksPerSecond;        // stream callbacks a second, one block each
    int budgetMs;               // most the layer and the backend buffer together
    int renderMarginMs;         // kept in the ring on top, for a block still being rendered
    uint32_t minLatencyBlocks;  // the ring latency's bounds, in the request's blocks (0: none)
    uint32_t maxLatencyBlocks;
    // The block as long as the budget leaves past the ring's minimum fill
    // and the device's buffer, and at least the request's: on a device at
    // the stream's rate that a server pulls once per cycle.
    bool blockFillsBudget;
};

// Every callback also redraws the window, and each costs the streamer and
// the backend a round of wake-ups, so blocks are as long as the latency
// allows: 12.5 ms (80 redraws a second) within a 50 ms budget of layer and
// backend buffering, the ring at least two blocks ahead of a device that
// pulls and at most four.
constexpr BufferingRequest kSteadyBuffering{80, 50, 0, 2, 4, false};
// For an output chosen for latency (JACK): 8 ms blocks within 30 ms, the
// device's period included, and a ring that covers the few ms a block may
// take to render.
constexpr BufferingRequest kLowLatencyBuffering{125, 30, 5, 0, 0, false};
// For a server that pulls once per graph cycle and plays nothing but that
// cycle (PipeWire): within 50 ms, each block (a redraw) as long as the ring's
// minimum fill and the cycle leave; 12.5 ms at least.
constexpr BufferingRequest kCycleBuffering{80, 50, 5, 0, 0, true};

// What the layer knows of a device once it is open.
struct DeviceFigures {
    int rate;               // Hz
    uint32_t periodFrames;  // most it takes in one pull
    uint32_t bufferFrames;  // what the backend holds after the layer hands it over
    bool pushed;            // the streamer writes what the server asks: no ring
};

// Frames per callback of the request at streamRate: what a device is opened for.
uint32_t requestBlockFrames(const BufferingRequest& request, int streamRate);

// The request's budget in frames at `rate`.
uint32_t budgetFrames(const BufferingRequest& request, int rate);

// The ring's minimum fill: what it keeps past the block being added, on a
// device that pulls periodFrames at a time: a period and then a second
// period or the render margin, whichever is longer. A device that woke late
// takes its late period and the next in a row, and the streamer must have
// the next block ready by the pull after.
uint32_t ringMinFillFrames(const BufferingRequest& request, int deviceRate, uint32_t periodFrames);

// For a device that holds `periods` periods and takes blockFrames blocks (at
// its rate): periodFrames when its buffer, a block and the ring's minimum
// fill fit the budget, else the longest period with which they do.
uint32_t periodWithinBudget(const BufferingRequest& request, int deviceRate, uint32_t blockFrames, uint32_t periods,
                            uint32_t periodFrames);

// The stream's block at streamRate, at most streamFrames: the request's, or as
// long as the budget leaves on `device` when the request says so. Decided once,
// on the device init opened; every later device's ring latency makes room for it.
uint32_t planBlock(const BufferingRequest& request, int streamRate, uint32_t streamFrames, const DeviceFigures& device);

// The ring's latency on `device` (its rate), for the stream's block, through
// a converter that holds back converterDelayFrames: the budget less the
// backend's buffer and the converter's delay, within the request's bounds,
// and whatever the budget the block being added and the minimum fill. 0 on
// a pushed device, which has no ring.
uint32_t planLatency(const BufferingRequest& request, int streamRate, uint32_t blockFrames,
                     const DeviceFigures& device, uint32_t converterDelayFrames);

} // namespace soundlib
