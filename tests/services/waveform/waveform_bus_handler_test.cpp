// The waveform gateway on a real bus with the real service: the transport's events, settings
// requests, and the network flow fed with media cache replies as the media cache words them.

#include "vantoli/services/waveform/waveform_bus_handler.h"

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QTemporaryDir>
#include <filesystem>
#include <fstream>

#include "services/waveform/wave_tap.h"
#include "support/audio_gen.h"
#include "support/full_bus.h"
#include "support/qt_printers.h"
#include "support/wait.h"
#include "vantoli/services/waveform/waveform_service.h"

namespace vantoli {
namespace {

namespace fs = std::filesystem;
using waveform_test::playback_event;
using waveform_test::Wave;
using waveform_test::WaveTap;

// Plays the neighbours of the waveform gateway on a real bus and checks what it sends back:
// settings answers, wave events and requests to the media cache. The tests post transport events
// and media cache replies, the gateway handles them on its worker, and a WaveTap records the
// traffic. Posting returns before the message is handled, so a test must call drain(), ask() or
// one of the tap's waits before it reads gw().active() or counts events. The active track is the
// shared state: a media cache reply has an effect only if it fits the track that the last playback
// event set.
constexpr qint64 MiB = 1048576;

// Records log lines.
struct WaveLogLines : Logger {
    // Guards lines, which the gateway's worker appends to while the test thread searches it.
    std::mutex m;
    std::vector<std::string> lines;
    void log(LogLevel, const std::string& line) override {
        std::lock_guard g(m);
        lines.push_back(line);
    }
    // Matches any part of a line, so a test can look for a fixed beginning without knowing the
    // error text that follows it.
    bool has(const std::string& part) {
        std::lock_guard g(m);
        for (const auto& l : lines)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
};

class WaveformGatewayTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp.isValid());
        svc = WaveformService::create(bus, logger, tmp.path() + "/waves");
    }
    // The gateway stops first, while the bus it works on is still running.
    void TearDown() override {
        svc->bus_handler().shutdown();
        bus->shutdown(1.0);
    }
    test::BusTap& tap() { return waves.tap(); }
    WaveformBusHandler& gw() { return svc->bus_handler(); }

    // Posts a request to the waveform target and returns what came back to it once settled.
    std::vector<BusMessagePtr> ask(std::int64_t opcode, const QVariant& payload, std::int64_t corr = 7,
                                   std::int64_t reply_to = 0) {
        // Both counts are taken before the post, since the answer may arrive at once. This one
        // marks where the new messages begin; the next counts older answers with the same id, so
        // that reusing an id does not satisfy the wait early.
        const auto before = tap().all().size();
        const std::size_t seen = answered(corr);
        bus->post(BusMessage(T_WAVEFORM_SERVICE, opcode, payload, corr, reply_to, T_UI));
        // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
        // function that returns one.
        EXPECT_TRUE(tap().wait_count([&](const BusMessage& m) { return m.sender == T_WAVEFORM_SERVICE && m.corr_id == corr; },
                                     seen + 1));
        std::vector<BusMessagePtr> out;
        const auto all = tap().all();
        for (std::size_t i = before; i < all.size(); ++i)
            if (all[i]->sender == T_WAVEFORM_SERVICE && all[i]->corr_id == corr) out.push_back(all[i]);
        return out;
    }
    std::size_t answered(std::int64_t corr) {
        return tap().matching([&](const BusMessage& m) { return m.sender == T_WAVEFORM_SERVICE && m.corr_id == corr; }).size();
    }
    // Waits until the worker handled everything posted so far: a state request answered.
    void drain() {
        // Static, so the number goes on rising and no two drains share an id. The answer proves
        // that earlier posts are done only because the gateway handles its messages in the order
        // they were posted.
        static std::int64_t corr = 100000;
        ask(WF_REQUEST_STATE, QVariantList{}, ++corr);
    }
    void post(const BusMessage& m) { bus->post(m); }
    // Counts from the start of the test, so callers compare the numbers before and after a step.
    std::size_t entry_requests() const {
        return waves.tap().with_opcode(MC_CMD_REQUEST_ENTRY).size();
    }
    // The sender can be changed because the gateway takes entries from the media cache alone.
    void entry(const QString& url, const QVariantMap& e, std::int64_t sender = T_MEDIA_CACHE) {
        post(BusMessage(T_WAVEFORM_SERVICE, MCE_ENTRY, QVariantList{url, e}, 0, 0, sender));
    }
    // The number of values can be changed to build events of the wrong shape; six is the shape the
    // gateway accepts.
    void progress(const QString& path, const QString& status, std::int64_t sender = T_TRANSPORT, int values = 6) {
        QVariantList p{path, status, 0, 0, QVariantList{}, QString()};
        while (p.size() > values) p.removeLast();
        while (p.size() < values) p.append(0);
        post(BusMessage(T_WAVEFORM_SERVICE, TRE_MEDIA_CACHE_PROGRESS, p, 0, 0, sender));
    }
    // Mono at 44100 Hz, so the sample count is simply seconds times 44100. The point counts worked
    // out in the tests rest on this.
    QString wav(double seconds, const QString& name) {
        AudioParams s;
        s.codec = AudioCodec::WAV;
        s.seconds = seconds;
        s.sample_rate = 44100;
        s.channels = 1;
        s.file_name = name;
        return generate_audio(tmp.path(), s);
    }

