/* The C boundary between platform::audio and its FFmpeg backend library. Both sides include this
   header; nothing else of FFmpeg crosses it. Every call that can fail fills a QuilletAudioStatus. */
#ifndef QUILLET_AUDIO_BACKEND_API_H
#define QUILLET_AUDIO_BACKEND_API_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QUILLET_AUDIO_BACKEND_FILE "libquillet_audio_backend.so"
#define QUILLET_AUDIO_BACKEND_SYMBOL "quillet_audio_backend_v1"
#define QUILLET_AUDIO_BACKEND_ABI 1

/* Sample rates a conversion accepts on either side. A file stating a rate outside them is damaged or
   hostile: 1 Hz upsampled to 16 kHz turns each packet into millions of frames. */
#define QUILLET_AUDIO_MIN_RATE 1000
#define QUILLET_AUDIO_MAX_RATE 768000

/* Kinds match platform::audio::AudioError::Kind. */
enum {
    QUILLET_AUDIO_OK = 0,
    QUILLET_AUDIO_OPEN_FAILED = 1,
    QUILLET_AUDIO_NO_AUDIO_STREAM = 2,
    QUILLET_AUDIO_UNSUPPORTED = 3,
    QUILLET_AUDIO_DECODE_FAILED = 4,
    QUILLET_AUDIO_TRUNCATED = 5,
    QUILLET_AUDIO_CONVERSION_FAILED = 6,
    QUILLET_AUDIO_ENCODE_FAILED = 7,
    QUILLET_AUDIO_IO_FAILED = 8,
    QUILLET_AUDIO_INVALID_ARGUMENT = 9
};

typedef struct QuilletAudioStatus {
    int kind;
    char message[768];
} QuilletAudioStatus;

typedef struct QuilletAudioStreamInfo {
    int32_t sampleRate;
    int32_t channelCount;
    /* Frames at the file's rate: exact when declaredLength is set, else an estimate (0 if unknown). */
    int64_t lengthFrames;
    int32_t declaredLength;
    char codecName[64];
} QuilletAudioStreamInfo;

typedef struct QuilletAudioBackendV1 {
    uint32_t abi;

    /* Decoder: a file opened for reading, delivering planar float frames. Containers that read other
       files or addresses named inside the input (playlists and the like), and image sequences, are
       refused as unsupported. */
    void* (*decoderOpen)(const char* path, QuilletAudioStatus* status);
    void (*decoderInfo)(void* decoder, QuilletAudioStreamInfo* info);
    /* Output rate and channel count (1 = average of every channel, or the file's own count). Only
       before the first read; refused as unsupported when the file's rate is outside the plausible range. */
    int (*decoderSetOutput)(void* decoder, int32_t sampleRate, int32_t channelCount, QuilletAudioStatus* status);
    /* Up to maxFrames output frames into the channel pointers; 0 at the end; -1 on failure. */
    int64_t (*decoderRead)(void* decoder, float* const* channels, int64_t maxFrames, QuilletAudioStatus* status);
    void (*decoderClose)(void* decoder);

    /* Sample-rate and channel converter over planar float. */
    void* (*resamplerCreate)(int32_t inRate, int32_t inChannels, int32_t outRate, int32_t outChannels,
                             QuilletAudioStatus* status);
    int64_t (*resamplerMaxOutput)(void* resampler, int64_t inFrames);
    /* input NULL drains what the converter holds back. Returns frames written or -1. */
    int64_t (*resamplerConvert)(void* resampler, const float* const* input, int64_t inFrames, float* const* output,
                                int64_t outCapacity, QuilletAudioStatus* status);
    void (*resamplerDestroy)(void* resampler);

    /* Mono AAC in an MPEG-4 audio container, written to the given (temporary) path. */
    void* (*aacOpen)(const char* path, int32_t sampleRate, int32_t bitRate, QuilletAudioStatus* status);
    int (*aacWrite)(void* writer, const float* samples, int64_t count, QuilletAudioStatus* status);
    int (*aacFinish)(void* writer, QuilletAudioStatus* status);
    void (*aacDestroy)(void* writer);
} QuilletAudioBackendV1;

const QuilletAudioBackendV1* quillet_audio_backend_v1(void);

#ifdef __cplusplus
}
#endif

#endif
