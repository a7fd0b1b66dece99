// A stand-in for the BASS audio library, for tests: `libbass.so` with the functions the program
// binds, their C types and BASS's published error codes (kept per thread). FFmpeg decodes, and
// PortAudio plays on its default output device, so both test sinks record what it plays.
//
// Model: BASS_Init opens the device (PortAudio) and starts a mixer thread; BASS_Start opens an
// output stream and lets the mixer write, BASS_Stop stops and closes it. Each source stream has a
// decode thread that fills the stream's playback buffer, running the stream's DSPs (by priority)
// on each decoded block; the mixer takes every playing stream's frames into a stereo final mix
// (further channel pairs land on the front pair, as a stereo device plays them), runs the DSPs of
// the device's final-mix stream (STREAMPROC_DEVICE) and writes the mix. A stream whose buffer runs
// dry while its file callbacks or the network wait is stalled; at its end it stops and stays.
//
// Extra exports that the program never binds give tests a call log and scripted answers; see
// fake_bass_abi.h.

#include <portaudio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fake_bass_abi.h"

// C linkage keeps the names unmangled, and default visibility keeps them in the library's symbol
// table even in a build that hides symbols, so a program can look them up by name.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using u32 = std::uint32_t;
using u64 = std::uint64_t;
using i32 = std::int32_t;

// ---- BASS's published values that this library answers with.
constexpr int OK = 0, E_MEM = 1, E_FILEOPEN = 2, E_HANDLE = 5, E_POSITION = 7, E_INIT = 8, E_ALREADY = 14,
              E_ILLTYPE = 19, E_ILLPARAM = 20, E_DEVICE = 23, E_NOTAVAIL = 37, E_TIMEOUT = 40, E_FILEFORM = 41,
              E_PROTOCOL = 48, E_UNKNOWN = -1;
constexpr u32 ACTIVE_STOPPED = 0, ACTIVE_PLAYING = 1, ACTIVE_STALLED = 2, ACTIVE_PAUSED_DEVICE = 4;
constexpr u32 CONFIG_BUFFER = 0, CONFIG_UPDATEPERIOD = 1, CONFIG_NET_TIMEOUT = 11, CONFIG_DEV_BUFFER = 27,
              CONFIG_NET_READTIMEOUT = 37;
constexpr u32 DEVICE_ENABLED = 1, DEVICE_DEFAULT = 2;
constexpr u32 UNICODE_FLAG = 0x80000000u, SAMPLE_FLOAT = 0x100;
constexpr u32 POS_BYTE = 0, POS_SCAN = 0x40000000;
constexpr u32 ATTRIB_BUFFER = 13, ATTRIB_DOWNMIX = 21;
// All bits set, the error answer of the functions that return a length or a position, where 0 is a
// valid result.
constexpr u64 U64_ERROR = ~u64{0};
// Lies between the stream handles, which count up from 0x10001, and the DSP handles, which count
// up from 0x30001, so one lookup can tell them apart.
constexpr u32 DEVICE_MIX_HANDLE = 0x20000;

extern "C" {
typedef void (*FILECLOSEPROC)(void* user);
typedef u64 (*FILELENPROC)(void* user);
typedef u32 (*FILEREADPROC)(void* buffer, u32 length, void* user);
typedef i32 (*FILESEEKPROC)(u64 offset, void* user);
// The caller fills this in through its own declaration, so the order and the types of the members
// are part of the binary interface and must stay as they are.
struct FILEPROCS {
    FILECLOSEPROC close;
    FILELENPROC length;
    FILEREADPROC read;
    FILESEEKPROC seek;
};
typedef void (*DSPPROC)(u32 handle, u32 channel, void* buffer, u32 length, void* user);
struct DEVICEINFO {
    const char* name;
    const char* driver;
    u32 flags;
};
struct INFO {
    u32 flags, hwsize, hwfree, freesam, free3d, minrate, maxrate, eax, minbuf, dsver, latency, initflags, speakers,
        freq;
};
struct CHANNELINFO {
    u32 freq, chans, flags, ctype, origres, plugin, sample;
    const char* filename;
};
}

// An error belongs to the thread whose call failed: a failure on a decode thread does not change
// what BASS_ErrorGetCode answers to the program's thread.
thread_local int t_error = OK;

long tid() { return static_cast<long>(::syscall(SYS_gettid)); }

// ---- Channels.

struct Dsp {
    u32 handle;
    DSPPROC proc;
    void* user;
    int priority;
    std::uint64_t order;
};

struct Channel {
    u32 handle = 0;
    std::mutex dsp_lock;  // held while the DSPs run; removing one waits for that
    std::vector<Dsp> dsps;  // by priority, highest first; among equals in order of setting

    // Changes the samples in place; `bytes` is a size in bytes, not in frames. The lock is held
    // across the callbacks and is not recursive, so a DSP must not set or remove DSPs on its own
    // channel.
    void run_dsps(float* samples, u32 bytes) {
        std::lock_guard g(dsp_lock);
        for (const Dsp& d : dsps) d.proc(d.handle, handle, samples, bytes, d.user);
    }
};

enum class Kind { File, User, Url };

// One source with its decoder, its buffer and its thread. Where locks nest, decode_lock is taken
// first, then State::lock, then `lock`. Taking State::lock while holding `lock` could deadlock
// with stop_output_locked, which takes them the other way round.
struct Stream : Channel {
    Kind kind = Kind::File;
    u32 chans = 2;
    u32 rate = 48000;
    std::optional<std::int64_t> length_frames;

    // Decoder state, used by the decode thread and by a repositioning caller under decode_lock.
    std::mutex decode_lock;
    AVFormatContext* fmt = nullptr;
    AVIOContext* avio = nullptr;
    AVCodecContext* dec = nullptr;
    SwrContext* swr = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    int audio_index = -1;
    std::int64_t next_frame = 0;      // index of the next frame the decoder delivers
    std::int64_t discard_until = -1;  // after a seek: frames before this are dropped
    const FILEPROCS* procs = nullptr;
    void* user = nullptr;
    std::mutex callbacks_lock;
    std::set<std::pair<std::string, long>> logged_callbacks;  // first call per callback and thread

    // Playback buffer and state, under lock.
    std::mutex lock;
    std::condition_variable cv;
    // Interleaved samples, `chans` to a frame, so its size is divided by `chans` wherever frames
    // are counted.
    std::deque<float> buffer;
    std::int64_t position = 0;  // frames played
    // Frames of `position` taken into the device's block in hand, which its final mix (the device
    // channel's DSPs) has not run over yet. The position reported is that of what the device has
    // taken, as BASS reports what is heard: a hold reached at a position then has that position's
    // every frame through the final mix, so a seek there cannot touch the sound before it.
    std::int64_t unheard = 0;
    // The level below which the decoder goes on filling, not a hard limit: the check comes before
    // a block is decoded, so the buffer may pass it by up to one block.
    std::size_t capacity_frames = 4096;
    bool eof = false;
    bool playing = false;  // asked to play and not stopped
    bool ended = false;    // played to its end; stays stopped
    bool stalled = false;
    bool quit = false;
    // Atomic, because BASS_ChannelIsActive reads it while the decode thread holds decode_lock,
    // perhaps for as long as a slow read takes.
    std::atomic<bool> in_io{false};  // a file callback or the network is being waited on
    // Set when the stream is being freed; the input callbacks look at it so that a join does not
    // wait for more data.
    std::atomic<bool> stop_io{false};
    std::thread decoder;

    ~Stream() {
        if (swr) swr_free(&swr);
        if (dec) avcodec_free_context(&dec);
        if (fmt) avformat_close_input(&fmt);
        // FFmpeg leaves a caller's own I/O context alone when it closes the container, so it is
        // freed here, after the container that used it. The buffer is taken from the context
        // because FFmpeg may have replaced the one first given.
        if (avio) {
            av_freep(&avio->buffer);
            avio_context_free(&avio);
        }
        if (packet) av_packet_free(&packet);
        if (frame) av_frame_free(&frame);
    }
};

struct Device {
    std::string name;
    u32 flags;
};

// Answers a test has asked for in place of the normal ones. An empty optional or a missing key
// means the call behaves normally.
struct Script {
    std::optional<u32> version;
    std::optional<u32> info_freq;
    std::map<u32, int> refuse_config;     // option -> code
    std::optional<int> refuse_init;       // code
    std::map<u32, int> refuse_seek_mode;  // exact mode -> code
    std::map<int, int> refuse_dsp;        // priority -> code
    std::optional<int> refuse_start;
    std::optional<int> refuse_play;
    std::optional<int> refuse_file_user;
};