    QTemporaryDir tmp;
    std::shared_ptr<WaveLogLines> logger = std::make_shared<WaveLogLines>();
    std::shared_ptr<EventBus> bus = std::make_shared<EventBus>();
    // Must be declared after bus, which its initialiser dereferences. Members are destroyed in
    // reverse order, so the service goes first, then the tap, then the bus.
    WaveTap waves{*bus};
    std::shared_ptr<WaveformService> svc;
};

TEST_F(WaveformGatewayTest, SettingsRequestsAreAnsweredToTheUserInterfaces) {
    struct Case {
        std::int64_t opcode;
        QVariant payload;
        std::int64_t reply;
        QVariant first;  // WFE_STATE: the reason; WFE_ERROR: the text
        qint64 wave_points;
    };
    // The rows run in order on one service, so each expected wave_points carries over from the
    // rows before it. The 0 leaves 512 in place, 1e300 is capped at 8192, and a refused value
    // leaves the last good one. Reordering rows changes what they must expect.
    const Case cases[] = {
        {WF_SET_WAVE_POINTS, QVariantList{512}, WFE_STATE, "set_wave_points", 512},
        {WF_SET_WAVE_POINTS, QVariantList{0}, WFE_STATE, "set_wave_points", 512},  // ignored, still answered
        {WF_SET_WAVE_POINTS, QVariantList{"  1000 "}, WFE_STATE, "set_wave_points", 1000},
        {WF_SET_WAVE_POINTS, QVariantList{1e300}, WFE_STATE, "set_wave_points", 8192},
        {WF_SET_WAVE_POINTS, QVariantList{}, WFE_ERROR, "Invalid wave points", 8192},
        {WF_SET_WAVE_POINTS, QVariantList{"abc"}, WFE_ERROR, "Invalid wave points", 8192},
        {WF_SET_WAVE_POINTS, QVariantList{std::nan("")}, WFE_ERROR, "Invalid wave points", 8192},
        {WF_SET_WAVE_POINTS, QVariantList{1, 2}, WFE_ERROR, "Invalid wave points", 8192},
        {WF_SET_WAVE_POINTS, QVariant(), WFE_ERROR, "Invalid wave points", 8192},
        {WF_SET_CHUNK_POINTS, QVariantList{"x"}, WFE_ERROR, "Invalid chunk points", 8192},
        {WF_SET_CHUNK_POINTS, QVariantList{32.9}, WFE_STATE, "set_chunk_points", 8192},
        {WF_SET_CACHE_MAX_MB, QVariantList{"abc"}, WFE_ERROR, "Invalid cache size", 8192},
        {WF_SET_CACHE_MAX_MB, QVariantList{-4}, WFE_STATE, "set_cache", 8192},
        {WF_REQUEST_STATE, QVariantList{}, WFE_STATE, "request_state", 8192},
        {WF_CLEAR_CACHE, QVariantList{}, WFE_STATE, "clear_cache", 8192},
        {WF_IMPORT_STATE_BYTES, QVariantList{}, WFE_STATE, "import", 2048},  // an empty blob: defaults
        {WF_IMPORT_STATE_BYTES, QVariantList{QByteArray(R"({"wave_points":300})")}, WFE_STATE, "import", 300},
        {WF_IMPORT_STATE_BYTES, QVariantList{QByteArray("{")}, WFE_ERROR, "Failed to import waveform settings", 300},
        {WF_IMPORT_STATE_BYTES, QVariantList{42}, WFE_ERROR, "Failed to import waveform settings", 300},
    };
    std::int64_t corr = 1;
    for (const Case& c : cases) {
        // The reply target named by the request does not matter: settings go to the interfaces.
        const auto replies = ask(c.opcode, c.payload, ++corr, 20);
        // Exactly one answer is expected per request, whether it was accepted, ignored or refused.
        ASSERT_EQ(replies.size(), 1u) << c.first.toString().toStdString();
        const BusMessage& r = *replies[0];
        EXPECT_EQ(r.target, T_UI);
        EXPECT_EQ(r.opcode, c.reply) << c.first.toString().toStdString();
        EXPECT_EQ(r.reply_to, 0);
        const QVariantList p = r.payload.toList();
        if (c.reply == WFE_STATE) {
            ASSERT_EQ(p.size(), 2);
            EXPECT_EQ(p[1], c.first);
            EXPECT_EQ(p[0].toMap().value("wave_points").toLongLong(), c.wave_points) << c.first.toString().toStdString();
            EXPECT_EQ(p[0].toMap().value("version"), 1);
        } else {
            EXPECT_EQ(p, QVariantList{c.first});
        }
    }
    // The row with 32.9 asked for another chunk size; 16 is what a fresh service exports.
    EXPECT_EQ(svc->chunk_points(), 16) << "reset by the import";
}

