// The only code that sees FFmpeg: decoding, sample-rate conversion and AAC encoding behind the plain C
// table of AudioBackendApi.h.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <sys/stat.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "Platform/Audio/AudioBackendApi.h"

namespace {

// FFmpeg's own diagnostics go nowhere by default (standard error belongs to the host); the last
// error-level line of the calling thread is kept to make our messages more telling. It names its
// source by the component's name alone: FFmpeg's usual prefix ("[wav @ 0x6170…]") would hand heap
// addresses to whoever reads our messages.
thread_local char lastLogLine[256];

// Installed as FFmpeg's process-wide log callback. It keeps only error-level lines and formats
// each with its context. Trailing newlines and spaces are trimmed, and it stores the line in this
// thread's lastLogLine, so each later error line replaces the one before. For example, an error
// line "Invalid data\n" from a context whose item_name gives "wav" is stored as "wav: Invalid
// data".
void logCallback(void* context, int level, const char* format, va_list args) {
    // FFmpeg levels grow less severe as the number rises, so this lets through AV_LOG_ERROR and
    // the more severe fatal and panic levels.
    if (level > AV_LOG_ERROR) return;
    int prefix = 0;
    char line[224];
    // The 224-byte buffer keeps the formatted text below the 256 bytes of lastLogLine, which
    // leaves room for the "source: " prefix; snprintf truncates anything longer.
    av_log_format_line2(context, level, format, args, line, sizeof line, &prefix);
    // A line made only of newlines and spaces is trimmed to nothing below and then dropped, so it
    // does not wipe the last useful line.
    size_t n = std::strlen(line);
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == ' ')) line[--n] = '\0';
    if (n == 0) return;
    // Log lines quote the file's own text (playlist entries, tags): no control characters leave here.
    for (size_t i = 0; i < n; ++i)
        if (static_cast<unsigned char>(line[i]) < 0x20 || line[i] == 0x7f) line[i] = '?';
    // An FFmpeg logging context starts with a pointer to its AVClass, so the first pointer-sized
    // field is read as one; a null context simply gets no source name.
    const AVClass* avClass = context ? *static_cast<const AVClass* const*>(context) : nullptr;
    const char* source = avClass && avClass->item_name ? avClass->item_name(context) : nullptr;
    // Only the component's item_name is used, never the pointer-bearing prefix that
    // av_log_format_line2 could have produced.
    if (source && *source) std::snprintf(lastLogLine, sizeof lastLogLine, "%s: %s", source, line);
    else std::snprintf(lastLogLine, sizeof lastLogLine, "%s", line);
}

// Every entry point that creates a handle calls this first. Level and callback are global to
// FFmpeg, and std::call_once sets them exactly once, whichever thread arrives first.
void initialiseOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        av_log_set_level(AV_LOG_ERROR);
        av_log_set_callback(logCallback);
    });
}

