// Diagnostics for measuring a running program from outside: when the
// environment names a file in FMSCOPE_SOUNDLIB_STATUS, the layer rewrites it
// with its status counters as key=value lines ten times a second, which is
// the resolution of the reconnection times measured from outside.
#pragma once

namespace soundlib {

// Start the reporter, if asked for and not running. Control thread. The
// reporter takes the library's lock to read the status.
void startStatusFile();

// End the reporter, if running. Control thread, without the library's lock.
void stopStatusFile();

} // namespace soundlib
