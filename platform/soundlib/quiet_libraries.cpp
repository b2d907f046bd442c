// The one place where the layer changes the process as a whole, so that
// probing and opening print nothing on the program's terminal and start no
// server. Done once, before the first probe, and never undone (a shutdown
// leaves them):
//   - ALSA's error printer (used by RtAudio and by ALSA's plugins) prints nothing;
//   - libjack's error and info printers print nothing;
//   - JACK_NO_START_SERVER is set unless the environment already sets it:
//     a dialog that lists JACK ports must not start a JACK server, and
//     libjack reads it in every client the process opens;
//   - std::cerr is muted for good: RtAudio writes some news straight to it,
//     past its own warning switch. The terminal is the program's and nothing
//     of ours writes to std::cerr; with no unit-buffer flush and no tied
//     stream the write that remains is as short as it goes.
#include "platform/soundlib/backends.h"

#include <alsa/asoundlib.h>
#include <jack/jack.h>

#include <cstdlib>
#include <iostream>
#include <mutex>

namespace soundlib {

namespace {

void silentAlsa(const char*, int, const char*, int, const char*, ...) {}
void silentJack(const char*) {}

} // namespace

void quietLibraries()
{
    static std::once_flag once;
    std::call_once(once, [] {
        snd_lib_error_set_handler(&silentAlsa);
        jack_set_error_function(&silentJack);
        jack_set_info_function(&silentJack);
        setenv("JACK_NO_START_SERVER", "1", 0);
        std::cerr.rdbuf(nullptr);
        std::cerr.unsetf(std::ios::unitbuf);
        std::cerr.tie(nullptr);
    });
}

} // namespace soundlib