// The zeroed buffer means the returned string is always NUL-terminated, even if av_strerror writes
// nothing.
std::string errorText(int code) {
    char buffer[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(code, buffer, sizeof buffer);
    return buffer;
}

// Always returns false, so bool methods can `return fail(...)` and the int entry points hand back
// 0. The thread's last FFmpeg error line is appended in parentheses, so a message reads like
// "Reading x.wav failed: <error text> (<source>: <log line>)". The result is cut to fit
// status->message, and a null status is allowed.
bool fail(QuilletAudioStatus* status, int kind, std::string message) {
    if (lastLogLine[0] != '\0') {
        message += " (";
        message += lastLogLine;
        message += ")";
    }
    if (status) {
        status->kind = kind;
        std::snprintf(status->message, sizeof status->message, "%s", message.c_str());
    }
    return false;
}

// Each entry point calls this first, so fail only quotes FFmpeg lines logged during the current
// call on this thread, never one left from an earlier call.
void clearStatus(QuilletAudioStatus* status) {
    lastLogLine[0] = '\0';
    if (status) {
        status->kind = QUILLET_AUDIO_OK;
        status->message[0] = '\0';
    }
}

// Both bounds are inclusive and come from the API header; the same check guards decoder output,
// file rates that need conversion, and resampler formats.
bool plausibleRate(int rate) { return rate >= QUILLET_AUDIO_MIN_RATE && rate <= QUILLET_AUDIO_MAX_RATE; }

// Containers that read other files or addresses named inside the input: playlists (concat, hls,
// dash), composition lists (imf), session descriptions and streams (sdp, rtp, rtsp, sap), subtitle
// indexes that open their sibling (vobsub), filter graphs (lavfi), scripts (avisynth, vapoursynth;
// sbg, whose few lines of text stand for days of synthesised sound); and image sequences and single
// images (image2 expands a name pattern; the image pipes). An audio file needs none of them.
bool refusedContainer(const AVInputFormat* format) {
    // Names are compared whole, so "image2" and "image2pipe" each need their own entry.
    static const char* const refused[] = {"concat", "hls", "dash", "imf", "sdp", "rtp", "rtsp", "sap", "vobsub",
                                          "lavfi", "avisynth", "vapoursynth", "sbg", "image2", "image2pipe"};
    // A demuxer that opens its input by name itself bypasses the checked stream we hand over.
    if (format->flags & AVFMT_NOFILE) return true;
    const std::string name = format->name;
    // Catches the image pipe demuxers, whose names end this way (for example "png_pipe"), without
    // listing each.
    if (name.ends_with("_pipe")) return true;
    return std::any_of(std::begin(refused), std::end(refused), [&](const char* entry) { return name == entry; });
}

// Every audio decoder's name, comma-separated: probing the streams of a file decodes a frame of each,
// and a picture stream (cover art included) of a few hundred kilobytes can decode to a gigabyte.
const char* audioDecoderList() {
    // Built once, on the first call, through a thread-safe static initialiser. Every registered
    // codec is visited, and encoders and non-audio codecs are skipped. The result becomes the
    // codec_whitelist of avformat_open_input, so stream probing can open no picture or video
    // decoder.
    static const std::string list = [] {
        std::string names;
        void* state = nullptr;
        while (const AVCodec* codec = av_codec_iterate(&state)) {
            if (codec->type != AVMEDIA_TYPE_AUDIO || !av_codec_is_decoder(codec)) continue;
            if (!names.empty()) names += ',';
            names += codec->name;
        }
        return names;
    }();
    return list.c_str();
}

// Mixing matrix: a single output channel is the plain average of every input channel; otherwise
// channels map one to one (extra outputs stay silent).
bool setMixMatrix(SwrContext* swr, int inChannels, int outChannels) {
    // Row-major, with one row per output channel and a stride of inChannels, as swr_set_matrix
    // expects. Two inputs to one output give [0.5, 0.5]. One input to two outputs gives rows [1]
    // and [0], so the second output is silent. Six inputs to two outputs pass inputs 0 and 1 and
    // drop the rest.
    std::vector<double> matrix(static_cast<size_t>(inChannels) * outChannels, 0.0);
    for (int o = 0; o < outChannels; ++o) {
        for (int i = 0; i < inChannels; ++i) {
            if (outChannels == 1) matrix[static_cast<size_t>(o) * inChannels + i] = 1.0 / inChannels;
            else if (o == i) matrix[static_cast<size_t>(o) * inChannels + i] = 1.0;
        }
    }
    // swr_set_matrix has to come before swr_init, which is the order makeSwr follows.
    return swr_set_matrix(swr, matrix.data(), inChannels) >= 0;
}

// Output is always planar float at outRate. Layouts are the default ones for the channel counts,
// since only counts are known. On any failure the status is set, the partly built context is freed
// and null is returned.
SwrContext* makeSwr(int inRate, int inChannels, AVSampleFormat inFormat, int outRate, int outChannels,
                    QuilletAudioStatus* status) {
    AVChannelLayout inLayout, outLayout;
    av_channel_layout_default(&inLayout, inChannels);
    av_channel_layout_default(&outLayout, outChannels);
    SwrContext* swr = nullptr;
    int ret = swr_alloc_set_opts2(&swr, &outLayout, AV_SAMPLE_FMT_FLTP, outRate, &inLayout, inFormat, inRate, 0,
                                  nullptr);
    // The layout structs are no longer needed once they have been handed to swr_alloc_set_opts2.
    av_channel_layout_uninit(&inLayout);
    av_channel_layout_uninit(&outLayout);
    if (ret < 0 || !swr) {
        fail(status, QUILLET_AUDIO_CONVERSION_FAILED, "Could not create the sample converter: " + errorText(ret));
        swr_free(&swr);
        return nullptr;
    }
    // The custom matrix applies only when channel counts differ; with equal counts swresample's
    // own mapping between the two identical default layouts is used.
    if (inChannels != outChannels && !setMixMatrix(swr, inChannels, outChannels)) {
        fail(status, QUILLET_AUDIO_CONVERSION_FAILED, "Could not set the channel mix");
        swr_free(&swr);
        return nullptr;
    }
    if ((ret = swr_init(swr)) < 0) {
        fail(status, QUILLET_AUDIO_CONVERSION_FAILED,
             "Could not initialise the sample converter (" + std::to_string(inRate) + " Hz x " +
                 std::to_string(inChannels) + " ch to " + std::to_string(outRate) + " Hz x " +
                 std::to_string(outChannels) + " ch): " + errorText(ret));
        swr_free(&swr);
        return nullptr;
    }
    return swr;
}

// The WAV reader quietly shortens a data chunk that runs past the end of the file; we would rather
// know. Returns the byte count the header declares and the bytes actually present, or false when the
// header cannot be walked (or declares an open-ended stream).
bool wavDataSizes(const std::string& path, uint64_t& declared, uint64_t& present) {
    // Opened separately from FFmpeg's reader, only after the demuxer has accepted the file as WAV,
    // and closed on every path.
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return false;
    bool found = false;
    unsigned char header[12];
    // Seeking to the end and calling ftell gives the file size; if ftell fails it returns -1, the
    // size test below fails, and the function returns false.
    if (std::fseek(file, 0, SEEK_END) == 0) {
        const long size = std::ftell(file);
        std::rewind(file);
        // The first 12 bytes must be "RIFF", a 32-bit size, then "WAVE"; any other layout returns
        // false and skips the truncation check.
        if (size > 12 && std::fread(header, 1, 12, file) == 12 && std::memcmp(header, "RIFF", 4) == 0 &&
            std::memcmp(header + 8, "WAVE", 4) == 0) {
            uint64_t position = 12;
            // Walks at most 1024 chunks and stops once fewer than the 8 bytes of a chunk header
            // remain, so a looping or absurd header cannot spin for ever.
            for (int chunk = 0; chunk < 1024 && position + 8 <= static_cast<uint64_t>(size); ++chunk) {
                unsigned char head[8];
                if (std::fseek(file, static_cast<long>(position), SEEK_SET) != 0 || std::fread(head, 1, 8, file) != 8) break;
                // Little-endian 32-bit length. The top byte is widened before its shift so that a
                // length of 2^31 or more does not overflow int.
                const uint64_t length = head[4] | (head[5] << 8) | (head[6] << 16) | (uint64_t{head[7]} << 24);
                if (std::memcmp(head, "data", 4) == 0) {
                    // A length of 0 or 0xffffffff marks a stream whose writer never set the size,
                    // so a "data" chunk with such a length leaves found false.
                    if (length != 0 && length != 0xffffffffu) {
                        declared = length;
                        // Counts every byte after the data chunk's header, trailing chunks
                        // included, so only a data chunk that truly runs past the end shows up as
                        // present < declared.
                        present = static_cast<uint64_t>(size) - (position + 8);
                        found = true;
                    }
                    break;
                }
                // RIFF pads odd chunks to an even size. A 17-byte chunk at position 12 puts the
                // next header at 12 + 8 + 17 + 1 = 38.
                position += 8 + length + (length & 1);
            }
        }
    }
    std::fclose(file);
    return found;
}

// ---------------------------------------------------------------------------------------------------
// Decoder

struct Decoder {
    std::string path;
    AVIOContext* io = nullptr;
    AVFormatContext* format = nullptr;
    AVCodecContext* codec = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    int streamIndex = -1;

    // The file's rate and channel count, fixed at open; every decoded frame must keep the same
    // channel count.
    int fileRate = 0;
    int fileChannels = 0;
    // Length in frames at fileRate, either from the stream or, failing that, from the container's
    // duration.
    int64_t lengthFrames = 0;
    // True only when the stream states a duration and FFmpeg did not estimate it from the bit
    // rate; only then does finish check the decoded count against lengthFrames.
    bool declared = false;
    // When set, decoded frames are cut off at lengthFrames.
    bool trimToDeclared = false;
    // The number of frames the decoded count may fall short of lengthFrames before finish reports
    // truncation. It is 0 for PCM.
    int64_t tolerance = 0;
    // Bytes of one whole frame of a PCM stream (0 for other codecs).
    int pcmFrameBytes = 0;
    // Set when the last packet sent was not a whole number of PCM frames, so the decoder's
    // expected rejection of that remnant can be ignored once.
    bool sentRemnant = false;
    char codecName[64] = {0};

    // The output format. It defaults to the file's and can be changed through decoderSetOutput
    // until the first read.
    int outRate = 0;
    int outChannels = 0;
    // Set by the first decoderRead; after that the output format is fixed.
    bool reading = false;

    // Built lazily for the held frame's format. swrFormat, swrRate and swrChannels record what it
    // was built for, so a change of format mid-stream rebuilds it.
    SwrContext* swr = nullptr;
    int swrFormat = -1, swrRate = 0, swrChannels = 0;

    // One buffer per output channel. The converted samples not yet handed out are the range
    // [pendingStart, pendingStart + pendingCount).
    std::vector<std::vector<float>> pending;
    int64_t pendingStart = 0, pendingCount = 0;

    // The decoded frame being converted, fed to the converter in slices so that one step never makes
    // more than kSliceFrames output frames, whatever the packet size and the rate ratio.
    static constexpr int64_t kSliceFrames = 16384;
    // frameHeld marks a decoded frame still being converted; frameDone counts its input samples
    // already fed to the converter.
    bool frameHeld = false;
    int frameDone = 0;

    // demuxEnded is set once the flush packet has gone to the decoder; finished is set once the
    // converter is drained and the length checked; failed makes every later read fail.
    bool demuxEnded = false;
    bool finished = false;
    bool failed = false;
    // Input frames at fileRate, counted after trimming, and compared with lengthFrames in finish.
    int64_t decodedFrames = 0;

    // Each FFmpeg free call takes the pointer's address and accepts null, so a decoder can be
    // deleted at any stage of decoderOpen. The format context is closed before io, and io needs
    // its own close because a caller-supplied pb is left open by avformat_close_input.
    ~Decoder() {
        swr_free(&swr);
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&codec);
        avformat_close_input(&format);
        avio_closep(&io);
    }

    // Makes room for `frames` more samples after the pending range in every channel, without
    // shrinking. Output pointers must be taken after this call, because the resize may move the
    // data. The first call sizes `pending` to outChannels. It always returns true.
    bool ensurePending(int64_t frames) {
        if (pending.size() != static_cast<size_t>(outChannels)) pending.assign(outChannels, {});
        for (auto& channel : pending) {
            if (static_cast<int64_t>(channel.size()) < pendingStart + pendingCount + frames)
                channel.resize(pendingStart + pendingCount + frames);
        }
        return true;
    }

    // Flushes the converter with null input until it gives nothing more, appending its buffered
    // tail to pending. Each round allows at least 4096 output frames, and the 1024-round guard
    // bounds the loop. With no converter there is nothing to drain.
    bool drainSwr(QuilletAudioStatus* status) {
        if (!swr) return true;
        for (int guard = 0; guard < 1024; ++guard) {
            const int64_t bound = std::max<int64_t>(swr_get_out_samples(swr, 0), 4096);
            ensurePending(bound);
            std::vector<uint8_t*> out(outChannels);
            for (int c = 0; c < outChannels; ++c)
                out[c] = reinterpret_cast<uint8_t*>(pending[c].data() + pendingStart + pendingCount);
            const int n = swr_convert(swr, out.data(), static_cast<int>(bound), nullptr, 0);
            if (n < 0) return fail(status, QUILLET_AUDIO_CONVERSION_FAILED, "Sample conversion failed: " + errorText(n));
            if (n == 0) return true;
            pendingCount += n;
        }
        return true;
    }

    // Makes the converter fit the held frame's format.
    bool prepareConverter(QuilletAudioStatus* status) {
        const int channels = frame->ch_layout.nb_channels;
        if (channels != fileChannels || frame->sample_rate <= 0)
            return fail(status, QUILLET_AUDIO_UNSUPPORTED, "The audio format of " + path + " changes mid-stream");
        if (frame->sample_rate != outRate && !plausibleRate(frame->sample_rate))
            return fail(status, QUILLET_AUDIO_UNSUPPORTED,
                        "Unsupported sample rate " + std::to_string(frame->sample_rate) + " Hz in " + path);
        // Any change of sample format, rate or channel count rebuilds the converter. The old one
        // is drained first, so the audio it still buffers reaches pending before it is freed.
        if (!swr || frame->format != swrFormat || frame->sample_rate != swrRate || channels != swrChannels) {
            if (!drainSwr(status)) return false;
            swr_free(&swr);
            swr = makeSwr(frame->sample_rate, channels, static_cast<AVSampleFormat>(frame->format), outRate,
                          outChannels, status);
            if (!swr) return false;
            swrFormat = frame->format;
            swrRate = frame->sample_rate;
            swrChannels = channels;
        }
        return true;
    }

    // Converts the next slice of the held frame.
    bool convertSlice(QuilletAudioStatus* status) {
        const auto sampleFormat = static_cast<AVSampleFormat>(frame->format);
        // The slice is kSliceFrames scaled by the input/output rate ratio, so each step yields
        // about kSliceFrames output frames. From 48000 Hz to 16000 Hz that is 16384 × 3 = 49152
        // input frames, then clamped to between 1 and what is left of the frame.
        const int64_t slice = std::clamp<int64_t>(av_rescale(kSliceFrames, swrRate, outRate), 1,
                                                  frame->nb_samples - frameDone);
        // swr_get_out_samples bounds the output of this slice plus whatever the converter already
        // buffers; pending is grown to that bound below.
        const int bound = swr_get_out_samples(swr, static_cast<int>(slice));
        if (bound < 0) return fail(status, QUILLET_AUDIO_CONVERSION_FAILED, "Sample conversion failed");
        const bool planar = av_sample_fmt_is_planar(sampleFormat);
        // Bytes that one input frame takes in each plane: one sample for planar formats, one
        // sample per channel for interleaved ones. For interleaved 16-bit stereo this is 4 bytes,
        // so after 1000 frames the slice starts at byte 4000.
        const int64_t step = int64_t{av_get_bytes_per_sample(sampleFormat)} * (planar ? 1 : swrChannels);
        std::vector<const uint8_t*> in(planar ? swrChannels : 1);
        for (size_t p = 0; p < in.size(); ++p) in[p] = frame->extended_data[p] + frameDone * step;
        ensurePending(bound);
        std::vector<uint8_t*> out(outChannels);
        for (int c = 0; c < outChannels; ++c)
            out[c] = reinterpret_cast<uint8_t*>(pending[c].data() + pendingStart + pendingCount);
        const int n = swr_convert(swr, out.data(), bound, in.data(), static_cast<int>(slice));
        if (n < 0) return fail(status, QUILLET_AUDIO_CONVERSION_FAILED, "Sample conversion failed: " + errorText(n));
        pendingCount += n;
        frameDone += static_cast<int>(slice);
        // The frame is released only once all its samples have been fed in, and produce then
        // receives the next one.
        if (frameDone >= frame->nb_samples) {
            av_frame_unref(frame);
            frameHeld = false;
        }
        return true;
    }

    // Drains the converter and marks the stream finished before the length check, so reads stop
    // either way. With a declared length of 100000 frames and a tolerance of 8292, decoding 90000
    // gives 98292 < 100000, which is reported as truncated.
    bool finish(QuilletAudioStatus* status) {
        if (!drainSwr(status)) return false;
        finished = true;
        if (declared && decodedFrames + tolerance < lengthFrames) {
            return fail(status, QUILLET_AUDIO_TRUNCATED,
                        "The audio file " + path + " is truncated: it declares " + std::to_string(lengthFrames) +
                            " frames but only " + std::to_string(decodedFrames) + " could be decoded");
        }
        return true;
    }

    // Decodes until some output is pending or the stream has ended.
    bool produce(QuilletAudioStatus* status) {
        for (;;) {
            if (frameHeld) {
                if (!convertSlice(status)) return false;
                // A slice can yield no output while the converter fills its buffer, so the loop
                // goes on instead of returning.
                if (pendingCount > 0) return true;
                continue;
            }
            int ret = avcodec_receive_frame(codec, frame);
            if (ret == 0) {
                // Cuts each frame to the frames still owed to lengthFrames. A frame lying wholly
                // past the end becomes empty and is dropped just below.
                if (trimToDeclared) {
                    const int64_t room = std::max<int64_t>(lengthFrames - decodedFrames, 0);
                    if (frame->nb_samples > room) frame->nb_samples = static_cast<int>(room);
                }
                if (frame->nb_samples <= 0) {
                    av_frame_unref(frame);
                    continue;
                }
                decodedFrames += frame->nb_samples;
                // On failure the frame is released; decoderRead then marks the decoder failed.
                if (!prepareConverter(status)) {
                    av_frame_unref(frame);
                    return false;
                }
                frameHeld = true;
                frameDone = 0;
                continue;
            }
            if (ret == AVERROR_EOF) return finish(status);
            // A PCM data size that is no whole number of frames ends in a remnant smaller than a
            // frame, which the decoder rejects after delivering every whole frame before it.
            if (ret == AVERROR_INVALIDDATA && sentRemnant) {
                sentRemnant = false;
                lastLogLine[0] = '\0';
                continue;
            }
            // EAGAIN means the decoder needs another packet; any other error ends decoding.
            if (ret != AVERROR(EAGAIN))
                return fail(status, QUILLET_AUDIO_DECODE_FAILED, "Audio decoding failed in " + path + ": " + errorText(ret));
            // The decoder wants input but none is left after the flush, so the stream is over.
            if (demuxEnded) return finish(status);

            ret = av_read_frame(format, packet);
            // At the end of the file an empty packet is sent to flush the decoder, whose last
            // frames then arrive before AVERROR_EOF.
            if (ret == AVERROR_EOF) {
                demuxEnded = true;
                avcodec_send_packet(codec, nullptr);
                continue;
            }
            if (ret < 0)
                return fail(status, QUILLET_AUDIO_DECODE_FAILED, "Reading " + path + " failed: " + errorText(ret));
            // Packets of other streams are discarded at open and dropped here if any still arrive.
            if (packet->stream_index != streamIndex) {
                av_packet_unref(packet);
                continue;
            }
            // The flag records whether this packet leaves a partial PCM frame. For 16-bit stereo
            // (4 bytes per frame), a 4098-byte packet sets it.
            sentRemnant = pcmFrameBytes > 0 && packet->size % pcmFrameBytes != 0;
            ret = avcodec_send_packet(codec, packet);
            av_packet_unref(packet);
            if (ret < 0 && ret != AVERROR(EAGAIN))
                return fail(status, QUILLET_AUDIO_DECODE_FAILED, "Audio decoding failed in " + path + ": " + errorText(ret));
        }
    }
};