TEST_F(WaveformGatewayTest, StateBlobFollowsTheReplyTarget) {
    for (std::int64_t reply_to : {std::int64_t{0}, std::int64_t{T_UI}}) {
        // Adding the reply target to 40 gives each round its own id, so the second round cannot
        // pick up the answer to the first.
        const auto replies = ask(WF_EXPORT_STATE_BYTES, QVariantList{}, 40 + reply_to, reply_to);
        ASSERT_EQ(replies.size(), 1u);
        // A reply target of 0 means that none was named, and the blob then goes to storage.
        EXPECT_EQ(replies[0]->target, reply_to ? reply_to : T_STORAGE);
        EXPECT_EQ(replies[0]->opcode, WFE_STATE_BYTES);
        EXPECT_EQ(replies[0]->payload.toList(),
                  (QVariantList{4LL, QByteArray(R"({"version":1,"cache_max_mb":32,"wave_points":2048,"chunk_points":16})")}));
    }
}

TEST_F(WaveformGatewayTest, PlaybackEventsStartCancelAndLeaveBuilds) {
    const QString a = wav(1.0, "a.wav"), b = wav(1.0, "b.wav");
    post(playback_event(a, TR_STATE_PLAYING, 1000));
    // The active wave is read only after its end event has arrived; by then the worker has surely
    // set it.
    ASSERT_FALSE(waves.wait_any_end(1).isEmpty());
    const QString a_id = gw().active().wave_id;
    EXPECT_TRUE(waves.wave(a_id).done);
    EXPECT_EQ(gw().active().path, a);
    // Repeats, pauses, foreign senders and odd shapes start nothing.
    post(playback_event(a, TR_STATE_PLAYING, 1000));
    // A new duration alone does not restart a local file, whereas for a network track it leads to
    // a new request.
    post(playback_event(a, TR_STATE_PLAYING, 5));
    post(playback_event(a, TR_STATE_PAUSED, 1000));
    post(playback_event(a, 7, 1000));
    post(playback_event(b, TR_STATE_PLAYING, 1000, T_PLAYBACK));
    // Five values here and seven in the next post: a playback event must carry exactly six.
    post(BusMessage(T_WAVEFORM_SERVICE, TRE_PLAYBACK_STATE_CHANGED, QVariantList{1, 2, b, 1, 0.0}, 0, 0, T_TRANSPORT));
    post(BusMessage(T_WAVEFORM_SERVICE, TRE_PLAYBACK_STATE_CHANGED, QVariantList{1, 2, b, 1, 0.0, 0, 9}, 0, 0,
                    T_TRANSPORT));
    drain();
    EXPECT_EQ(waves.started_ids().size(), 1u);
    EXPECT_EQ(gw().active().wave_id, a_id);
    // A value that does not convert is logged and the worker goes on.
    post(BusMessage(T_WAVEFORM_SERVICE, TRE_PLAYBACK_STATE_CHANGED, QVariantList{1, 2, b, "abc", 0.0, 0}, 0, 0,
                    T_TRANSPORT));
    // The answer to this drain is itself the proof that the worker outlived the failed conversion.
    drain();
    EXPECT_TRUE(logger->has("handler error: "));
    // A stop, or an event without a path, clears the active wave; the same file then builds again.
    for (const BusMessage& stop : {playback_event(a, TR_STATE_STOPPED), playback_event("  ", TR_STATE_PLAYING)}) {
        post(stop);
        drain();
        EXPECT_EQ(gw().active().path, QString());
        EXPECT_EQ(gw().active().wave_id, QString());
        // Taken before the post, so that the three new events can be told from those of earlier
        // rounds.
        const std::size_t ended = waves.wave_events().size();
        post(playback_event(a, TR_STATE_PLAYING, 1000));
        ASSERT_TRUE(tap().wait_count(waveform_test::is_wave_event, ended + 3));  // a hit: start, chunk, done
        EXPECT_EQ(gw().active().wave_id, a_id);
    }
    // Two references to one file are two tracks.
    post(playback_event(a + "#t=0.100,0.500", TR_STATE_PLAYING, 400));
    drain();
    EXPECT_NE(gw().active().wave_id, a_id);
}

