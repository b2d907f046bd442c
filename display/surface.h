// Surface primitives: clearing a whole SDL surface and storing one pixel.
// Both work at 1, 2, 3 and 4 bytes per pixel and never touch a byte outside
// the rows' pixels, whatever the coordinates or the surface's pitch.
#pragma once

#include <SDL.h>

// Fill the pixels of every row with the surface's own black (SDL_MapRGB 0,0,0),
// under SDL_LockSurface. The bytes between a row's last pixel and the next row
// are left alone. If the lock fails nothing is written and nothing unlocked.
// True when the surface was cleared; callers may ignore it.
// Call from the thread that owns the surface; allocates nothing.
bool clearSurface(SDL_Surface* surface);

// Store `colour`, a pixel value in the surface's format, at column x, row y
// (row 0 is the top). Only the BytesPerPixel low-order bytes of the value are
// stored, in the surface's byte order; a 4-byte surface gets the word as is.
// Coordinates outside the surface, or past a pitch too short for the width,
// are ignored. Takes no lock: the caller locks a surface that SDL_MUSTLOCK
// says needs it.
void putPixel(SDL_Surface* surface, int x, int y, Uint32 colour);