// Opens in this order: regular-file check, local-only I/O, container probe and refusal, demuxer
// limited to audio decoders, stream info, best audio stream, decoder, then the length promises.
// Every failure deletes the partly built decoder and returns null with status set.
void* decoderOpen(const char* path, QuilletAudioStatus* status) {
    initialiseOnce();
    clearStatus(status);
    if (!path) {
        fail(status, QUILLET_AUDIO_INVALID_ARGUMENT, "No path given");
        return nullptr;
    }
    auto* decoder = new (std::nothrow) Decoder();
    if (!decoder) {
        fail(status, QUILLET_AUDIO_OPEN_FAILED, "Out of memory");
        return nullptr;
    }
    decoder->path = path;
    // Anything but a regular file is no audio file, and opening a FIFO waits for a writer for ever.
    struct stat info {};
    // A stat failure falls through, so the open below reports the actual error.
    if (::stat(path, &info) == 0 && !S_ISREG(info.st_mode)) {
        fail(status, QUILLET_AUDIO_OPEN_FAILED, "Could not open audio file " + decoder->path + ": Not a regular file");
        delete decoder;
        return nullptr;
    }
    // Only local files, and the container is probed and judged before any demuxer sees the file:
    // some open further files named inside it as they read their header. The explicit scheme keeps
    // a name such as "10:30.wav" or "http:x.wav" a file name.
    const std::string url = std::string("file:") + path;
    AVDictionary* options = nullptr;
    // Restricts this I/O context to the file protocol.
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    int ret = avio_open2(&decoder->io, url.c_str(), AVIO_FLAG_READ, nullptr, &options);
    av_dict_free(&options);
    const AVInputFormat* container = nullptr;
    // Probing reads through the checked context and only names the container, so refusedContainer
    // can judge it before any demuxer opens.
    if (ret >= 0) ret = av_probe_input_buffer2(decoder->io, &container, url.c_str(), nullptr, 0, 0);
    if (ret < 0) {
        fail(status, QUILLET_AUDIO_OPEN_FAILED, "Could not open audio file " + decoder->path + ": " + errorText(ret));
        delete decoder;
        return nullptr;
    }
    if (refusedContainer(container)) {
        fail(status, QUILLET_AUDIO_UNSUPPORTED,
             "Unsupported container format " + std::string(container->name) + " in " + decoder->path +
                 ": playlists, lists of other files, scripts and images are not accepted as audio");
        delete decoder;
        return nullptr;
    }
    decoder->format = avformat_alloc_context();
    if (!decoder->format) {
        fail(status, QUILLET_AUDIO_OPEN_FAILED, "Out of memory opening " + decoder->path);
        delete decoder;
        return nullptr;
    }
    // Setting pb before avformat_open_input makes the demuxer read through our checked context,
    // and it leaves io for the destructor to close.
    decoder->format->pb = decoder->io;
    // av_dict_free left options null, so a fresh dictionary is built for the demuxer.
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    // External track references of MPEG-4 files are off by default; keep them so.
    av_dict_set(&options, "enable_drefs", "0", 0);
    av_dict_set(&options, "codec_whitelist", audioDecoderList(), 0);
    // On failure avformat_open_input frees the context and nulls decoder->format, so deleting the
    // decoder does not free it twice.
    ret = avformat_open_input(&decoder->format, url.c_str(), container, &options);
    av_dict_free(&options);
    if (ret < 0) {
        fail(status, QUILLET_AUDIO_OPEN_FAILED, "Could not open audio file " + decoder->path + ": " + errorText(ret));
        delete decoder;
        return nullptr;
    }
    if ((ret = avformat_find_stream_info(decoder->format, nullptr)) < 0) {
        fail(status, QUILLET_AUDIO_OPEN_FAILED, "Could not read audio file " + decoder->path + ": " + errorText(ret));
        delete decoder;
        return nullptr;
    }
    // What probing said about the streams left unexamined is no explanation of a later failure.
    lastLogLine[0] = '\0';
    const AVCodec* codec = nullptr;
    // Passing &codec makes FFmpeg also choose a decoder; AVERROR_DECODER_NOT_FOUND means an audio
    // stream exists but no decoder for it.
    ret = av_find_best_stream(decoder->format, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (ret < 0) {
        if (ret == AVERROR_DECODER_NOT_FOUND)
            fail(status, QUILLET_AUDIO_UNSUPPORTED, "No decoder for the audio of " + decoder->path);
        else
            fail(status, QUILLET_AUDIO_NO_AUDIO_STREAM, "No audio stream in " + decoder->path);
        delete decoder;
        return nullptr;
    }
    decoder->streamIndex = ret;
    AVStream* stream = decoder->format->streams[ret];
    // Other streams are discarded, so the demuxer stops delivering their packets.
    for (unsigned i = 0; i < decoder->format->nb_streams; ++i)
        if (static_cast<int>(i) != ret) decoder->format->streams[i]->discard = AVDISCARD_ALL;

    decoder->codec = avcodec_alloc_context3(codec);
    decoder->packet = av_packet_alloc();
    decoder->frame = av_frame_alloc();
    if (!decoder->codec || !decoder->packet || !decoder->frame ||
        avcodec_parameters_to_context(decoder->codec, stream->codecpar) < 0) {
        fail(status, QUILLET_AUDIO_OPEN_FAILED, "Out of memory opening " + decoder->path);
        delete decoder;
        return nullptr;
    }
    // Gives the decoder the stream's time base, so the decoder can interpret packet timestamps.
    decoder->codec->pkt_timebase = stream->time_base;
    if ((ret = avcodec_open2(decoder->codec, codec, nullptr)) < 0) {
        fail(status, QUILLET_AUDIO_UNSUPPORTED,
             "Could not open the " + std::string(codec->name) + " decoder for " + decoder->path + ": " + errorText(ret));
        delete decoder;
        return nullptr;
    }
    decoder->fileRate = decoder->codec->sample_rate;
    decoder->fileChannels = decoder->codec->ch_layout.nb_channels;
    // The 64-channel cap matches the resampler's limit.
    if (decoder->fileRate <= 0 || decoder->fileChannels <= 0 || decoder->fileChannels > 64) {
        fail(status, QUILLET_AUDIO_UNSUPPORTED, "Unusable audio format in " + decoder->path);
        delete decoder;
        return nullptr;
    }
    std::snprintf(decoder->codecName, sizeof decoder->codecName, "%s", codec->name);

    // A length the container states (rather than one guessed from the bit rate) is a promise we hold
    // the file to, so that a truncated file fails instead of yielding part of the audio.
    const AVRational frameBase{1, decoder->fileRate};
    // The stream's duration is rescaled from its time base to frames. At a time base of 1/90000, a
    // duration of 90000 at 44100 Hz gives 44100 frames. The container's duration (in microseconds)
    // gives a length but never sets declared.
    if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0) {
        decoder->lengthFrames = av_rescale_q(stream->duration, stream->time_base, frameBase);
        decoder->declared = decoder->format->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE;
    } else if (decoder->format->duration != AV_NOPTS_VALUE && decoder->format->duration > 0) {
        decoder->lengthFrames = av_rescale_q(decoder->format->duration, AVRational{1, AV_TIME_BASE}, frameBase);
    }
    // The MPEG-4 sample table states the exact length; the decoder would otherwise keep the
    // encoder's padding of the last frame.
    decoder->trimToDeclared = decoder->declared && std::strstr(decoder->format->iformat->name, "mp4") != nullptr;
    uint64_t declaredBytes = 0, presentBytes = 0;
    // Runs only for WAV, and only when the header walk finds a sized data chunk; open then fails
    // before any audio is read.
    if (std::strcmp(decoder->format->iformat->name, "wav") == 0 &&
        wavDataSizes(decoder->path, declaredBytes, presentBytes) && presentBytes < declaredBytes) {
        fail(status, QUILLET_AUDIO_TRUNCATED,
             "The audio file " + decoder->path + " is truncated: its header declares " + std::to_string(declaredBytes) +
                 " bytes of audio but only " + std::to_string(presentBytes) + " are present");
        delete decoder;
        return nullptr;
    }
    // Codecs with an exact bit count per sample are PCM; their length must match exactly, and a
    // frame's size is block_align or channels × bits / 8, which is 4 bytes for 16-bit stereo.
    if (const int bits = av_get_exact_bits_per_sample(stream->codecpar->codec_id); bits > 0) {
        decoder->tolerance = 0;
        decoder->pcmFrameBytes = stream->codecpar->block_align > 0 ? stream->codecpar->block_align
                                                                    : decoder->fileChannels * bits / 8;
    } else {
        // Compressed streams may fall short by two codec frames (at least 4096 samples each) plus
        // 0.1% of the length: an unknown frame size on 100000 frames gives 2 × 4096 + 100 = 8292.
        const int64_t frameSize = std::max(stream->codecpar->frame_size, 4096);
        decoder->tolerance = 2 * frameSize + decoder->lengthFrames / 1000;
    }
    decoder->outRate = decoder->fileRate;
    decoder->outChannels = decoder->fileChannels;
    return decoder;
}

