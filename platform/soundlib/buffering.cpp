#include "platform/soundlib/buffering.h"

#include "platform/soundlib/realtime.h"

namespace soundlib {

uint32_t requestBlockFrames(const BufferingRequest& request, int streamRate)
{
    return static_cast<uint32_t>(streamRate / request.blocksPerSecond);
}

Buffering planBuffering(const BufferingRequest& request, int streamRate, uint32_t streamFrames,
                        const DeviceFigures& device, uint32_t converterDelayFrames)
{
    const int rate = device.rate;
    const uint32_t budget = static_cast<uint32_t>(rate * request.budgetMs / 1000);
    const uint32_t render = static_cast<uint32_t>(rate * request.renderMarginMs / 1000);
    const uint32_t floor = device.periodFrames + (device.periodFrames > render ? device.periodFrames : render);
    uint32_t unit = requestBlockFrames(request, streamRate);
    if (request.blockPerCycle && device.pushed && rate == streamRate) unit = device.periodFrames;
    Buffering plan{unit < streamFrames ? unit : streamFrames, 0};
    if (device.pushed) return plan;

    const uint32_t blockOut = framesAtRate(plan.blockFrames, streamRate, rate);
    const uint32_t unitOut = framesAtRate(unit, streamRate, rate);
    const uint32_t held = device.bufferFrames + converterDelayFrames;
    uint32_t lead = budget > held ? budget - held : 0;
    if (request.minLeadBlocks > 0 && lead < request.minLeadBlocks * unitOut) lead = request.minLeadBlocks * unitOut;
    if (request.maxLeadBlocks > 0 && lead > request.maxLeadBlocks * unitOut) lead = request.maxLeadBlocks * unitOut;
    const uint32_t least = blockOut + floor;
    plan.leadFrames = lead < least ? least : lead;
    return plan;
}

} // namespace soundlib