TEST_F(WaveformGatewayTest, NetworkTrackAsksTheMediaCacheAndBuildsFromItsReplies) {
    // The address only names the track; the test answers for the media cache with a local file.
    const QString url = "http://127.0.0.1:9/book/ch01.wav";
    const QString data = wav(10.0, "data.wav");  // stands for the media cache's data file
    const qint64 size = QFileInfo(data).size();

    post(playback_event(url, TR_STATE_PLAYING, 0));
    post(playback_event(url, TR_STATE_PLAYING, 20480));  // a changed duration asks again
    post(playback_event(url, TR_STATE_PLAYING, 20480));  // the same does not
    drain();
    const auto requests = tap().with_opcode(MC_CMD_REQUEST_ENTRY);
    // Three playback events lead to two requests: one for the new track and one for the changed
    // duration.
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& r : requests) {
        EXPECT_EQ(r->target, T_MEDIA_CACHE);
        EXPECT_EQ(r->reply_to, T_WAVEFORM_SERVICE);
        EXPECT_EQ(r->sender, T_WAVEFORM_SERVICE);
        EXPECT_EQ(r->payload.toList(), QVariantList{url});
    }
    EXPECT_EQ(gw().active().duration_ms, 20480);

    // Replies that start nothing.
    const QVariantMap partial{{"data_path", data}, {"prefix_bytes", size}, {"size", size}, {"complete", false}};
    // Each post from here on differs from a usable reply in one respect: another track, another
    // sender, a prefix that is no number, a null path, an empty entry, and no entry at all.
    entry("http://127.0.0.1:9/other.wav", partial);
    entry(url, partial, T_TRANSPORT);
    QVariantMap bad = partial;
    bad["prefix_bytes"] = "abc";
    entry(url, bad);
    // Starts again from the good entry, so that the null path is the only thing wrong with it.
    bad = partial;
    bad["data_path"] = QVariant::fromValue(nullptr);
    entry(url, bad);
    entry(url, {});
    post(BusMessage(T_WAVEFORM_SERVICE, MCE_ENTRY, QVariantList{url}, 0, 0, T_MEDIA_CACHE));
    // Without this the check below could run before the replies were handled and pass for no
    // reason.
    drain();
    EXPECT_TRUE(waves.started_ids().empty());

    // The whole file as a prefix, laid over a duration that is 2.048 times as long: 441000
    // samples at 441 per point fill 1000 of the 2048 points.
    entry(url, partial);
    const QString pid = waves.wait_any_end();
    ASSERT_FALSE(pid.isEmpty());
    // The id is made from the address, prefix, point count and duration, so a longer prefix or a
    // new duration gives a different wave.
    EXPECT_EQ(pid, WaveformService::_partial_wave_id(url, size, 2048, 20480));
    const Wave w = waves.wave(pid);
    EXPECT_TRUE(w.done);
    EXPECT_EQ(w.path, url);
    EXPECT_EQ(w.points, 2048);
    EXPECT_EQ(w.duration_ms, 20480);
    // 1000 points in chunks of 16 make 62 full chunks and one of 8. The full ones end with the
    // chunk at 976, and the short one starts at 992.
    ASSERT_EQ(w.chunks.size(), 63u);
    EXPECT_EQ(w.chunks[61], std::make_pair(qint64{976}, qint64{16}));
    EXPECT_EQ(w.chunks[62], std::make_pair(qint64{992}, qint64{8}));
    EXPECT_TRUE(fs::is_empty(svc->cache_dir())) << "partial waveforms are never stored";
    EXPECT_EQ(gw().active().partial_prefix_bytes, size);

    // Complete: the full waveform from the data file, under the track's own address; once.
    QVariantMap complete = partial;
    complete["complete"] = true;
    entry(url, complete);
    // Waits for the second end event, as the first belongs to the partial wave.
    const QString fid = waves.wait_any_end(2);
    const Wave full = waves.wave(fid);
    ASSERT_TRUE(full.done);
    EXPECT_EQ(full.path, url);
    // The length now comes from the decoded file, 10 seconds, and not from the 20480 ms that the
    // playback event claimed.
    EXPECT_EQ(full.duration_ms, 10000);
    // 2048 points at 16 a chunk need 128 chunks, where the partial wave stopped after 63.
    EXPECT_EQ(full.chunks.size(), 128u);
    EXPECT_EQ(gw().active().cache_wave_path, data);
    entry(url, complete);
    drain();
    EXPECT_EQ(waves.started_ids().size(), 2u);
    // One stored file after two builds: the partial one left nothing behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(svc->cache_dir()), fs::directory_iterator()), 1);
}