// Reports the file's format as opened, not the output format chosen later.
void decoderInfo(void* handle, QuilletAudioStreamInfo* info) {
    auto* decoder = static_cast<Decoder*>(handle);
    info->sampleRate = decoder->fileRate;
    info->channelCount = decoder->fileChannels;
    info->lengthFrames = decoder->lengthFrames;
    info->declaredLength = decoder->declared ? 1 : 0;
    std::memcpy(info->codecName, decoder->codecName, sizeof info->codecName);
}

// Allowed only before the first read. Output may be mono or keep the file's channel count, and any
// output rate within bounds is allowed. The file's own rate is checked too, because conversion
// will start from it. Returns 1 on success and 0 on failure.
int decoderSetOutput(void* handle, int32_t sampleRate, int32_t channelCount, QuilletAudioStatus* status) {
    clearStatus(status);
    auto* decoder = static_cast<Decoder*>(handle);
    if (decoder->reading) return fail(status, QUILLET_AUDIO_INVALID_ARGUMENT, "Output format set after reading began");
    if (!plausibleRate(sampleRate) || (channelCount != 1 && channelCount != decoder->fileChannels))
        return fail(status, QUILLET_AUDIO_INVALID_ARGUMENT, "Unsupported output format");
    if (!plausibleRate(decoder->fileRate))
        return fail(status, QUILLET_AUDIO_UNSUPPORTED,
                    "Unsupported sample rate " + std::to_string(decoder->fileRate) + " Hz in " + decoder->path);
    decoder->outRate = sampleRate;
    decoder->outChannels = channelCount;
    return true;
}

