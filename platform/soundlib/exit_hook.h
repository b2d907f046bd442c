// The layer at process exit. The hook runs before the program's own exit
// functions (registered earlier: its video shutdown among them), so no
// stream callback may run once it returns, whoever holds what; then, if the
// library is free, it stops the stream and closes the devices.
#pragma once

namespace soundlib {

class Stream;

// Control thread: register the hook, once; the first play does this.
void installExitHook();

// The stream whose callbacks the hook stops: named from before its
// streamer starts until the streamer has ended. Control thread.
void watchAtExit(Stream* stream);
void forgetAtExit(Stream* stream);

// How long the hook waits for a callback in progress to return. A callback
// takes about a millisecond; one still running after this is stuck, and
// the exit goes on without it (no new one starts).
constexpr int kExitWaitMs = 1000;

} // namespace soundlib
