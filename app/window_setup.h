// How SDL is to make and present the window, settled before SDL starts.
#pragma once

// Ask SDL for the window the program needs, unless the user's environment
// asks otherwise: an X11 window, presented by the CPU into the X server's
// shared memory. Main thread, before SDL_Init.
void prepareWindowEnvironment();