// Fills up to maxFrames per channel into the caller's outChannels arrays, first from pending and
// then by calling produce. It returns fewer frames only at the end of the stream, and 0 once the
// end is reached. After a failure it returns -1 on this and every later call.
int64_t decoderRead(void* handle, float* const* channels, int64_t maxFrames, QuilletAudioStatus* status) {
    clearStatus(status);
    auto* decoder = static_cast<Decoder*>(handle);
    if (decoder->failed) {
        fail(status, QUILLET_AUDIO_DECODE_FAILED, "Reading " + decoder->path + " after a failure");
        return -1;
    }
    // From here on decoderSetOutput refuses changes, since pending and the converter assume the
    // current output format.
    decoder->reading = true;
    int64_t written = 0;
    while (written < maxFrames) {
        if (decoder->pendingCount > 0) {
            const int64_t n = std::min(decoder->pendingCount, maxFrames - written);
            for (int c = 0; c < decoder->outChannels; ++c)
                std::memcpy(channels[c] + written, decoder->pending[c].data() + decoder->pendingStart, n * sizeof(float));
            written += n;
            decoder->pendingStart += n;
            decoder->pendingCount -= n;
            // An emptied buffer restarts at its front, so pending does not grow with the length of
            // the file.
            if (decoder->pendingCount == 0) decoder->pendingStart = 0;
            continue;
        }
        if (decoder->finished) break;
        if (!decoder->produce(status)) {
            decoder->failed = true;
            return -1;
        }
    }
    return written;
}

