// Diagnostics for measuring a running program from outside: when the
// environment names a file in FMSCOPE_SOUNDLIB_STATUS, the layer rewrites it
// with its status counters as key=value lines ten times a second, which is
// the resolution of the reconnection times measured from outside.
#pragma once

namespace soundlib {

// Start the reporter once, if asked for; later calls do nothing. Control
// thread. The reporter is a plain background thread, far from the audio path.
void startStatusFile();

}  // namespace soundlib
