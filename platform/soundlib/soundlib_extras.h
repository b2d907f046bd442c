/* Extras of fmscope's sound layer beyond the program's calls: a status query
 * for tests and diagnostics, and a shutdown that returns the layer to its
 * state before FSOUND_Init. The program itself needs neither.
 */
#ifndef FMSCOPE_SOUNDLIB_EXTRAS_H
#define FMSCOPE_SOUNDLIB_EXTRAS_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SoundlibStatus {
    int outputType;         /* output type in force */
    int initialised;        /* nonzero after a successful FSOUND_Init */
    int playing;            /* nonzero once a stream plays */
    int sampleRate;         /* Hz of the stream */
    int deviceRate;         /* Hz the device runs at (the stream is converted when
                               it differs); 0 while no device is in use */
    int blockFrames;        /* frames asked of the stream callback per call */
    int ringLeadFrames;     /* most frames the streamer keeps queued, at the device's rate */
    int converterDelayFrames; /* frames the rate converter holds back, at the device's rate */
    int backendFrames;      /* buffer the backend keeps, frames at the device's rate */
    double bufferingMs;     /* ring latency, converter delay and backend buffer, in ms */
    double marginMs;        /* what the device still holds when the layer must
                               answer it: a pushing server's buffer past the block
                               it asks for, a pulling graph's cycle, in ms */
    double slackMs;         /* the longest stop of the whole machine the device is
                               sure to ride through without a gap: the margin less
                               what the path needs to answer once the machine runs
                               again, in ms */
    unsigned long long events; /* timing events recorded (soundlib_GetEvents), the
                                  ones no longer kept included */
    unsigned long long callbacks;        /* calls of the stream callback */
    unsigned long long framesRendered;   /* frames the stream callback produced */
    unsigned long long framesDelivered;  /* stream frames handed to the device (or let
                                            pass by the clock while none plays) */
    unsigned long long underruns;        /* times the layer was late for the device: a
                                            pull found the ring short, or a pushing server
                                            was left unattended longer than its buffer lasts */
    unsigned long long underrunFrames;   /* frames of silence or lateness they cost */
    unsigned long long deviceUnderflows; /* underflows the backend itself reported, and
                                            pulling devices back from a hold-up longer than
                                            their buffer that found the ring short */
    unsigned long long devicesOpened;    /* devices the stream has played into; more
                                            than one after a reconnection */
    int clockFallback;      /* playing, but on the clock: no device is in use */
    const char* backend;    /* the library that serves the output since init:
                               "pulseaudio", "pipewire", "alsa", "jack" or "null";
                               "" before (a static string) */
} SoundlibStatus;

/* Fill *status; returns 0 when status is null, 1 otherwise. Any thread; the
 * counters are read one by one, so they may be a few frames apart. */
int soundlib_GetStatus(SoundlibStatus* status);

/* One of the stream's timing events: each underrun, late answer and backend
 * underflow counted in SoundlibStatus. */
enum {
    SOUNDLIB_EVENT_UNDERRUN = 1,        /* the layer had less ready than the device took */
    SOUNDLIB_EVENT_LATE_ANSWER = 2,     /* the layer answered a pushing server late */
    SOUNDLIB_EVENT_DEVICE_UNDERFLOW = 3 /* the backend's own buffer ran dry */
};
typedef struct SoundlibEvent {
    int kind;                   /* SOUNDLIB_EVENT_* */
    double seconds;             /* when, on the monotonic clock (CLOCK_MONOTONIC) */
    unsigned long long frames;  /* silence or lateness it cost at the device's rate; 0 where unknown */
} SoundlibEvent;

/* Copy the playing (or last) stream's newest events into events[], at most
 * `most` (the layer keeps the newest 64), oldest first; returns how many.
 * Any thread. */
int soundlib_GetEvents(SoundlibEvent* events, int most);

/* Stop the stream, its threads and the status reporter, close the device,
 * forget the streams, the output choice and the driver lists, and clear the
 * error code: the state of a freshly loaded library, no thread of it left
 * running (but one that would not stop within its bound, whose stream is
 * then left allocated). The libraries stay quietened. Control thread only,
 * never from the stream callback. Names returned by FSOUND_GetDriverName
 * become invalid. */
void soundlib_Shutdown(void);

#ifdef __cplusplus
}
#endif

#endif
