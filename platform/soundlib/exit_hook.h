// The layer at process exit. The hook runs before the program's own exit
// functions (registered earlier: its video shutdown among them), so no
// stream callback may run once it returns, whoever holds what; then it
// stops the stream and closes the devices, once the library's lock is free
// (the status reporter takes it ten times a second; a C call on another
// thread may hold it longer), waiting for it no longer than a shutdown
// takes.
#pragma once

namespace soundlib {

class Stream;

// Control thread: register the hook, once; the first play does this.
void installExitHook();

// The stream whose callbacks the hook stops: named from before its
// streamer starts until the streamer has ended. Control thread.
void watchAtExit(Stream* stream);
void forgetAtExit(Stream* stream);

} // namespace soundlib