void decoderClose(void* handle) { delete static_cast<Decoder*>(handle); }

// ---------------------------------------------------------------------------------------------------
// Resampler

struct Resampler {
    SwrContext* swr = nullptr;
    int inChannels = 0, outChannels = 0;
    ~Resampler() { swr_free(&swr); }
};

// Rates must be within bounds and channel counts 1 to 64, before any allocation.
void* resamplerCreate(int32_t inRate, int32_t inChannels, int32_t outRate, int32_t outChannels,
                      QuilletAudioStatus* status) {
    initialiseOnce();
    clearStatus(status);
    if (!plausibleRate(inRate) || !plausibleRate(outRate) || inChannels <= 0 || outChannels <= 0 || inChannels > 64 ||
        outChannels > 64) {
        fail(status, QUILLET_AUDIO_INVALID_ARGUMENT, "Unsupported conversion format");
        return nullptr;
    }
    auto* resampler = new (std::nothrow) Resampler();
    if (!resampler) return nullptr;
    resampler->swr = makeSwr(inRate, inChannels, AV_SAMPLE_FMT_FLTP, outRate, outChannels, status);
    if (!resampler->swr) {
        delete resampler;
        return nullptr;
    }
    resampler->inChannels = inChannels;
    resampler->outChannels = outChannels;
    return resampler;
}

