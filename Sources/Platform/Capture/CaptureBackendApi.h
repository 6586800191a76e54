/* The C boundary between platform::capture and its PulseAudio backend library. Both sides include this
   header; nothing else of the sound server's client library crosses it. */
#ifndef QUILLET_CAPTURE_BACKEND_API_H
#define QUILLET_CAPTURE_BACKEND_API_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QUILLET_CAPTURE_BACKEND_FILE "libquillet_capture_backend.so"
#define QUILLET_CAPTURE_BACKEND_SYMBOL "quillet_capture_backend_v1"
#define QUILLET_CAPTURE_BACKEND_ABI 2

enum {
    QUILLET_CAPTURE_OK = 0,
    QUILLET_CAPTURE_NO_SERVER = 1, /* no sound server to talk to */
    QUILLET_CAPTURE_NOT_FOUND = 2, /* the named device or application stream is gone */
    QUILLET_CAPTURE_FAILED = 3
};

/* Server events handed to the connection's event callback, on the backend's own thread. */
enum {
    QUILLET_CAPTURE_EVENT_DEFAULTS_CHANGED = 1, /* the default source or sink may have changed */
    QUILLET_CAPTURE_EVENT_SOURCE_REMOVED = 2,   /* index: the source that went away */
    QUILLET_CAPTURE_EVENT_STREAM_FAILED = 3,    /* a record stream ended on the server's side */
    QUILLET_CAPTURE_EVENT_CONNECTION_LOST = 4   /* the server went away (it stopped, or restarted) */
};

typedef struct QuilletCaptureStatus {
    int code;
    int32_t serverError; /* the server's own error number, 0 when none */
    char message[512];
} QuilletCaptureStatus;

#define QUILLET_CAPTURE_NAME_SIZE 256

typedef struct QuilletCaptureDevice {
    uint32_t index;
    int32_t isMonitor; /* the monitor of a sink, not an input */
    int32_t builtIn;   /* part of the computer (internal form factor, or on its own bus), not plugged in */
    char name[QUILLET_CAPTURE_NAME_SIZE];
    char description[QUILLET_CAPTURE_NAME_SIZE];
    int32_t connected; /* its active port, if any, is not reported unplugged, and the device is in a valid state */
    int32_t suspended; /* its capture (or playback) is muted */
} QuilletCaptureDevice;

/* A client stream: an application playing (a sink input) or recording (a source output). */
typedef struct QuilletCaptureClientStream {
    uint32_t index;
    uint32_t device; /* the sink or source it plays to or records from */
    int32_t corked;
    char application[QUILLET_CAPTURE_NAME_SIZE]; /* application.id, else its binary, else its name */
} QuilletCaptureClientStream;

/* Called on the backend's thread for each block read: interleaved 32-bit floats, the frame rate and the
   monotonic time (CLOCK_MONOTONIC, seconds) of the first frame. Must not block. */
typedef void (*QuilletCaptureSamples)(void* user, const float* samples, size_t count, int32_t channels, double rate,
                                      double hostTime);
typedef void (*QuilletCaptureEvent)(void* user, int32_t kind, uint32_t index);

typedef struct QuilletCaptureBackendV1 {
    uint32_t abi;

    /* A connection to the sound server (PULSE_SERVER and the usual client configuration apply), with its
       own thread. onEvent may be NULL. */
    void* (*connect)(const char* clientName, QuilletCaptureEvent onEvent, void* user, QuilletCaptureStatus* status);
    void (*disconnect)(void* connection);

    /* The server's default source and sink names ("" when none). Returns 0, or -1 with status. */
    int (*defaults)(void* connection, char* source, char* sink, size_t size, QuilletCaptureStatus* status);
    /* Up to max entries; returns the number written, or -1 with status. */
    int (*sources)(void* connection, QuilletCaptureDevice* out, int32_t max, QuilletCaptureStatus* status);
    int (*sinks)(void* connection, QuilletCaptureDevice* out, int32_t max, QuilletCaptureStatus* status);
    int (*sinkInputs)(void* connection, QuilletCaptureClientStream* out, int32_t max, QuilletCaptureStatus* status);
    int (*sourceOutputs)(void* connection, QuilletCaptureClientStream* out, int32_t max, QuilletCaptureStatus* status);
    /* The monitor source of a sink, by the sink's name. Returns 0, or -1 with status. */
    int (*sinkMonitor)(void* connection, const char* sink, char* monitor, size_t size, double* rate, int32_t* channels,
                       QuilletCaptureStatus* status);

    /* Records 32-bit float frames from `source` (NULL: the default source) at the given rate and channel
       count. With sinkInput >= 0 only that application stream is recorded, from the monitor of its sink
       (source is then ignored). */
    void* (*recordOpen)(void* connection, const char* source, int64_t sinkInput, int32_t rate, int32_t channels,
                        QuilletCaptureSamples onSamples, void* user, QuilletCaptureStatus* status);
    /* The name of the source the stream records from. */
    int (*recordSource)(void* stream, char* name, size_t size);
    /* Stops delivery; after it returns no further onSamples call is made. */
    void (*recordClose)(void* stream);
} QuilletCaptureBackendV1;

#ifdef __cplusplus
}
#endif

#endif