struct State {
    std::mutex lock;  // never held across I/O, a join, a callback or a device write
    std::map<u32, std::shared_ptr<Stream>> streams;
    std::shared_ptr<Channel> device_mix;
    // Holds the options that were set; a reader brings its own default for the others. The values
    // outlast BASS_Free and go with fakebass_reset.
    std::map<u32, u32> config;
    Script script;
    // Device numbers start at 1, so number n is entry n - 1.
    std::vector<Device> devices{{"Stand-in output", DEVICE_ENABLED | DEVICE_DEFAULT}};
    std::deque<std::string> log;
    u32 next_stream = 0x10001;
    u32 next_dsp = 0x30001;
    std::uint64_t dsp_order = 0;

    bool initialized = false;
    int device = -2;
    u32 rate = 0;

    // Output.
    std::thread mixer;
    std::condition_variable mixer_cv;
    bool mixer_quit = false;
    std::atomic<bool> output_running{false};  // BASS_Start .. BASS_Stop; read without the lock too
    // Together with output_running this is the handshake for closing the output: whoever stops it
    // clears output_running, then waits for this flag before touching `pa`.
    bool mixer_idle = true;       // the mixer is between blocks with output stopped
    PaStream* pa = nullptr;
    // Blocks of pure silence do not count, so this can be compared with a number of source frames.
    std::int64_t written = 0;  // frames of sound written since BASS_Start
    std::optional<std::int64_t> hold_after;  // scripted: the device takes no more after this many

    bool held() const { return hold_after && written >= *hold_after; }
};

State& state() {
    static State* s = new State;  // never destroyed: threads may still use it at exit
    return *s;
}

// For take_frames, which holds a stream's lock and so must not take State::lock to ask.
bool state_output_running() { return state().output_running.load(); }

void log_line(State& s, std::string line) {
    // The caller holds State::lock. Each line starts with the id of the calling thread, so a test
    // can tell which thread made a call.
    s.log.push_back("[" + std::to_string(tid()) + "] " + std::move(line));
    // Bounds the memory of a long run; the oldest line goes first.
    if (s.log.size() > 200000) s.log.pop_front();
}

// Builds the text of a call for the log, with commas and no spaces: the name BASS_SetConfig with
// 11 and 5000 gives "BASS_SetConfig(11,5000)". Floating values go through %g, so 1.5 stays "1.5".
template <class... A>
std::string fmt_call(const char* name, const A&... args) {
    std::string out = name;
    out += "(";
    bool first = true;
    const auto add = [&](const auto& v) {
        if (!first) out += ",";
        first = false;
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>)
            out += v;
        else if constexpr (std::is_floating_point_v<T>) {
            char b[64];
            std::snprintf(b, sizeof b, "%g", static_cast<double>(v));
            out += b;
        } else
            out += std::to_string(v);
    };
    (add(args), ...);
    out += ")";
    return out;
}

// Takes State::lock itself, so the caller must have let go of it, and reads this thread's error
// code, so it comes after that code is set. A success reads like "BASS_SetConfig(11,5000)=1 e0"
// after the thread id.
void record(const std::string& call, long long result) {
    State& s = state();
    std::lock_guard g(s.lock);
    log_line(s, call + "=" + std::to_string(result) + " e" + std::to_string(t_error));
}

// Sets the error and hands back the failure value in one expression. The value defaults to zero;
// functions whose failure answer is something else pass it.
template <class R>
R fail(int code, R value = R{}) {
    t_error = code;
    return value;
}

// The caller holds State::lock. The shared pointer keeps the stream alive after the lock is
// released, even if another thread frees the handle meanwhile.
std::shared_ptr<Stream> find_stream(State& s, u32 handle) {
    const auto it = s.streams.find(handle);
    return it == s.streams.end() ? nullptr : it->second;
}

std::shared_ptr<Channel> find_channel(State& s, u32 handle) {
    if (handle == DEVICE_MIX_HANDLE && s.device_mix) return s.device_mix;
    return find_stream(s, handle);
}

// Logs a callback once for each pair of name and thread; a line for every read would push the
// other calls out of the log.
void note_callback(Stream& st, const char* name) {
    const long t = tid();
    {
        std::lock_guard g(st.callbacks_lock);
        if (!st.logged_callbacks.insert({name, t}).second) return;
    }
    State& s = state();
    std::lock_guard g(s.lock);
    // Callbacks made while the stream is still being opened show stream=0, since add_stream gives
    // the handle out later.
    log_line(s, std::string("callback ") + name + " stream=" + std::to_string(st.handle));
}

// ---- FFmpeg input.

int avio_read(void* opaque, std::uint8_t* buf, int size) {
    auto* st = static_cast<Stream*>(opaque);
    // Ends the input at once when the stream is being freed, without calling into the program
    // again.
    if (st->stop_io.load()) return AVERROR_EOF;
    note_callback(*st, "read");
    st->in_io = true;
    const u32 got = st->procs->read(buf, static_cast<u32>(size), st->user);
    st->in_io = false;
    // The program's callback says "end" with 0, where FFmpeg wants an error code. The upper bound
    // keeps a callback that claims more than was asked from moving FFmpeg past its buffer.
    return got == 0 ? AVERROR_EOF : static_cast<int>(std::min<u32>(got, static_cast<u32>(size)));
}

std::int64_t avio_seek(void* opaque, std::int64_t offset, int whence) {
    auto* st = static_cast<Stream*>(opaque);
    // FFmpeg asks for the size through the seek function; nothing is moved in this case.
    if (whence & AVSEEK_SIZE) {
        note_callback(*st, "length");
        const u64 n = st->procs->length(st->user);
        // A length of 0 means the size is not known, which FFmpeg is told with a negative answer.
        return n == 0 ? -1 : static_cast<std::int64_t>(n);
    }
    // A hint flag of FFmpeg that would otherwise make the comparisons below fail.
    whence &= ~AVSEEK_FORCE;
    if (whence == SEEK_END) {
        const u64 n = st->procs->length(st->user);
        if (n == 0) return -1;
        // Turns the offset into one from the start, the only form the program's callback takes:
        // length 1000 and offset -128 give 872.
        offset += static_cast<std::int64_t>(n);
    } else if (whence != SEEK_SET) {
        return -1;
    }
    if (offset < 0) return -1;
    note_callback(*st, "seek");
    st->in_io = true;
    const i32 ok = st->procs->seek(static_cast<u64>(offset), st->user);
    st->in_io = false;
    return ok ? offset : -1;
}

// FFmpeg polls this during blocking network calls and gives up on a nonzero answer, so freeing a
// stream does not have to sit out a network timeout.
int interrupt_cb(void* opaque) { return static_cast<Stream*>(opaque)->stop_io.load() ? 1 : 0; }

// Causes that are not named here, such as a refused connection, end as E_FILEOPEN.
int map_open_error(int err) {
    if (err == AVERROR(ETIMEDOUT) || err == AVERROR_EXIT) return E_TIMEOUT;
    if (err == AVERROR_INVALIDDATA || err == AVERROR_STREAM_NOT_FOUND || err == AVERROR_DECODER_NOT_FOUND)
        return E_FILEFORM;
    if (err == AVERROR_PROTOCOL_NOT_FOUND) return E_PROTOCOL;
    if (err == AVERROR(ENOMEM)) return E_MEM;
    return E_FILEOPEN;
}