TEST_F(WaveformGatewayTest, PartialWaveformsWaitForTheirGrowthStep) {
    const QString url = "http://127.0.0.1:9/big.mp3";
    const QString data = tmp.path() + "/sparse.bin";  // not audio: the builds fail, silently
    // The file holds a single byte while the offers below claim many MiB. The growth rule works on
    // the numbers in the reply, so no large file is needed.
    std::ofstream(data.toStdString()) << "x";
    post(playback_event(url, TR_STATE_PLAYING, 600000));
    // Offers a prefix; returns the prefix of the partial waveform now expected.
    const auto offer = [&](qint64 prefix, qint64 size) {
        entry(url, {{"data_path", data}, {"prefix_bytes", prefix}, {"size", size}, {"complete", false}});
        drain();
        const auto active = gw().active();
        EXPECT_EQ(active.wave_id, WaveformService::_partial_wave_id(url, active.partial_prefix_bytes, 2048, 600000));
        return active.partial_prefix_bytes;
    };
    // Any first prefix starts one; then at least 2 MiB more, or a 32nd of a known size.
    EXPECT_EQ(offer(1, 0), 1);
    EXPECT_EQ(offer(10 * MiB, 0), 10 * MiB);
    // One byte short of the 2 MiB step from 10 MiB, so the earlier partial wave stays.
    EXPECT_EQ(offer(12 * MiB - 1, 0), 10 * MiB);
    EXPECT_EQ(offer(12 * MiB, 0), 12 * MiB);
    // 320 MiB divided by 32 is 10 MiB, so the next wave is due at 22 MiB and one byte less is
    // refused.
    EXPECT_EQ(offer(22 * MiB - 1, 320 * MiB), 12 * MiB);  // a step of 10 MiB
    EXPECT_EQ(offer(22 * MiB, 320 * MiB), 22 * MiB);
    // 32 MiB divided by 32 is 1 MiB, below the minimum step, so 2 MiB applies: 22 MiB goes to 24,
    // and the next would be due at 26.
    EXPECT_EQ(offer(24 * MiB, 32 * MiB), 24 * MiB);  // 32 MiB: the step stays 2 MiB
    EXPECT_EQ(offer(26 * MiB - 1, 32 * MiB), 24 * MiB);
    EXPECT_TRUE(tap().with_opcode(WFE_WAVE_ERROR).empty()) << "partial builds report no errors";

    // Without a duration no partial waveform is built.
    post(playback_event(url, TR_STATE_PLAYING, 0));
    drain();
    // With no partial wave left, any prefix would be enough to start one, so the missing duration
    // alone holds this one back.
    entry(url, {{"data_path", data}, {"prefix_bytes", 40 * MiB}, {"size", 0}, {"complete", false}});
    drain();
    EXPECT_EQ(gw().active().partial_prefix_bytes, 0);
    EXPECT_EQ(gw().active().wave_id, QString());
}

