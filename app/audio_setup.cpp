#include "app/audio_setup.h"

#include "app/globals.h"
#include "audio/fsound.h"
#include "platform/keyboard/console_keyboard.h"

#include <cstdio>
#include <cstdlib>

namespace {

constexpr float requiredVersion = 3.74f;
constexpr int escKey = 27;
const char* const dashLine = "---------------------------------------------------------\n";
const char* const pressPrompt = "Press a corresponding number or ESC to quit\n";

struct OutputChoice {
    char key;
    const char* menuLine;
    int outputType;
};

const OutputChoice outputChoices[] = {
    {'1', "1 - Direct Sound\n", FSOUND_OUTPUT_PULSEAUDIO},
    {'2', "2 - Windows Multimedia Waveout\n", FSOUND_OUTPUT_ALSA},
    {'3', "3 - ASIO\n", FSOUND_OUTPUT_JACK},
    {'4', "4 - NoSound\n", FSOUND_OUTPUT_NULL},
};

// One key at a menu. A menu that cannot read keys (no terminal, or it went
// away) would otherwise wait for ever, so it ends the program instead.
signed char readMenuKey()
{
    const int key = consoleReadKey();
    if (key < 0) {
        std::printf("Cannot read keys from the terminal: %s\n", consoleKeyboardError());
        std::exit(1);
    }
    // Keys are signed 8-bit characters: codes above 127 match no menu key.
    return static_cast<signed char>(key);
}

// Heading name for the output type the library reports; empty for the
// values it has no name for. 4 and 5 are types this library refuses, so
// they have no names in it, only their headings.
const char* outputName(int outputType)
{
    switch (outputType) {
    case FSOUND_OUTPUT_NULL: return "NoSound";
    case FSOUND_OUTPUT_ALSA: return "Windows Multimedia Waveout";
    case FSOUND_OUTPUT_PULSEAUDIO: return "Direct Sound";
    case 4: return "Open Sound System";
    case 5: return "Enlightment Sound Daemon";
    case FSOUND_OUTPUT_ALSA_TOO: return "Alsa";
    case FSOUND_OUTPUT_JACK: return "ASIO";
    default: return "";
    }
}

const OutputChoice* chooseOutput()
{
    for (;;) {
        const signed char key = readMenuKey();
        if (key == escKey)
            std::exit(0);
        for (const OutputChoice& choice : outputChoices)
            if (key == choice.key)
                return &choice;
    }
}

int chooseDriver()
{
    for (;;) {
        const signed char key = readMenuKey();
        if (key == escKey)
            std::exit(0);
        // Drivers are numbered from '1' in character order, so the tenth is
        // ':' and so on; prefixes of function keys (0, and 224 as -32) fall
        // below '1' and are ignored.
        const int index = key - '1';
        if (index >= 0 && index < FSOUND_GetNumDrivers())
            return index;
    }
}

}  // namespace

const char* errorString(int code)
{
    switch (code) {
    case FSOUND_NO_ERROR: return "No errors";
    case FSOUND_ERROR_ALREADY_INITIALISED:
        return "Cannot call this command after FSOUND_Init.  Call FSOUND_Close first.";
    case FSOUND_ERROR_NOT_INITIALISED: return "This command failed because FSOUND_Init was not called";
    case FSOUND_ERROR_OPENING_DEVICE: return "Error initializing output device.";
    case FSOUND_ERROR_DEVICE_BUSY: return "The output device is already in use and cannot be reused.";
    case FSOUND_ERROR_STARTING_PLAYBACK: return "Playing the sound failed.";
    case FSOUND_ERROR_FORMAT_REFUSED:
        return "Soundcard does not support the features needed for this soundsystem (16bit stereo output)";
    case FSOUND_ERROR_HARDWARE_ACCESS: return "Error setting cooperative level for hardware.";
    case FSOUND_ERROR_HARDWARE_BUFFER: return "Error creating hardware sound buffer.";
    case FSOUND_ERROR_FILE_MISSING: return "File not found";
    case FSOUND_ERROR_FILE_FORMAT_UNKNOWN: return "Unknown file format";
    case FSOUND_ERROR_FILE_UNREADABLE: return "Error loading file";
    case FSOUND_ERROR_OUT_OF_MEMORY: return "Not enough memory ";
    case FSOUND_ERROR_FILE_VERSION: return "The version number of this file format is not supported";
    case FSOUND_ERROR_BAD_ARGUMENT: return "An invalid parameter was passed to this function";
    case FSOUND_ERROR_NO_EFFECTS:
        return "Tried to use an EAX command on a non EAX enabled channel or output.";
    case FSOUND_ERROR_NO_FREE_CHANNEL: return "Failed to allocate a new channel";
    case FSOUND_ERROR_NO_RECORDING: return "Recording not supported on this device";
    case FSOUND_ERROR_CODEC_MISSING: return "Required Mediaplayer codec is not installed";
    default: return "Unknown error";
    }
}

bool initAudio()
{
    if (FSOUND_GetVersion() < requiredVersion) {
        std::printf("Error : You are using the wrong DLL version!  You should be using FMOD %.02f\n",
                    static_cast<double>(requiredVersion));
        return false;
    }

    std::printf("%sOutput Type\n%s", dashLine, dashLine);
    for (const OutputChoice& choice : outputChoices)
        std::printf("%s", choice.menuLine);
    std::printf("%s%s", dashLine, pressPrompt);

    FSOUND_SetOutput(chooseOutput()->outputType);

    std::printf("%s%s Driver list\n%s", dashLine, outputName(FSOUND_GetOutput()), dashLine);
    for (int i = 0; i < FSOUND_GetNumDrivers(); ++i) {
        const char* name = FSOUND_GetDriverName(i);
        std::printf("%d - %s\n", i + 1, name ? name : "");
    }
    std::printf("%s%s", dashLine, pressPrompt);

    FSOUND_SetDriver(chooseDriver());
    if (FSOUND_Init(mixRate, 32, 0))
        return true;
    std::printf("Error!\n%s\n", errorString(FSOUND_GetError()));
    return false;
}