// Opens the decoder on an opened container; a BASS error code on failure.
int open_decoder(Stream& st, u32 out_rate) {
    // Has FFmpeg fill in missing time stamps, which decode_block uses after a seek to learn where
    // it landed.
    st.fmt->flags |= AVFMT_FLAG_GENPTS;
    int err = avformat_find_stream_info(st.fmt, nullptr);
    if (err < 0) return map_open_error(err);
    const AVCodec* codec = nullptr;
    st.audio_index = av_find_best_stream(st.fmt, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (st.audio_index < 0 || !codec) return E_FILEFORM;
    AVStream* as = st.fmt->streams[st.audio_index];
    st.dec = avcodec_alloc_context3(codec);
    if (!st.dec) return E_MEM;
    if (avcodec_parameters_to_context(st.dec, as->codecpar) < 0) return E_FILEFORM;
    st.dec->pkt_timebase = as->time_base;
    if (avcodec_open2(st.dec, codec, nullptr) < 0) return E_FILEFORM;
    // Later code divides by the channel count and sets up the resampler from the rate, so neither
    // may be zero.
    if (st.dec->ch_layout.nb_channels < 1 || st.dec->sample_rate < 1) return E_FILEFORM;
    AVChannelLayout layout{};
    // The resampler needs a definite layout. A source that gives just a number of channels gets
    // the usual layout for that number, such as stereo for 2.
    if (st.dec->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
        av_channel_layout_default(&layout, st.dec->ch_layout.nb_channels);
    else
        av_channel_layout_copy(&layout, &st.dec->ch_layout);
    // The layout is the same on both sides, so just the sample format and the rate change. With
    // every stream at the device's rate, the mixer can add frames without converting.
    err = swr_alloc_set_opts2(&st.swr, &layout, AV_SAMPLE_FMT_FLT, static_cast<int>(out_rate), &layout,
                              st.dec->sample_fmt, st.dec->sample_rate, 0, nullptr);
    av_channel_layout_uninit(&layout);
    if (err < 0 || swr_init(st.swr) < 0) return E_FILEFORM;
    st.chans = static_cast<u32>(st.dec->ch_layout.nb_channels);
    st.rate = out_rate;
    std::int64_t duration = st.fmt->duration;
    if (duration == AV_NOPTS_VALUE && as->duration != AV_NOPTS_VALUE)
        duration = av_rescale_q(as->duration, as->time_base, AV_TIME_BASE_Q);
    // A network stream whose server gives no length (a live stream) has none, whatever its
    // headers estimate.
    const bool sized = st.kind != Kind::Url || (st.fmt->pb && st.fmt->pb->seekable && avio_size(st.fmt->pb) > 0);
    // Durations are in units of AV_TIME_BASE, a millionth of a second: 2.5 s is 2500000 and gives
    // 120000 frames at 48000 Hz. With no known duration the length stays empty.
    if (sized && duration != AV_NOPTS_VALUE && duration > 0)
        st.length_frames = av_rescale(duration, out_rate, AV_TIME_BASE);
    st.packet = av_packet_alloc();
    st.frame = av_frame_alloc();
    if (!st.packet || !st.frame) return E_MEM;
    return OK;
}

// Decodes the next block into `out` (interleaved floats at the stream's rate). False at the end.
bool decode_block(Stream& st, std::vector<float>& out) {
    // The decoder is asked for a frame first and fed a packet when it has none, so a packet that
    // yields several frames is used up before the next is read.
    out.clear();
    for (;;) {
        int err = avcodec_receive_frame(st.dec, st.frame);
        if (err == 0) {
            std::int64_t first = st.next_frame;
            // A seek lands at or before its target, so the first frames after it are placed by
            // their time stamp and cut back to the target.
            if (st.discard_until >= 0) {
                // Where the seek landed; without a time stamp, taken to be the target.
                first = st.discard_until;
                if (st.frame->best_effort_timestamp != AV_NOPTS_VALUE) {
                    const AVRational tb = st.fmt->streams[st.audio_index]->time_base;
                    first = av_rescale_q(st.frame->best_effort_timestamp, tb, AVRational{1, static_cast<int>(st.rate)});
                }
            }
            // An upper bound that includes what the resampler still holds; the buffer is cut to
            // the true number after the conversion.
            const int max_out = swr_get_out_samples(st.swr, st.frame->nb_samples);
            out.resize(static_cast<std::size_t>(std::max(0, max_out)) * st.chans);
            std::uint8_t* dst[1] = {reinterpret_cast<std::uint8_t*>(out.data())};
            const int got = swr_convert(st.swr, dst, max_out, const_cast<const std::uint8_t**>(st.frame->extended_data),
                                        st.frame->nb_samples);
            av_frame_unref(st.frame);
            out.resize(static_cast<std::size_t>(std::max(0, got)) * st.chans);
            if (st.discard_until >= 0) {
                // Target 48000 and a block of 1024 frames from 47616: 384 are dropped, 640 remain,
                // and next_frame becomes 48640. A block wholly before the target is dropped whole
                // and discard_until stays set for the next one.
                const std::int64_t drop = std::clamp<std::int64_t>(st.discard_until - first, 0, got);
                out.erase(out.begin(), out.begin() + drop * st.chans);
                first += drop;
                st.next_frame = first;
                if (!out.empty()) st.discard_until = -1;
            }
            st.next_frame += static_cast<std::int64_t>(out.size() / st.chans);
            // An empty block is not the end: it may have been dropped after a seek, or the
            // resampler may have kept it. The loop then fetches more.
            if (!out.empty()) return true;
            continue;
        }
        if (err == AVERROR_EOF) {
            // What the resampler still holds.
            const int max_out = swr_get_out_samples(st.swr, 0);
            if (max_out > 0) {
                out.resize(static_cast<std::size_t>(max_out) * st.chans);
                std::uint8_t* dst[1] = {reinterpret_cast<std::uint8_t*>(out.data())};
                const int got = swr_convert(st.swr, dst, max_out, nullptr, 0);
                out.resize(static_cast<std::size_t>(std::max(0, got)) * st.chans);
                st.next_frame += std::max(0, got);
            }
            // A remaining tail is delivered as one more block; the next call comes back to this
            // branch and answers false once the resampler is empty.
            return !out.empty();
        }
        // A frame that does not decode is passed over, as the library passes over damaged data.
        if (err != AVERROR(EAGAIN) && err != AVERROR_INVALIDDATA) return false;
        // Reading a local file does not count as waiting, so such a stream is not reported as
        // stalled because of it.
        if (st.kind != Kind::File) st.in_io = true;
        err = av_read_frame(st.fmt, st.packet);
        st.in_io = false;
        if (err < 0) {
            // An empty packet tells the decoder that no more will come. It then hands out the
            // frames it still holds and answers with the end, so a read error finishes the stream
            // in the same way as the end of the source.
            avcodec_send_packet(st.dec, nullptr);
            continue;
        }
        // Packets of other streams in the container, such as a cover picture, are read and thrown
        // away.
        if (st.packet->stream_index == st.audio_index) avcodec_send_packet(st.dec, st.packet);
        av_packet_unref(st.packet);
    }
}

// Body of a stream's decode thread. Its own shared pointer keeps the stream alive for as long as
// the thread runs.
void decode_loop(std::shared_ptr<Stream> st) {
    std::vector<float> block;
    for (;;) {
        {
            std::unique_lock lk(st->lock);
            // Sleeps while the stream is stopped, is at its end or has enough in its buffer.
            // Whoever changes one of these notifies `cv`.
            st->cv.wait(lk, [&] {
                return st->quit || (st->playing && !st->eof && st->buffer.size() / st->chans < st->capacity_frames);
            });
            if (st->quit) return;
        }
        // Held from decoding through the DSPs to the append below. If it were released earlier, a
        // seek could clear the buffer in between, and a block from the old position would then be
        // added after it.
        std::lock_guard dl(st->decode_lock);
        const bool more = decode_block(*st, block);
        if (!block.empty()) st->run_dsps(block.data(), static_cast<u32>(block.size() * sizeof(float)));
        std::lock_guard lk(st->lock);
        st->buffer.insert(st->buffer.end(), block.begin(), block.end());
        // The thread sleeps from here on until a seek clears the flag or the stream is freed.
        if (!more) st->eof = true;
        st->cv.notify_all();
    }
}

// ---- Output.

// Takes up to `frames` frames of a playing stream into the stereo mix; how many it gave.
std::size_t take_frames(Stream& st, float* mix, u32 frames, std::vector<float>& tmp) {
    std::unique_lock lk(st.lock);
    if (!st.playing || st.ended) return 0;
    // A local file's decoder only needs the processor: wait for it. A stream that waits on its
    // file callbacks or the network has nothing now: it stalls.
    const std::size_t wanted = std::min<std::size_t>(frames, st.capacity_frames);
    // Playing, end, quit and output are checked again on every round, so a stop from another
    // thread lets the mixer out of here. The 50 ms limit makes it look again even without a
    // notification.
    while (st.kind == Kind::File && st.playing && !st.eof && !st.quit && state_output_running() &&
           st.buffer.size() / st.chans < wanted)
        st.cv.wait_for(lk, std::chrono::milliseconds(50));
    const std::size_t have = st.buffer.size() / st.chans;
    const std::size_t n = std::min<std::size_t>(frames, have);
    if (n == 0) {
        // An empty buffer means the end if the decoder has finished, and otherwise that the data
        // is late. Position stays where it was in both cases.
        if (st.eof) {
            st.ended = true;
            st.playing = false;
        } else {
            st.stalled = true;
        }
        return 0;
    }
    st.stalled = false;
    tmp.assign(st.buffer.begin(), st.buffer.begin() + static_cast<std::ptrdiff_t>(n * st.chans));
    st.buffer.erase(st.buffer.begin(), st.buffer.begin() + static_cast<std::ptrdiff_t>(n * st.chans));
    st.position += static_cast<std::int64_t>(n);
    // Reported as not yet played until mixer_loop has written the block and sets this back to 0.
    st.unheard = static_cast<std::int64_t>(n);
    st.cv.notify_all();
    // The samples now sit in `tmp`, so the decoder may refill the buffer while they are mixed.
    lk.unlock();
    const u32 ch = st.chans;
    for (std::size_t i = 0; i < n; ++i) {
        const float* f = tmp.data() + i * ch;
        if (ch == 1) {
            mix[i * 2] += f[0];
            mix[i * 2 + 1] += f[0];
            continue;
        }
        // Even channels go left and odd ones right: of six channels, 0, 2 and 4 land left and 1, 3
        // and 5 right. They are added without scaling, so a sum may pass 1.0.
        for (u32 c = 0; c < ch; ++c) mix[i * 2 + (c % 2)] += f[c];
    }
    return n;
}

// Body of the mixer thread, one block to a round: it copies what it needs under State::lock, then
// mixes, runs the final DSPs and writes without that lock, so other calls are not held up by the
// device.
void mixer_loop() {
    State& s = state();
    std::vector<float> mix, tmp;
    for (;;) {
        std::vector<std::shared_ptr<Stream>> streams;
        std::shared_ptr<Channel> device_mix;
        PaStream* pa = nullptr;
        u32 frames = 512, rate = 48000;
        {
            std::unique_lock lk(s.lock);
            // Tells stop_output_locked that this thread no longer uses the PortAudio stream. It is
            // cleared again below, under the same lock, before `pa` is used.
            s.mixer_idle = true;
            s.mixer_cv.notify_all();
            s.mixer_cv.wait(lk, [&] { return s.mixer_quit || (s.output_running && s.pa && !s.held()); });
            if (s.mixer_quit) return;
            s.mixer_idle = false;
            // These shared pointers keep a stream's memory valid to the end of the block if
            // BASS_StreamFree removes it meanwhile.
            for (auto& [h, st] : s.streams) streams.push_back(st);
            device_mix = s.device_mix;
            pa = s.pa;
            rate = s.rate;
            const u32 period = s.config.count(CONFIG_UPDATEPERIOD) ? s.config[CONFIG_UPDATEPERIOD] : 10;
            // One update period in frames: 10 ms at 48000 Hz is 480. The limits catch the
            // extremes, so 1 ms, which would be 48 frames, becomes 64.
            frames = std::clamp<u32>(static_cast<u32>(static_cast<u64>(std::max<u32>(period, 1)) * rate / 1000), 64, 16384);
            // Shortens the last block so that it ends on the hold: with a hold after 1000 frames
            // and blocks of 480, the mixer takes 480, 480 and 40. The wait above has made sure
            // that at least one frame is left.
            if (s.hold_after) frames = static_cast<u32>(std::min<std::int64_t>(frames, *s.hold_after - s.written));
        }
        mix.assign(static_cast<std::size_t>(frames) * 2, 0.0f);
        // A stream that gave less than the block leaves silence after its frames; the device
        // counts only the frames that carried a stream's sound, so a hold lands on a source frame.
        std::size_t sound = 0;
        // take_frames adds to the mix, which is why it was zeroed above. The longest contribution
        // counts as the sound of the block.
        for (auto& st : streams) sound = std::max(sound, take_frames(*st, mix.data(), frames, tmp));
        // Runs on silent blocks too, so the final DSPs keep being called while no stream plays. A
        // block of 480 stereo frames is 3840 bytes.
        if (device_mix) device_mix->run_dsps(mix.data(), frames * 2 * sizeof(float));
        if (sound > 0) {
            // A blocking write: it returns when the device has taken the block and so sets the
            // pace of the whole loop.
            Pa_WriteStream(pa, mix.data(), frames);
            // The positions move on here, after the write, so a caller does not see frames as
            // played before the final DSPs have had them.
            for (auto& st : streams) {
                std::lock_guard g(st->lock);
                st->unheard = 0;
            }
            std::lock_guard g(s.lock);
            s.written += static_cast<std::int64_t>(sound);
        } else {
            // Nothing plays: the device would take this block of silence in real time.
            std::unique_lock lk(s.lock);
            // Waits as long as the silence would last, 10 ms for 480 frames at 48000 Hz; without
            // it this loop would spin. The silence is not written, and a stop or quit ends the
            // wait early.
            s.mixer_cv.wait_for(lk, std::chrono::microseconds(static_cast<u64>(frames) * 1000000 / rate),
                                [&] { return s.mixer_quit || !s.output_running; });
        }
    }
}

// Stops output writing and waits until the mixer is between blocks; the caller holds `lk`.
void stop_output_locked(State& s, std::unique_lock<std::mutex>& lk) {
    // Cleared first, so the mixer cannot begin another block once it has finished the one in hand.
    s.output_running = false;
    s.mixer_cv.notify_all();
    // Wake a mixer waiting for a local decoder.
    for (auto& [h, st] : s.streams) {
        std::lock_guard g(st->lock);
        st->cv.notify_all();
    }
    // The wait releases State::lock, which the mixer needs to finish its block and report itself
    // idle. After it nobody is using the PortAudio stream.
    s.mixer_cv.wait(lk, [&] { return s.mixer_idle; });
    if (s.pa) {
        PaStream* pa = s.pa;
        // Without a stream here the mixer cannot leave its wait, and the next BASS_Start opens a
        // new one. The abort drops sound still queued in the device instead of playing it out.
        s.pa = nullptr;
        Pa_AbortStream(pa);
        Pa_CloseStream(pa);
    }
}

// The caller has taken the stream out of State::streams and does not hold State::lock: the decode
// thread may need that lock to log a callback before it can end.
void free_stream(std::shared_ptr<Stream> st) {
    {
        std::lock_guard g(st->lock);
        st->quit = true;
        st->playing = false;
        st->cv.notify_all();
    }
    st->stop_io = true;
    // After the join no read or seek callback can be running or still to come, which the close
    // callback below relies on.
    if (st->decoder.joinable()) st->decoder.join();
    // Reached for streams that add_stream registered; when an open fails, the close callback is
    // not called.
    if (st->kind == Kind::User && st->procs) {
        note_callback(*st, "close");
        st->procs->close(st->user);
    }
}

std::string utf16_to_utf8(const char16_t* p) {
    std::string out;
    for (; *p; ++p) {
        std::uint32_t c = *p;
        if (c >= 0xD800 && c <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
            // Joins a surrogate pair: D83C DFB5 becomes 1F3B5, written below as the bytes F0 9F 8E
            // B5. The second unit may be read because the text ends with a zero unit. A surrogate
            // without its partner is encoded as it stands, in three bytes.
            c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<std::uint32_t>(p[1]) - 0xDC00);
            ++p;
        }
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// Registers an opened stream and starts its decode thread.
u32 add_stream(std::shared_ptr<Stream> st) {
    State& s = state();
    {
        std::lock_guard g(s.lock);
        // Asked again because another thread may have called BASS_Free while the source was being
        // opened.
        if (!s.initialized) return fail<u32>(E_INIT);
        st->handle = s.next_stream++;
        const u32 period = s.config.count(CONFIG_UPDATEPERIOD) ? s.config[CONFIG_UPDATEPERIOD] : 10;
        // Two update periods of sound, but at least 4096 frames: 100 ms at 48000 Hz gives 9600,
        // while 10 ms would give 960 and is raised.
        st->capacity_frames = std::max<std::size_t>(4096, static_cast<std::size_t>(period) * s.rate / 500);
        s.streams[st->handle] = st;
    }
    // Started once the handle is set, since the thread passes it to DSPs and to the log. It sleeps
    // until BASS_ChannelPlay.
    st->decoder = std::thread(decode_loop, st);
    t_error = OK;
    return st->handle;
}

// The 0 doubles as "not initialized", which is how the functions that open a stream test for it.
u32 current_rate() {
    State& s = state();
    std::lock_guard g(s.lock);
    return s.initialized ? s.rate : 0;
}

u32 config_value(u32 option, u32 fallback) {
    State& s = state();
    std::lock_guard g(s.lock);
    const auto it = s.config.find(option);
    return it == s.config.end() ? fallback : it->second;
}

}  // namespace

// ================================================================ the library's functions

FAKE_EXPORT u32 BASS_GetVersion() {
    State& s = state();
    std::lock_guard g(s.lock);
    t_error = OK;
    return s.script.version.value_or(0x02041200u);
}

FAKE_EXPORT i32 BASS_ErrorGetCode() { return t_error; }

FAKE_EXPORT i32 BASS_SetConfig(u32 option, u32 value) {
    State& s = state();
    i32 result = 1;
    {
        std::lock_guard g(s.lock);
        const auto refusal = s.script.refuse_config.find(option);
        if (refusal != s.script.refuse_config.end()) {
            result = fail<i32>(refusal->second);
        } else {
            s.config[option] = value;
            t_error = OK;
        }
    }
    // Outside the block above because record takes State::lock itself; the other logged functions
    // keep to the same order.
    record(fmt_call("BASS_SetConfig", option, value), result);
    return result;
}

FAKE_EXPORT i32 BASS_Init(i32 device, u32 freq, u32 flags, void* window, void* guid) {
    State& s = state();
    const auto done = [&](i32 r) {
        record(fmt_call("BASS_Init", device, freq, flags), r);
        return r;
    };
    // The first reason that applies is the answer, and a scripted one goes before the real checks.
    // Device -1 stands for the default; any other number must name an enabled entry of the list.
    const int refusal = [&] {
        std::lock_guard g(s.lock);
        if (s.script.refuse_init) return *s.script.refuse_init;
        if (s.initialized) return E_ALREADY;
        const bool known = device == -1 || (device >= 1 && static_cast<std::size_t>(device) <= s.devices.size() &&
                                            (s.devices[static_cast<std::size_t>(device) - 1].flags & DEVICE_ENABLED));
        if (!known) return E_DEVICE;
        if (freq == 0) return E_ILLPARAM;
        return OK;
    }();
    if (refusal != OK) return done(fail<i32>(refusal));
    // Paired with the Pa_Terminate in BASS_Free.
    if (Pa_Initialize() != paNoError) return done(fail<i32>(E_DEVICE));
    {
        std::lock_guard g(s.lock);
        s.initialized = true;
        s.device = device;
        // A script can make the device run at another rate than was asked: with 44100 asked and
        // info_freq 48000, streams, output and BASS_GetInfo all use 48000.
        s.rate = s.script.info_freq.value_or(freq);
        s.device_mix = std::make_shared<Channel>();
        s.device_mix->handle = DEVICE_MIX_HANDLE;
        s.mixer_quit = false;
        s.output_running = false;
        s.mixer_idle = true;
        // The new thread needs State::lock before it does anything, so it sees the fields above
        // complete. It then waits until BASS_Start opens an output.
        s.mixer = std::thread(mixer_loop);
    }
    t_error = OK;
    return done(1);
}

FAKE_EXPORT i32 BASS_Free() {
    State& s = state();
    std::vector<std::shared_ptr<Stream>> streams;
    std::thread mixer;
    {
        std::unique_lock lk(s.lock);
        if (!s.initialized) {
            lk.unlock();
            const i32 r = fail<i32>(E_INIT);
            record("BASS_Free()", r);
            return r;
        }
        stop_output_locked(s, lk);
        // The streams are moved out under the lock and freed after it, because freeing joins their
        // threads and calls the program's close callback.
        for (auto& [h, st] : s.streams) streams.push_back(st);
        s.streams.clear();
        s.mixer_quit = true;
        s.mixer_cv.notify_all();
        // Joined below without the lock, which the mixer needs to notice mixer_quit.
        mixer = std::move(s.mixer);
        s.initialized = false;
        s.device = -2;
        s.rate = 0;
        s.device_mix.reset();
    }
    for (auto& st : streams) free_stream(st);
    if (mixer.joinable()) mixer.join();
    // Comes after the output is closed and the mixer has ended, so nothing calls PortAudio any
    // more.
    Pa_Terminate();
    t_error = OK;
    record("BASS_Free()", 1);
    return 1;
}

FAKE_EXPORT u32 BASS_GetDevice() {
    State& s = state();
    std::lock_guard g(s.lock);
    if (!s.initialized) return fail<u32>(E_INIT, 0xFFFFFFFFu);
    t_error = OK;
    return static_cast<u32>(s.device);
}

FAKE_EXPORT i32 BASS_SetDevice(u32 device) {
    State& s = state();
    i32 r;
    {
        std::lock_guard g(s.lock);
        // One device is open at a time, so this succeeds for the current device and switches
        // nothing.
        if (s.initialized && static_cast<u32>(s.device) == device) {
            t_error = OK;
            r = 1;
        } else {
            r = fail<i32>(E_INIT);
        }
    }
    record(fmt_call("BASS_SetDevice", device), r);
    return r;
}

FAKE_EXPORT i32 BASS_GetDeviceInfo(u32 device, DEVICEINFO* info) {
    State& s = state();
    const i32 r = [&] {
        std::lock_guard g(s.lock);
        // The first number past the list fails with E_DEVICE, which is where a caller that counts
        // up from 1 stops.
        if (device == 0 || device > s.devices.size() || !info) return fail<i32>(E_DEVICE);
        const Device& d = s.devices[device - 1];
        // Points into the device list, so it is valid until fakebass_set_devices or fakebass_reset
        // replaces that list.
        info->name = d.name.c_str();
        info->driver = "stand-in";
        info->flags = d.flags;
        t_error = OK;
        return 1;
    }();
    record(fmt_call("BASS_GetDeviceInfo", device), r);
    return r;
}

FAKE_EXPORT i32 BASS_GetInfo(INFO* info) {
    State& s = state();
    const i32 r = [&] {
        std::lock_guard g(s.lock);
        if (!s.initialized || !info) return fail<i32>(E_INIT);
        // Fields that are not set below read as 0.
        std::memset(info, 0, sizeof *info);
        info->minbuf = 10;
        info->latency = 20;
        info->speakers = 2;
        info->freq = s.rate;
        t_error = OK;
        return 1;
    }();
    record("BASS_GetInfo()", r);
    return r;
}

FAKE_EXPORT i32 BASS_Start() {
    State& s = state();
    i32 r = 1;
    {
        std::unique_lock lk(s.lock);
        if (!s.initialized) {
            r = fail<i32>(E_INIT);
        } else if (s.script.refuse_start) {
            r = fail<i32>(*s.script.refuse_start);
        } else if (!s.output_running) {
            if (!s.pa) {
                PaStreamParameters params{};
                params.device = Pa_GetDefaultOutputDevice();
                const PaDeviceInfo* info = params.device == paNoDevice ? nullptr : Pa_GetDeviceInfo(params.device);
                if (!info) {
                    r = fail<i32>(E_DEVICE);
                } else {
                    params.channelCount = 2;
                    params.sampleFormat = paFloat32;
                    const u32 dev_buffer = s.config.count(CONFIG_DEV_BUFFER) ? s.config[CONFIG_DEV_BUFFER] : 30;
                    // The option is in milliseconds and PortAudio takes seconds, so 30 becomes
                    // 0.03. The device's own low latency is used when it is larger.
                    params.suggestedLatency = std::max(info->defaultLowOutputLatency, dev_buffer / 1000.0);
                    PaStream* pa = nullptr;
                    if (Pa_OpenStream(&pa, nullptr, &params, s.rate, paFramesPerBufferUnspecified, paNoFlag, nullptr,
                                      nullptr) != paNoError ||
                        Pa_StartStream(pa) != paNoError) {
                        // Set when the stream opened but would not start; it is closed so that a
                        // later BASS_Start can try afresh.
                        if (pa) Pa_CloseStream(pa);
                        r = fail<i32>(E_DEVICE);
                    } else {
                        s.pa = pa;
                        // The count starts again with each opened output, and so does the distance
                        // to a scripted hold.
                        s.written = 0;
                    }
                }
            }
            if (r) {
                s.output_running = true;
                s.mixer_cv.notify_all();
                t_error = OK;
            }
        } else {
            // Starting an output that already runs succeeds and changes nothing.
            t_error = OK;
        }
    }
    record("BASS_Start()", r);
    return r;
}

FAKE_EXPORT i32 BASS_Stop() {
    State& s = state();
    i32 r = 1;
    {
        std::unique_lock lk(s.lock);
        if (!s.initialized) {
            r = fail<i32>(E_INIT);
        } else {
            // Streams keep their playing flag, buffer and position, so they go on from there at
            // the next BASS_Start. Stopping an output that is not running succeeds too.
            stop_output_locked(s, lk);
            t_error = OK;
        }
    }
    record("BASS_Stop()", r);
    return r;
}

FAKE_EXPORT u32 BASS_StreamCreate(u32 freq, u32 chans, u32 flags, void* proc, void* user) {
    State& s = state();
    u32 r;
    {
        std::lock_guard g(s.lock);
        // STREAMPROC_DEVICE is the pointer value -2, that is all bits set but the lowest. It is
        // compared as a number and never called.
        const bool device_proc = reinterpret_cast<std::uintptr_t>(proc) == ~static_cast<std::uintptr_t>(1);
        if (!s.initialized)
            r = fail<u32>(E_INIT);
        else if (!device_proc)
            r = fail<u32>(E_NOTAVAIL);  // only the device's final mix is offered here
        else {
            // No new object is made: the final mix belongs to the device, and repeated calls give
            // the same handle.
            r = DEVICE_MIX_HANDLE;
            t_error = OK;
        }
    }
    const bool device_proc = reinterpret_cast<std::uintptr_t>(proc) == ~static_cast<std::uintptr_t>(1);
    record(fmt_call("BASS_StreamCreate", freq, chans, flags, std::string(device_proc ? "STREAMPROC_DEVICE" : "proc")), r);
    return r;
}

FAKE_EXPORT u32 BASS_StreamCreateFile(u32 filetype, const void* file, u64 offset, u64 length, u32 flags) {
    const auto done = [&](const std::string& name, u32 r) {
        record(fmt_call("BASS_StreamCreateFile", filetype, name, offset, length, flags), r);
        return r;
    };
    // Just a whole file given by name is accepted, not memory and not a part of a file.
    if (filetype != 0 || !file || offset != 0 || length != 0) return done("?", fail<u32>(E_ILLPARAM));
    const std::string path = (flags & UNICODE_FLAG) ? utf16_to_utf8(static_cast<const char16_t*>(file))
                                                    : std::string(static_cast<const char*>(file));
    const u32 rate = current_rate();
    if (rate == 0) return done(path, fail<u32>(E_INIT));
    struct stat info {};
    // Sorts out missing names and directories before FFmpeg sees them, so they answer E_FILEOPEN
    // and not a format error.
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return done(path, fail<u32>(E_FILEOPEN));
    auto st = std::make_shared<Stream>();
    st->kind = Kind::File;
    AVDictionary* options = nullptr;
    // Keeps a file that refers to other addresses, as a playlist does, from making FFmpeg open a
    // network connection.
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    // With the prefix, a name that contains a colon, such as "a:b.mp3", is not taken for a
    // protocol called "a".
    const std::string url = "file:" + path;
    const int err = avformat_open_input(&st->fmt, url.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (err < 0) return done(path, fail<u32>(err == AVERROR(ENOENT) || err == AVERROR(EACCES) ? E_FILEOPEN : E_FILEFORM));
    const int code = open_decoder(*st, rate);
    if (code != OK) return done(path, fail<u32>(code));
    return done(path, add_stream(st));
}

FAKE_EXPORT u32 BASS_StreamCreateFileUser(u32 system, u32 flags, const FILEPROCS* procs, void* user) {
    const auto done = [&](u32 r) {
        record(fmt_call("BASS_StreamCreateFileUser", system, flags), r);
        return r;
    };
    if (system != 0 || !procs || !procs->read || !procs->close || !procs->length || !procs->seek)
        return done(fail<u32>(E_ILLPARAM));
    const std::optional<int> refusal = [] {
        State& s = state();
        std::lock_guard g(s.lock);
        return s.script.refuse_file_user;
    }();
    if (refusal) return done(fail<u32>(*refusal));
    const u32 rate = current_rate();
    if (rate == 0) return done(fail<u32>(E_INIT));
    auto st = std::make_shared<Stream>();
    st->kind = Kind::User;
    // The pointer is kept and the table is not copied, so the table and `user` must stay valid
    // until the stream is freed.
    st->procs = procs;
    st->user = user;
    constexpr int kBuffer = 32768;
    auto* buf = static_cast<std::uint8_t*>(av_malloc(kBuffer));
    // Read-only, hence no write callback. The bare stream pointer is valid in the callbacks
    // because the stream owns this context.
    st->avio = avio_alloc_context(buf, kBuffer, 0, st.get(), &avio_read, nullptr, &avio_seek);
    if (!st->avio) {
        // The buffer passes to the context when that is made; if it was not, it is still to be
        // freed here.
        av_free(buf);
        return done(fail<u32>(E_MEM));
    }
    st->fmt = avformat_alloc_context();
    st->fmt->pb = st->avio;
    st->fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
    int err = avformat_open_input(&st->fmt, nullptr, nullptr, nullptr);
    if (err < 0) return done(fail<u32>(E_FILEFORM));
    const int code = open_decoder(*st, rate);
    // The program opened the source itself, so a failure to read it is reported as a matter of
    // format.
    if (code != OK) return done(fail<u32>(code == E_FILEOPEN ? E_FILEFORM : code));
    return done(add_stream(st));
}

FAKE_EXPORT u32 BASS_StreamCreateURL(const char* url, u32 offset, u32 flags, void* proc, void* user) {
    const std::string address = url ? url : "";
    const auto done = [&](u32 r) {
        record(fmt_call("BASS_StreamCreateURL", address, offset, flags), r);
        return r;
    };
    const u32 rate = current_rate();
    if (rate == 0) return done(fail<u32>(E_INIT));
    // An address without a colon is taken whole as the scheme and is refused below.
    const std::string scheme = address.substr(0, address.find(':'));
    if (scheme != "http" && scheme != "https") return done(fail<u32>(E_PROTOCOL));
    auto st = std::make_shared<Stream>();
    st->kind = Kind::Url;
    st->fmt = avformat_alloc_context();
    // Set before the open, so that it covers connecting as well as later reads.
    st->fmt->interrupt_callback = AVIOInterruptCB{&interrupt_cb, st.get()};
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "http,https,tcp,tls,crypto", 0);
    // The option is in milliseconds and FFmpeg wants microseconds: 5000 becomes 5000000.
    av_dict_set_int(&options, "timeout", static_cast<std::int64_t>(config_value(CONFIG_NET_TIMEOUT, 5000)) * 1000, 0);
    av_dict_set_int(&options, "rw_timeout", static_cast<std::int64_t>(config_value(CONFIG_NET_READTIMEOUT, 5000)) * 1000,
                    0);
    st->in_io = true;
    const int err = avformat_open_input(&st->fmt, address.c_str(), nullptr, &options);
    st->in_io = false;
    av_dict_free(&options);
    if (err < 0) return done(fail<u32>(map_open_error(err)));
    const int code = open_decoder(*st, rate);
    if (code != OK) return done(fail<u32>(code));
    return done(add_stream(st));
}

FAKE_EXPORT i32 BASS_StreamFree(u32 handle) {
    State& s = state();
    std::shared_ptr<Stream> st;
    {
        std::lock_guard g(s.lock);
        st = find_stream(s, handle);
        // Removed under the same lock that found it, so of two threads freeing one handle, the
        // second gets E_HANDLE.
        if (st) s.streams.erase(handle);
    }
    if (!st) {
        const i32 r = fail<i32>(E_HANDLE);
        record(fmt_call("BASS_StreamFree", handle), r);
        return r;
    }
    free_stream(st);
    t_error = OK;
    // Logged after the stream has gone, so the line of its close callback comes before this one.
    record(fmt_call("BASS_StreamFree", handle), 1);
    return 1;
}

FAKE_EXPORT i32 BASS_ChannelGetInfo(u32 handle, CHANNELINFO* info) {
    State& s = state();
    const i32 r = [&] {
        std::lock_guard g(s.lock);
        const auto st = find_stream(s, handle);
        if (!st || !info) return fail<i32>(E_HANDLE);
        std::memset(info, 0, sizeof *info);
        // The rate after resampling, not that of the source. Rate and channel count do not change
        // once a stream is registered, so State::lock is enough to read them.
        info->freq = st->rate;
        info->chans = st->chans;
        info->flags = SAMPLE_FLOAT;
        info->origres = 32;
        t_error = OK;
        return 1;
    }();
    record(fmt_call("BASS_ChannelGetInfo", handle), r);
    return r;
}

FAKE_EXPORT u64 BASS_ChannelGetLength(u32 handle, u32 mode) {
    State& s = state();
    const u64 r = [&] {
        std::lock_guard g(s.lock);
        const auto st = find_stream(s, handle);
        if (!st) return fail<u64>(E_HANDLE, U64_ERROR);
        if (mode != POS_BYTE || !st->length_frames) return fail<u64>(E_NOTAVAIL, U64_ERROR);
        t_error = OK;
        // Bytes of float samples: 120000 stereo frames are 960000 bytes.
        return static_cast<u64>(*st->length_frames) * st->chans * sizeof(float);
    }();
    record(fmt_call("BASS_ChannelGetLength", handle, mode), static_cast<long long>(r));
    return r;
}

FAKE_EXPORT u64 BASS_ChannelGetPosition(u32 handle, u32 mode) {
    State& s = state();
    std::shared_ptr<Stream> st;
    {
        std::lock_guard g(s.lock);
        st = find_stream(s, handle);
    }
    const u64 r = [&] {
        if (!st) return fail<u64>(E_HANDLE, U64_ERROR);
        if (mode != POS_BYTE) return fail<u64>(E_NOTAVAIL, U64_ERROR);
        std::lock_guard g(st->lock);
        t_error = OK;
        // With 4800 frames taken, 480 of them not yet written, a stereo stream reports 4320
        // frames, or 34560 bytes.
        return static_cast<u64>(st->position - st->unheard) * st->chans * sizeof(float);
    }();
    record(fmt_call("BASS_ChannelGetPosition", handle, mode), static_cast<long long>(r));
    return r;
}

FAKE_EXPORT double BASS_ChannelBytes2Seconds(u32 handle, u64 bytes) {
    State& s = state();
    const double r = [&] {
        std::lock_guard g(s.lock);
        const auto st = find_stream(s, handle);
        if (!st) return fail<double>(E_HANDLE, -1.0);
        t_error = OK;
        // The whole-number division drops an incomplete frame: 384004 bytes of stereo are 48000
        // frames, exactly one second at 48000 Hz.
        return static_cast<double>(bytes / (st->chans * sizeof(float))) / st->rate;
    }();
    // The log holds whole numbers, so the time is written in milliseconds; a failed call shows as
    // -1000.
    record(fmt_call("BASS_ChannelBytes2Seconds", handle, bytes), static_cast<long long>(std::llround(r * 1000)));
    return r;
}

FAKE_EXPORT u64 BASS_ChannelSeconds2Bytes(u32 handle, double seconds) {
    State& s = state();
    const u64 r = [&] {
        std::lock_guard g(s.lock);
        const auto st = find_stream(s, handle);
        if (!st) return fail<u64>(E_HANDLE, U64_ERROR);
        // Written as a negation so that NaN is refused along with negative times.
        if (!(seconds >= 0.0) || !std::isfinite(seconds)) return fail<u64>(E_ILLPARAM, U64_ERROR);
        t_error = OK;
        // Rounded to a frame before it is multiplied, so the result falls on a frame boundary: 0.5
        // s at 44100 Hz is 22050 frames, 176400 bytes in stereo.
        return static_cast<u64>(std::llround(seconds * st->rate)) * st->chans * sizeof(float);
    }();
    record(fmt_call("BASS_ChannelSeconds2Bytes", handle, seconds), static_cast<long long>(r));
    return r;
}

FAKE_EXPORT i32 BASS_ChannelSetPosition(u32 handle, u64 position, u32 mode) {
    State& s = state();
    std::shared_ptr<Stream> st;
    std::optional<int> refusal;
    {
        std::lock_guard g(s.lock);
        st = find_stream(s, handle);
        // Looked up by the whole mode with its flags, so a test can refuse a scanning seek and
        // leave the plain one working.
        const auto it = s.script.refuse_seek_mode.find(mode);
        if (it != s.script.refuse_seek_mode.end()) refusal = it->second;
    }
    const auto done = [&](i32 r) {
        record(fmt_call("BASS_ChannelSetPosition", handle, position, mode), r);
        return r;
    };
    if (!st) return done(fail<i32>(E_HANDLE));
    if (refusal) return done(fail<i32>(*refusal));
    // The low byte names the unit of the position; the bits above it are flags such as POS_SCAN.
    if ((mode & 0xFF) != POS_BYTE) return done(fail<i32>(E_NOTAVAIL));
    const std::int64_t target = static_cast<std::int64_t>(position / (st->chans * sizeof(float)));
    // The length itself is allowed as a target; anything past it is refused.
    if (st->length_frames && target > *st->length_frames) return done(fail<i32>(E_POSITION));
    // Waits until the block being decoded is in the buffer, then keeps the decode thread away from
    // the decoder until the seek is complete.
    std::lock_guard dl(st->decode_lock);
    if (st->kind == Kind::Url && !(st->fmt->pb && (st->fmt->pb->seekable & AVIO_SEEKABLE_NORMAL)))
        return done(fail<i32>(E_NOTAVAIL));
    const std::int64_t ts = av_rescale(target, AV_TIME_BASE, st->rate);
    // The target is also the upper limit, so FFmpeg lands at or before it. A later landing would
    // lose frames, while an earlier one is cut off in decode_block.
    int err = avformat_seek_file(st->fmt, -1, INT64_MIN, ts, ts, 0);
    // For a container that cannot seek to the place: goes to the start, from where decode_block
    // decodes and drops everything up to the target.
    if (err < 0 && (mode & POS_SCAN)) err = avformat_seek_file(st->fmt, -1, INT64_MIN, 0, 0, 0);
    if (err < 0) return done(fail<i32>(E_POSITION));
    // The decoder and the resampler both still hold sound from the old place, which would
    // otherwise come out in front of the new.
    avcodec_flush_buffers(st->dec);
    swr_close(st->swr);
    swr_init(st->swr);
    st->discard_until = target;
    st->next_frame = 0;
    {
        std::lock_guard g(st->lock);
        st->buffer.clear();
        // Set at once, so a caller that asks right after the seek gets the target although nothing
        // has been decoded yet.
        st->position = target;
        st->unheard = 0;
        st->eof = false;
        // The playing flag is left as it is: a stream that had reached its end needs
        // BASS_ChannelPlay to sound again.
        st->ended = false;
        st->cv.notify_all();
    }
    t_error = OK;
    return done(1);
}

FAKE_EXPORT i32 BASS_ChannelPlay(u32 handle, i32 restart) {
    State& s = state();
    std::shared_ptr<Stream> st;
    std::optional<int> refusal;
    {
        std::lock_guard g(s.lock);
        st = find_stream(s, handle);
        refusal = s.script.refuse_play;
    }
    i32 r = 1;
    if (!st) {
        r = fail<i32>(E_HANDLE);
    } else if (refusal) {
        r = fail<i32>(*refusal);
    } else {
        std::lock_guard g(st->lock);
        // Wakes the decode thread, which does nothing for a stopped stream. This works with the
        // output stopped too; the stream then reports ACTIVE_PAUSED_DEVICE.
        st->playing = true;
        st->ended = false;
        st->cv.notify_all();
        t_error = OK;
    }
    record(fmt_call("BASS_ChannelPlay", handle, restart), r);
    return r;
}

FAKE_EXPORT i32 BASS_ChannelStop(u32 handle) {
    State& s = state();
    std::shared_ptr<Stream> st;
    {
        std::lock_guard g(s.lock);
        st = find_stream(s, handle);
    }
    i32 r = 1;
    if (!st) {
        r = fail<i32>(E_HANDLE);
    } else {
        std::lock_guard g(st->lock);
        // Buffer and position are kept, so a later play goes on from here.
        st->playing = false;
        st->cv.notify_all();
        t_error = OK;
    }
    record(fmt_call("BASS_ChannelStop", handle), r);
    return r;
}

FAKE_EXPORT u32 BASS_ChannelIsActive(u32 handle) {
    State& s = state();
    std::shared_ptr<Stream> st;
    bool output_running = false;
    {
        std::lock_guard g(s.lock);
        st = find_stream(s, handle);
        output_running = s.output_running;
    }
    const u32 r = [&] {
        if (!st) return fail<u32>(E_HANDLE, ACTIVE_STOPPED);
        std::lock_guard g(st->lock);
        t_error = OK;
        if (!st->playing || st->ended) return ACTIVE_STOPPED;
        // Tested before the stall: with the device stopped nothing empties the buffer, so a wait
        // for data says nothing about playback.
        if (!output_running) return ACTIVE_PAUSED_DEVICE;
        // Waiting for data: its buffer ran dry while the file callbacks or the network wait.
        if (st->stalled || (st->buffer.empty() && !st->eof && st->in_io.load())) return ACTIVE_STALLED;
        return ACTIVE_PLAYING;
    }();
    record(fmt_call("BASS_ChannelIsActive", handle), r);
    return r;
}

FAKE_EXPORT i32 BASS_ChannelSetAttribute(u32 handle, u32 attrib, float value) {
    State& s = state();
    std::shared_ptr<Stream> st;
    {
        std::lock_guard g(s.lock);
        st = find_stream(s, handle);
    }
    i32 r = 1;
    if (!st) {
        r = fail<i32>(E_HANDLE);
    } else if (attrib != ATTRIB_BUFFER && attrib != ATTRIB_DOWNMIX) {
        r = fail<i32>(E_ILLTYPE);
    } else {
        if (attrib == ATTRIB_BUFFER && value > 0.0f) {
            std::lock_guard g(st->lock);
            // The value is in seconds: 0.5 at 48000 Hz gives 24000 frames, and very small values
            // end at 1024. Frames already in the buffer stay there.
            st->capacity_frames = std::max<std::size_t>(1024, static_cast<std::size_t>(value * st->rate));
        }
        t_error = OK;
    }
    record(fmt_call("BASS_ChannelSetAttribute", handle, attrib, value), r);
    return r;
}

// One build leaves this function out, as an older or broken library would.
#ifndef FAKE_BASS_WITHOUT_DSPEX
FAKE_EXPORT u32 BASS_ChannelSetDSPEx(u32 handle, void* proc, void* user, i32 priority, u32 flags) {
    State& s = state();
    std::shared_ptr<Channel> ch;
    u32 dsp = 0;
    std::uint64_t order = 0;
    {
        std::lock_guard g(s.lock);
        ch = find_channel(s, handle);
        const auto refusal = s.script.refuse_dsp.find(priority);
        if (!ch || !proc) {
            // Just the error code matters here: `dsp` stays 0, which skips the insertion below and
            // is the failure answer.
            fail<u32>(E_HANDLE);
        } else if (refusal != s.script.refuse_dsp.end()) {
            fail<u32>(refusal->second);
        } else {
            dsp = s.next_dsp++;
            order = s.dsp_order++;
        }
    }
    if (dsp) {
        // Taken after State::lock has been released. A running DSP holds this lock and may call a
        // function of this library that needs the other one, so holding both here could deadlock.
        std::lock_guard g(ch->dsp_lock);
        ch->dsps.push_back(Dsp{dsp, reinterpret_cast<DSPPROC>(proc), user, priority, order});
        // Stable, so equal priorities keep the order they were set in: adding a second 5 to 5 and
        // 1 gives the old 5, the new 5, then 1.
        std::stable_sort(ch->dsps.begin(), ch->dsps.end(),
                         [](const Dsp& a, const Dsp& b) { return a.priority > b.priority; });
        t_error = OK;
    }
    record(fmt_call("BASS_ChannelSetDSPEx", handle, priority, flags), dsp);
    return dsp;
}
#endif

FAKE_EXPORT i32 BASS_ChannelRemoveDSP(u32 handle, u32 dsp) {
    State& s = state();
    std::shared_ptr<Channel> ch;
    {
        std::lock_guard g(s.lock);
        ch = find_channel(s, handle);
    }
    i32 r = 0;
    if (!ch) {
        r = fail<i32>(E_HANDLE);
    } else {
        // Waits for a call of this channel's DSPs that is running now.
        std::lock_guard g(ch->dsp_lock);
        const auto it = std::find_if(ch->dsps.begin(), ch->dsps.end(), [&](const Dsp& d) { return d.handle == dsp; });
        if (it == ch->dsps.end()) {
            r = fail<i32>(E_HANDLE);
        } else {
            // Once this returns, the callback is neither running nor called again, so the caller
            // may free what its `user` pointer refers to.
            ch->dsps.erase(it);
            t_error = OK;
            r = 1;
        }
    }
    record(fmt_call("BASS_ChannelRemoveDSP", handle, dsp), r);
    return r;
}

// ================================================================ test controls

FAKE_EXPORT void fakebass_reset() {
    State& s = state();
    bool initialized;
    {
        std::lock_guard g(s.lock);
        initialized = s.initialized;
        s.script = Script{};
        // Lifted together with the scripted answers, so nothing a test set up is in force when the
        // device is closed.
        s.hold_after.reset();
        s.mixer_cv.notify_all();
    }
    // Called without the lock, which it takes itself. The log is cleared afterwards, so this call
    // leaves no line for the next test.
    if (initialized) BASS_Free();
    std::lock_guard g(s.lock);
    s.config.clear();
    s.devices = {{"Stand-in output", DEVICE_ENABLED | DEVICE_DEFAULT}};
    s.log.clear();
    s.next_stream = 0x10001;
    s.next_dsp = 0x30001;
}

FAKE_EXPORT void fakebass_script(const char* key, long long value, int error_code) {
    State& s = state();
    std::lock_guard g(s.lock);
    // For the keys that refuse one option, seek mode or priority, `value` names which and
    // `error_code` is the answer: "refuse_config" with 11 and 20 makes setting option 11 fail with
    // code 20. An unknown key changes nothing, and "clear" leaves a hold in place.
    const std::string k = key ? key : "";
    Script& sc = s.script;
    if (k == "version")
        sc.version = static_cast<u32>(value);
    else if (k == "info_freq")
        sc.info_freq = static_cast<u32>(value);
    else if (k == "refuse_config")
        sc.refuse_config[static_cast<u32>(value)] = error_code;
    else if (k == "refuse_init")
        sc.refuse_init = error_code;
    else if (k == "refuse_seek_mode")
        sc.refuse_seek_mode[static_cast<u32>(value)] = error_code;
    else if (k == "refuse_dsp")
        sc.refuse_dsp[static_cast<int>(value)] = error_code;
    else if (k == "refuse_start")
        sc.refuse_start = error_code;
    else if (k == "refuse_play")
        sc.refuse_play = error_code;
    else if (k == "refuse_file_user")
        sc.refuse_file_user = error_code;
    else if (k == "hold_after_frames") {
        // Not a scripted answer: the device itself stops taking sound after that many frames.
        if (value >= 0)
            s.hold_after = value;
        else
            s.hold_after.reset();
        // A mixer that waits at the old limit checks again and goes on if the new one allows it.
        s.mixer_cv.notify_all();
    }
    else if (k == "clear")
        sc = Script{};
}

FAKE_EXPORT void fakebass_set_devices(int count, const char* const* names, const unsigned* flags) {
    State& s = state();
    std::lock_guard g(s.lock);
    s.devices.clear();
    // Entry i becomes device number i + 1. The names are copied, and a null name becomes an empty
    // one.
    for (int i = 0; i < count; ++i) s.devices.push_back(Device{names[i] ? names[i] : "", flags[i]});
}

FAKE_EXPORT size_t fakebass_call_log(char* buffer, size_t size) {
    State& s = state();
    std::lock_guard g(s.lock);
    std::string all;
    for (const auto& line : s.log) all += line + "\n";
    if (buffer && size > 0) {
        // Leaves room for the closing zero; a log that does not fit is cut at the end.
        const std::size_t n = std::min(size - 1, all.size());
        std::memcpy(buffer, all.data(), n);
        buffer[n] = '\0';
    }
    // The size needed for the whole log with its closing zero, whatever was copied, so a caller
    // can ask with a null buffer first and then allocate.
    return all.size() + 1;
}

FAKE_EXPORT void fakebass_clear_log() {
    State& s = state();
    std::lock_guard g(s.lock);
    s.log.clear();
}

FAKE_EXPORT long long fakebass_query(const char* key) {
    State& s = state();
    const std::string k = key ? key : "";
    std::vector<std::shared_ptr<Channel>> channels;
    {
        std::lock_guard g(s.lock);
        if (k == "streams") return static_cast<long long>(s.streams.size());
        if (k == "initialized") return s.initialized ? 1 : 0;
        if (k == "output_running") return s.output_running ? 1 : 0;
        if (k == "rate") return s.rate;
        // The option's number follows the colon: "config:11" answers 5000 after that value was
        // set, and -1 while the option is unset.
        if (k.rfind("config:", 0) == 0) {
            const auto it = s.config.find(static_cast<u32>(std::stoul(k.substr(7))));
            return it == s.config.end() ? -1 : static_cast<long long>(it->second);
        }
        if (k != "dsps") return -1;
        for (auto& [h, st] : s.streams) channels.push_back(st);
        // Counting waits until State::lock is free again, because a running DSP may hold a
        // channel's dsp_lock for some time.
        if (s.device_mix) channels.push_back(s.device_mix);
    }
    long long n = 0;
    for (auto& ch : channels) {
        std::lock_guard g(ch->dsp_lock);
        n += static_cast<long long>(ch->dsps.size());
    }
    return n;
}
