/* The sound library as fmscope sees it: the calls it makes and the stream
 * callback it supplies. Implemented by platform/soundlib on Linux audio.
 *
 * Threads: every call here is for one control thread (the program's main
 * thread). The stream callback is called on the library's own streamer
 * thread, never on the caller's thread and never on a device's real-time
 * thread; two calls of it never overlap.
 */
#ifndef FMSCOPE_AUDIO_FSOUND_H
#define FMSCOPE_AUDIO_FSOUND_H

#ifdef __cplusplus
extern "C" {
#endif

/* A user stream; opaque to the program. */
typedef struct FSOUND_STREAM FSOUND_STREAM;

/* One-byte truth value: nonzero is true. */
typedef signed char fsound_bool;

/* Fill `buffer` with `length` bytes of stream data (always a whole number of
 * 4-byte stereo frames). `userData` is the value given at creation. Return
 * true; the stream keeps running either way. */
typedef fsound_bool (*FSOUND_STREAMCALLBACK)(FSOUND_STREAM* stream, void* buffer, int length,
                                             void* userData);

/* Output types: what FSOUND_SetOutput takes and FSOUND_GetOutput reports.
 * Any other value is refused. */
enum {
    FSOUND_OUTPUT_NULL = 0,       /* no device: a thread paced by the clock */
    FSOUND_OUTPUT_ALSA = 1,
    FSOUND_OUTPUT_PULSEAUDIO = 2, /* PulseAudio, or PipeWire where it serves the desktop */
    FSOUND_OUTPUT_ALSA_TOO = 6,   /* the same ALSA output under a second number */
    FSOUND_OUTPUT_JACK = 7
};

/* Stream mode bits for FSOUND_Stream_Create. A stream must be 16-bit signed
 * interleaved stereo: those three bits are required. */
enum {
    FSOUND_MODE_16BIT = 0x10,
    FSOUND_MODE_STEREO = 0x40,
    FSOUND_MODE_SIGNED = 0x100,
    FSOUND_MODE_UNPLACED = 0x01000000 /* not placed in space: nothing to a single stereo stream */
};

/* Codes FSOUND_GetError reports; the program's errorString gives their texts.
 * The layer reports the first group; the others have texts but no cause on
 * this system. */
enum {
    FSOUND_NO_ERROR = 0,
    FSOUND_ERROR_ALREADY_INITIALISED = 1, /* a call that must come before FSOUND_Init */
    FSOUND_ERROR_NOT_INITIALISED = 2,     /* a call that needs FSOUND_Init first */
    FSOUND_ERROR_OPENING_DEVICE = 3,
    FSOUND_ERROR_DEVICE_BUSY = 4,
    FSOUND_ERROR_STARTING_PLAYBACK = 5,
    FSOUND_ERROR_FORMAT_REFUSED = 6,      /* the device refuses 16-bit stereo or the rate */
    FSOUND_ERROR_OUT_OF_MEMORY = 12,
    FSOUND_ERROR_BAD_ARGUMENT = 14,
    FSOUND_ERROR_NO_FREE_CHANNEL = 16,    /* a second stream played */

    FSOUND_ERROR_HARDWARE_ACCESS = 7,
    FSOUND_ERROR_HARDWARE_BUFFER = 8,
    FSOUND_ERROR_FILE_MISSING = 9,
    FSOUND_ERROR_FILE_FORMAT_UNKNOWN = 10,
    FSOUND_ERROR_FILE_UNREADABLE = 11,
    FSOUND_ERROR_FILE_VERSION = 13,
    FSOUND_ERROR_NO_EFFECTS = 15,
    FSOUND_ERROR_NO_RECORDING = 17,
    FSOUND_ERROR_CODEC_MISSING = 18
};

float FSOUND_GetVersion(void);
fsound_bool FSOUND_SetOutput(int outputType);
int FSOUND_GetOutput(void);
int FSOUND_GetNumDrivers(void);
const char* FSOUND_GetDriverName(int driver);
fsound_bool FSOUND_SetDriver(int driver);
fsound_bool FSOUND_Init(int mixRate, int maxChannels, unsigned int flags);
FSOUND_STREAM* FSOUND_Stream_Create(FSOUND_STREAMCALLBACK callback, int length, unsigned int mode,
                                    int sampleRate, void* userData);
/* Returns the channel playing the stream, or -1 on failure. */
int FSOUND_Stream_Play(int channel, FSOUND_STREAM* stream);
/* Code of the last failure, 0 when none. */
int FSOUND_GetError(void);

#ifdef __cplusplus
}
#endif

#endif