// Returns an upper bound on the output for inFrames more input frames plus what the converter
// buffers. The input is clamped to keep the int argument in range, and a negative answer becomes
// 0.
int64_t resamplerMaxOutput(void* handle, int64_t inFrames) {
    auto* resampler = static_cast<Resampler*>(handle);
    const int bound = swr_get_out_samples(resampler->swr, static_cast<int>(std::min<int64_t>(inFrames, INT32_MAX / 2)));
    return std::max(bound, 0);
}

// Converts up to inFrames of input into at most outCapacity frames and returns how many were
// written, or -1. A null input flushes what the converter still buffers.
int64_t resamplerConvert(void* handle, const float* const* input, int64_t inFrames, float* const* output,
                         int64_t outCapacity, QuilletAudioStatus* status) {
    clearStatus(status);
    auto* resampler = static_cast<Resampler*>(handle);
    // Counts outside 0 to INT32_MAX would not fit the int arguments of swr_convert.
    if (inFrames < 0 || inFrames > INT32_MAX || outCapacity < 0 || outCapacity > INT32_MAX) {
        fail(status, QUILLET_AUDIO_INVALID_ARGUMENT, "Conversion block too large");
        return -1;
    }
    const int n = swr_convert(resampler->swr, reinterpret_cast<uint8_t**>(const_cast<float**>(output)), static_cast<int>(outCapacity),
                              input ? reinterpret_cast<const uint8_t**>(const_cast<const float**>(input)) : nullptr,
                              input ? static_cast<int>(inFrames) : 0);
    if (n < 0) {
        fail(status, QUILLET_AUDIO_CONVERSION_FAILED, "Sample conversion failed: " + errorText(n));
        return -1;
    }
    return n;
}

void resamplerDestroy(void* handle) { delete static_cast<Resampler*>(handle); }

// ---------------------------------------------------------------------------------------------------
// AAC writer

struct AacWriter {
    std::string path;
    AVFormatContext* output = nullptr;
    AVCodecContext* encoder = nullptr;
    AVStream* stream = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    std::vector<float> queued;
    int64_t nextPts = 0;
    bool headerWritten = false;
    bool finished = false;

    // The output's I/O is closed here only if aacFinish did not already close it and null it.
    ~AacWriter() {
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&encoder);
        if (output) {
            if (output->pb) avio_closep(&output->pb);
            avformat_free_context(output);
        }
    }

    // Moves every packet the encoder has ready into the muxer, stopping on EAGAIN or AVERROR_EOF.
    // Timestamps are rescaled, because the muxer may replace the stream's time base when it writes
    // the header.
    bool drainPackets(QuilletAudioStatus* status) {
        for (;;) {
            int ret = avcodec_receive_packet(encoder, packet);
            if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return true;
            if (ret < 0) return fail(status, QUILLET_AUDIO_ENCODE_FAILED, "AAC encoding failed: " + errorText(ret));
            av_packet_rescale_ts(packet, encoder->time_base, stream->time_base);
            packet->stream_index = stream->index;
            ret = av_interleaved_write_frame(output, packet);
            if (ret < 0) return fail(status, QUILLET_AUDIO_IO_FAILED, "Writing " + path + " failed: " + errorText(ret));
        }
    }

    bool encode(const float* samples, int count, QuilletAudioStatus* status) {
        // The encoder may still hold a reference to the frame's buffer, so the buffer is made
        // writable before it is overwritten.
        int ret = av_frame_make_writable(frame);
        if (ret < 0) return fail(status, QUILLET_AUDIO_ENCODE_FAILED, "AAC encoding failed: " + errorText(ret));
        frame->nb_samples = count;
        // Mono planar audio has only plane 0; count may be below frame_size only for the final
        // frame from aacFinish.
        std::memcpy(frame->data[0], samples, count * sizeof(float));
        frame->pts = nextPts;
        nextPts += count;
        if ((ret = avcodec_send_frame(encoder, frame)) < 0)
            return fail(status, QUILLET_AUDIO_ENCODE_FAILED, "AAC encoding failed: " + errorText(ret));
        return drainPackets(status);
    }
};