TEST_F(WaveformGatewayTest, ProgressEventsOfThePlayingTrackAskForItsEntry) {
    const QString url = "http://127.0.0.1:9/book/ch02.mp3";
    const QString segment = url + "#t=60.000,120.500";
    post(playback_event(segment, TR_STATE_PLAYING, 60500));
    drain();
    ASSERT_EQ(entry_requests(), 1u);
    // The request carries the address without its span, because the media cache holds whole files.
    EXPECT_EQ(tap().with_opcode(MC_CMD_REQUEST_ENTRY).back()->payload.toList(), QVariantList{url});
    struct Case {
        QString path, status;
        std::int64_t sender;
        int values;
        bool asks;
    };
    // Tracks are compared without their span, so progress on another segment of the same file
    // still asks. Among the statuses, the error, disabled and empty ones do not, nor does another
    // track, another sender or a wrong number of values.
    const Case cases[] = {
        {url, "caching", T_TRANSPORT, 6, true},
        {segment, "buffering_start", T_TRANSPORT, 6, true},
        {url + "#t=0.000,60.000", "buffering_seek", T_TRANSPORT, 6, true},
        {url, "complete", T_TRANSPORT, 6, true},
        {url, "buffering_error", T_TRANSPORT, 6, false},
        {url, "disabled", T_TRANSPORT, 6, false},
        {url, "", T_TRANSPORT, 6, false},
        {"http://127.0.0.1:9/book/ch03.mp3", "caching", T_TRANSPORT, 6, false},
        {url, "caching", T_UI, 6, false},
        {url, "caching", T_TRANSPORT, 5, false},
        {url, "caching", T_TRANSPORT, 7, false},
    };
    for (const Case& c : cases) {
        const std::size_t before = entry_requests();
        progress(c.path, c.status, c.sender, c.values);
        drain();
        EXPECT_EQ(entry_requests(), before + (c.asks ? 1 : 0)) << c.path.toStdString() << " " << c.status.toStdString();
    }
    // A local track's progress is none of this.
    const QString local = wav(0.2, "local.wav");
    post(playback_event(local, TR_STATE_PLAYING, 200));
    drain();
    const std::size_t before = entry_requests();
    // The same sender, status and shape as the first row that asks; only the local path makes the
    // difference.
    progress(local, "caching");
    drain();
    EXPECT_EQ(entry_requests(), before);
}

