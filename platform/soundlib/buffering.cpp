/*
 * Turns a request in blocks per second and milliseconds into frame counts for one device: its
 * period, the stream's block and the ring's latency. planBlock() and planLatency() both go through
 * unitFrames(), so the block and the latency's bounds rest on the same figure. Nothing is kept
 * between calls.
 */
#include "platform/soundlib/buffering.h"

#include "platform/soundlib/realtime.h"

namespace soundlib {

// Rounds down: 44100 Hz at 80 blocks a second gives 551 frames.
uint32_t requestBlockFrames(const BufferingRequest& request, int streamRate)
{
    return static_cast<uint32_t>(streamRate / request.blocksPerSecond);
}

uint32_t budgetFrames(const BufferingRequest& request, int rate)
{
    return static_cast<uint32_t>(rate * request.budgetMs / 1000);
}

static uint32_t renderMarginFrames(const BufferingRequest& request, int rate)
{
    return static_cast<uint32_t>(rate * request.renderMarginMs / 1000);
}

uint32_t ringMinFillFrames(const BufferingRequest& request, int deviceRate, uint32_t periodFrames)
{
    const uint32_t render = renderMarginFrames(request, deviceRate);
    return periodFrames + (periodFrames > render ? periodFrames : render);
}

uint32_t periodWithinBudget(const BufferingRequest& request, int deviceRate, uint32_t blockFrames, uint32_t periods,
                            uint32_t periodFrames)
{
    const uint32_t budget = budgetFrames(request, deviceRate);
    // When the block alone uses up the budget, no period would fit, and the unsigned subtraction
    // below would wrap.
    if (periods * periodFrames + blockFrames + ringMinFillFrames(request, deviceRate, periodFrames) <= budget ||
        budget <= blockFrames)
        return periodFrames;
    // The minimum fill is two periods down to the render margin, a period
    // and the margin below it.
    const uint32_t room = budget - blockFrames;
    const uint32_t render = renderMarginFrames(request, deviceRate);
    // Holds if the period is no shorter than the margin. At 48000 Hz with a 30 ms budget, a 5 ms
    // margin, 384-frame blocks and two periods, 1056 / 4 = 264 passes the margin's 240.
    const uint32_t longest = room / (periods + 2);
    if (longest >= render) return longest;
    // With three periods 1056 / 5 = 211 falls short of 240, so the margin comes off first: 816 / 4
    // = 204. 0 means nothing is left past the margin.
    return room > render ? (room - render) / (periods + 1) : 0;
}

// The request's block on `device`, by which the ring's latency is bounded:
// its own, or as long as the budget leaves when the request says so.
static uint32_t unitFrames(const BufferingRequest& request, int streamRate, const DeviceFigures& device)
{
    const uint32_t unit = requestBlockFrames(request, streamRate);
    if (!request.blockFillsBudget || device.pushed || device.rate != streamRate) return unit;
    const uint32_t budget = budgetFrames(request, device.rate);
    const uint32_t taken = device.bufferFrames + ringMinFillFrames(request, device.rate, device.periodFrames);
    // Compared as a sum because budget - taken would wrap on a device whose buffer and fill exceed
    // the budget.
    return budget > taken + unit ? budget - taken : unit;
}

uint32_t planBlock(const BufferingRequest& request, int streamRate, uint32_t streamFrames, const DeviceFigures& device)
{
    const uint32_t unit = unitFrames(request, streamRate, device);
    return unit < streamFrames ? unit : streamFrames;
}

uint32_t planLatency(const BufferingRequest& request, int streamRate, uint32_t blockFrames, const DeviceFigures& device,
                  uint32_t converterDelayFrames)
{
    if (device.pushed) return 0;
    const int rate = device.rate;
    const uint32_t budget = budgetFrames(request, rate);
    const uint32_t blockOut = framesAtRate(blockFrames, streamRate, rate);
    const uint32_t unitOut = framesAtRate(unitFrames(request, streamRate, device), streamRate, rate);
    const uint32_t held = device.bufferFrames + converterDelayFrames;
    uint32_t latency = budget > held ? budget - held : 0;
    if (request.minLatencyBlocks > 0 && latency < request.minLatencyBlocks * unitOut)
        latency = request.minLatencyBlocks * unitOut;
    if (request.maxLatencyBlocks > 0 && latency > request.maxLatencyBlocks * unitOut)
        latency = request.maxLatencyBlocks * unitOut;
    // Applied last, so it overrides both the budget and maxLatencyBlocks: with less, the ring
    // could not take a block while still holding its minimum fill.
    const uint32_t least = blockOut + ringMinFillFrames(request, rate, device.periodFrames);
    return latency < least ? least : latency;
}

} // namespace soundlib