// Opens a mono AAC file at sampleRate. The rate must be one the encoder lists, or any rate if it
// lists none. The bit rate defaults to 64000 when not positive. Every failure deletes the partial
// writer and returns null.
void* aacOpen(const char* path, int32_t sampleRate, int32_t bitRate, QuilletAudioStatus* status) {
    initialiseOnce();
    clearStatus(status);
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!codec) {
        fail(status, QUILLET_AUDIO_UNSUPPORTED, "No AAC encoder available");
        return nullptr;
    }
    bool rateSupported = codec->supported_samplerates == nullptr;
    for (const int* rate = codec->supported_samplerates; rate && *rate; ++rate) rateSupported |= *rate == sampleRate;
    if (!rateSupported || sampleRate <= 0) {
        fail(status, QUILLET_AUDIO_UNSUPPORTED, "AAC cannot encode at " + std::to_string(sampleRate) + " Hz");
        return nullptr;
    }
    auto* writer = new (std::nothrow) AacWriter();
    if (!writer) return nullptr;
    writer->path = path;
    // The container follows the file's extension where that is a proper home for AAC (".m4a", ".mp4",
    // ".mov", ".aac", ".mka"); anything else (".wav" included, which would hold AAC few readers decode)
    // gets the MPEG-4 audio container.
    const AVOutputFormat* container = av_guess_format(nullptr, path, nullptr);
    // FFmpeg muxer names: "ipod" writes .m4a, "adts" is raw AAC, "matroska" covers .mka.
    static const char* const aacContainers[] = {"ipod", "mp4", "mov", "adts", "matroska"};
    const bool suitable = container && std::any_of(std::begin(aacContainers), std::end(aacContainers),
                                                   [&](const char* name) { return std::strcmp(container->name, name) == 0; });
    if (!suitable) container = av_guess_format("ipod", nullptr, nullptr);
    int ret = avformat_alloc_output_context2(&writer->output, container, nullptr, path);
    if (ret < 0 || !writer->output) {
        fail(status, QUILLET_AUDIO_ENCODE_FAILED, "Could not create the AAC container: " + errorText(ret));
        delete writer;
        return nullptr;
    }
    writer->encoder = avcodec_alloc_context3(codec);
    writer->frame = av_frame_alloc();
    writer->packet = av_packet_alloc();
    if (!writer->encoder || !writer->frame || !writer->packet) {
        fail(status, QUILLET_AUDIO_ENCODE_FAILED, "Out of memory");
        delete writer;
        return nullptr;
    }
    AVCodecContext* encoder = writer->encoder;
    encoder->sample_fmt = AV_SAMPLE_FMT_FLTP;
    encoder->sample_rate = sampleRate;
    av_channel_layout_default(&encoder->ch_layout, 1);
    encoder->bit_rate = bitRate > 0 ? bitRate : 64000;
    encoder->time_base = AVRational{1, sampleRate};
    // Containers that keep codec setup in their header need the encoder to emit it separately.
    if (writer->output->oformat->flags & AVFMT_GLOBALHEADER) encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if ((ret = avcodec_open2(encoder, codec, nullptr)) < 0) {
        fail(status, QUILLET_AUDIO_ENCODE_FAILED, "Could not open the AAC encoder: " + errorText(ret));
        delete writer;
        return nullptr;
    }
    writer->stream = avformat_new_stream(writer->output, nullptr);
    if (!writer->stream || avcodec_parameters_from_context(writer->stream->codecpar, encoder) < 0) {
        fail(status, QUILLET_AUDIO_ENCODE_FAILED, "Could not add the AAC stream");
        delete writer;
        return nullptr;
    }
    writer->stream->time_base = encoder->time_base;
    writer->frame->format = AV_SAMPLE_FMT_FLTP;
    writer->frame->sample_rate = sampleRate;
    av_channel_layout_default(&writer->frame->ch_layout, 1);
    // The frame buffer is sized to the encoder's frame size, which aacWrite also uses to cut the
    // queued samples.
    writer->frame->nb_samples = encoder->frame_size;
    if (encoder->frame_size <= 0 || av_frame_get_buffer(writer->frame, 0) < 0) {
        fail(status, QUILLET_AUDIO_ENCODE_FAILED, "Could not allocate the AAC frame");
        delete writer;
        return nullptr;
    }
    // Only a local file, named as a file even when the name reads like an address.
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    // The "file:" prefix with a whitelist of file only keeps an address-like name as a local path.
    ret = avio_open2(&writer->output->pb, (std::string("file:") + path).c_str(), AVIO_FLAG_WRITE, nullptr, &options);
    av_dict_free(&options);
    if (ret < 0) {
        fail(status, QUILLET_AUDIO_IO_FAILED, "Could not create " + writer->path + ": " + errorText(ret));
        delete writer;
        return nullptr;
    }
    if ((ret = avformat_write_header(writer->output, nullptr)) < 0) {
        fail(status, QUILLET_AUDIO_IO_FAILED, "Could not write " + writer->path + ": " + errorText(ret));
        delete writer;
        return nullptr;
    }
    writer->headerWritten = true;
    return writer;
}

// Appends count samples, encodes every whole frame, and keeps the remainder for the next call.
// With a frame size of 1024, 300 queued samples plus 2000 new ones make 2300, so two frames are
// encoded and 252 samples stay queued. A count of zero or less returns 1 at once.
int aacWrite(void* handle, const float* samples, int64_t count, QuilletAudioStatus* status) {
    clearStatus(status);
    auto* writer = static_cast<AacWriter*>(handle);
    if (writer->finished) return fail(status, QUILLET_AUDIO_INVALID_ARGUMENT, "AAC writer already finished");
    if (count <= 0) return true;
    writer->queued.insert(writer->queued.end(), samples, samples + count);
    const size_t frameSize = writer->encoder->frame_size;
    size_t used = 0;
    while (writer->queued.size() - used >= frameSize) {
        if (!writer->encode(writer->queued.data() + used, static_cast<int>(frameSize), status)) return false;
        used += frameSize;
    }
    writer->queued.erase(writer->queued.begin(), writer->queued.begin() + static_cast<std::ptrdiff_t>(used));
    return true;
}

// Encodes the last partial frame, flushes the encoder, writes the trailer and closes the file.
// finished is set first, so later writes are refused even if a step here fails, and a second call
// returns 1 at once.
int aacFinish(void* handle, QuilletAudioStatus* status) {
    clearStatus(status);
    auto* writer = static_cast<AacWriter*>(handle);
    if (writer->finished) return true;
    writer->finished = true;
    if (!writer->queued.empty() &&
        !writer->encode(writer->queued.data(), static_cast<int>(writer->queued.size()), status))
        return false;
    writer->queued.clear();
    int ret = avcodec_send_frame(writer->encoder, nullptr);
    if (ret < 0) return fail(status, QUILLET_AUDIO_ENCODE_FAILED, "AAC encoding failed: " + errorText(ret));
    if (!writer->drainPackets(status)) return false;
    if ((ret = av_write_trailer(writer->output)) < 0)
        return fail(status, QUILLET_AUDIO_IO_FAILED, "Writing " + writer->path + " failed: " + errorText(ret));
    // avio_closep nulls pb, so the destructor does not close the file again.
    if ((ret = avio_closep(&writer->output->pb)) < 0)
        return fail(status, QUILLET_AUDIO_IO_FAILED, "Closing " + writer->path + " failed: " + errorText(ret));
    return true;
}

void aacDestroy(void* handle) { delete static_cast<AacWriter*>(handle); }

// The entries must follow the field order of QuilletAudioBackendV1, with the ABI version first.
const QuilletAudioBackendV1 table = {
    QUILLET_AUDIO_BACKEND_ABI,
    decoderOpen,
    decoderInfo,
    decoderSetOutput,
    decoderRead,
    decoderClose,
    resamplerCreate,
    resamplerMaxOutput,
    resamplerConvert,
    resamplerDestroy,
    aacOpen,
    aacWrite,
    aacFinish,
    aacDestroy,
};

}  // namespace

// The one symbol exported with default visibility; it returns a static table that lives as long as
// the library stays loaded.
extern "C" __attribute__((visibility("default"))) const QuilletAudioBackendV1* quillet_audio_backend_v1(void) {
    return &table;
}