TEST_F(WaveformGatewayTest, SegmentOfANetworkTrackDecodesTheSameSpanOfTheDataFile) {
    const QString url = "http://127.0.0.1:9/book/all.wav";
    const QString data = wav(4.0, "all.wav");
    post(playback_event(url + "#t=1.000,2.000", TR_STATE_PLAYING, 1000));
    // Posted without a drain in between: the gateway handles messages in order, so the track is
    // active by the time its entry is read. A complete entry needs no prefix_bytes.
    entry(url, {{"data_path", data}, {"complete", true}, {"size", QFileInfo(data).size()}});
    const QString id = waves.wait_any_end();
    ASSERT_FALSE(id.isEmpty());
    const Wave w = waves.wave(id);
    ASSERT_TRUE(w.done);
    // The events keep the network address the listener is playing, while the decoding below uses
    // the data file with the same span added.
    EXPECT_EQ(w.path, url + "#t=1.000,2.000");
    EXPECT_EQ(w.duration_ms, 1000);
    EXPECT_EQ(gw().active().cache_wave_path, data + "#t=1.000,2.000");
}

// The state a save waits for comes from the worker, which waits for room on a full bus rather
// than lose it.
TEST_F(WaveformGatewayTest, OnAFullBusTheStateBlobStillReachesTheSave) {
    const auto arrived = [](const BusMessage& m) {
        return m.sender == T_WAVEFORM_SERVICE && m.opcode == WFE_STATE_BYTES && m.corr_id == 501 && m.target == T_APP_CONTEXT;
    };
    test::FullBus full(*bus);
    ASSERT_TRUE(full.fill(BusMessage(T_WAVEFORM_SERVICE, WF_EXPORT_STATE_BYTES, QVariantList{}, 501, T_APP_CONTEXT, 0)));
    // Checked before release() makes room, since afterwards a reply that waited could not be told
    // from one that never had to.
    EXPECT_TRUE(full.posts_waiting(1)) << "the worker did not wait for room";
    full.release();
    EXPECT_TRUE(tap().wait_count(arrived, 1, test::FullBus::HANG_GUARD_SEC)) << "it was lost";
    ASSERT_TRUE(full.drained());
}

TEST_F(WaveformGatewayTest, AfterShutdownNothingIsHandled) {
    // TearDown calls shutdown again, so a second call has to be harmless.
    gw().shutdown();
    bus->post(BusMessage(T_WAVEFORM_SERVICE, WF_REQUEST_STATE, QVariantList{}, 5, 0, T_UI));
    // ask() and drain() wait for an answer, and none comes after shutdown, so the test lets the
    // bus settle instead.
    ASSERT_TRUE(tap().settle());
    EXPECT_TRUE(tap().with_opcode(WFE_STATE).empty());
}

}  // namespace
}  // namespace vantoli
