#include "app/stream_callback.h"

#include <SDL.h>

#include "app/globals.h"
#include "display/trace.h"
#include "synth/tone.h"

namespace {

TraceScreen windowTrace;  // what `screen` shows; the stream's thread only

}  // namespace

void drawTrace()
{
    windowTrace.draw(screen, *osc, *lfo);
}

fsound_bool streamCallback(FSOUND_STREAM* stream, void* buffer, int length, void* userData)
{
    (void)stream;
    (void)userData;
    // The samples, then the trace: the trace walks from phase zero and puts
    // the phases back, so the next block goes on where these samples stopped,
    // and it leaves osc.frequency as its last point set it. It clears the
    // window only when its picture changed; nothing shows the surface before
    // the flip.
    fillBlock(buffer, length, *osc, *lfo);
    drawTrace();
    SDL_Flip(screen);
    return 1;
}
