#include "app/window_setup.h"

#include <cstdlib>

void prepareWindowEnvironment()
{
    // The picture belongs in a desktop window. Without a display SDL would
    // fall back to drawing on the terminal (caca, aalib), over the dialog
    // and the key loop, so X11 is asked for unless the user chose a driver.
    setenv("SDL_VIDEODRIVER", "x11", 0);
    // SDL 1.2 over SDL 2 (sdl12-compat) presents every flip through an SDL 2
    // renderer, by default an OpenGL one: where no GPU serves it (a virtual
    // machine, Xvfb) Mesa draws each flip on the CPU, several times the cost
    // of the software renderer writing straight into the X server's shared
    // memory. The flip runs on the audio thread, so the software path's
    // steady cost also keeps it from waiting on a GPU or its vertical sync.
    // Classic SDL 1.2 reads neither variable.
    setenv("SDL_RENDER_DRIVER", "software", 0);
    setenv("SDL_FRAMEBUFFER_ACCELERATION", "0", 0);
}
