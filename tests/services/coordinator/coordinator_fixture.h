#pragma once

// The coordinator on a real bus. The test stands in for the playlists service: it reads the
// queries the coordinator posts and answers them; a scripted bookmarks peer answers bookmark
// lookups; every message is recorded by a tap.

#include <gtest/gtest.h>

#include <QVariantList>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/bus_tap.h"
#include "support/scripted_bookmarks.h"
#include "support/test_values.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/services/coordinator/coordinator_service.h"

namespace vantoli {

// A logger that keeps its lines.
class LinesLogger : public Logger {
public:
    void log(LogLevel level, const std::string& line) override {
        std::lock_guard g(_m);
        _lines.emplace_back(level, line);
    }
    std::vector<std::pair<LogLevel, std::string>> lines() const {
        std::lock_guard g(_m);
        return _lines;
    }

private:
    mutable std::mutex _m;
    std::vector<std::pair<LogLevel, std::string>> _lines;
};

struct CoordinatorFixture : ::testing::Test {
    std::shared_ptr<EventBus> bus = std::make_shared<EventBus>();
    test::BusTap tap{*bus};
    test::ScriptedBookmarks bookmarks{bus};
    std::shared_ptr<LinesLogger> logger = std::make_shared<LinesLogger>();
    std::shared_ptr<CoordinatorService> coord;

    void SetUp() override { make(); }
    void TearDown() override {
        coord.reset();
        bus->shutdown(1.0);
    }

    void make(int fifo = 32, double timeout = 30.0) {
        coord.reset();
        coord = CoordinatorService::create(bus, logger, fifo, timeout);
    }

    void cmd(std::int64_t op, const QVariant& payload = QVariantList{}) {
        bus->post(BusMessage(T_PLAYBACK, op, payload, 0, 0, T_UI));
    }
    void settle() { ASSERT_TRUE(tap.settle_all()); }

    // What the coordinator sent, in order.
    std::vector<BusMessagePtr> sent() const {
        return tap.matching([](const BusMessage& m) { return m.sender == T_PLAYBACK; });
    }
    std::vector<BusMessagePtr> sent(std::int64_t opcode) const {
        return tap.matching([opcode](const BusMessage& m) { return m.sender == T_PLAYBACK && m.opcode == opcode; });
    }
    // The opcodes the coordinator sent, in order, from message `from` on.
    std::vector<std::int64_t> sent_ops(std::size_t from = 0) const {
        std::vector<std::int64_t> out;
        const auto all = sent();
        for (std::size_t i = from; i < all.size(); ++i)
            if (all[i]->opcode != PB_INTERNAL_QUERY_TIMEOUT) out.push_back(all[i]->opcode);
        return out;
    }
    std::size_t sent_count() const { return sent().size(); }

    // The last playlists query.
    BusMessagePtr last_query() const {
        auto qs = tap.matching([](const BusMessage& m) {
            return m.sender == T_PLAYBACK && m.target == T_PLAYLISTS_SERVICE && m.corr_id != 0;
        });
        return qs.empty() ? nullptr : qs.back();
    }
    bool wait_sent(std::int64_t opcode, std::size_t n = 1) {
        return tap.wait_count([opcode](const BusMessage& m) { return m.sender == T_PLAYBACK && m.opcode == opcode; },
                              n);
    }

    // Answers as the playlists service would.
    void answer(std::int64_t corr, const QVariant& payload) {
        bus->post(BusMessage(T_PLAYBACK, PLE_TRACK_RESOLVED, payload, corr, 0, T_PLAYLISTS_SERVICE));
    }
    void finished(qlonglong pid, qlonglong tid, const QString& path = "/a.wav") {
        bus->post(BusMessage(T_PLAYBACK, TRE_FINISHED, QVariantList{pid, tid, path}, 0, 0, T_TRANSPORT));
    }
    // The transport failed: it stopped itself.
    void transport_error(const QString& text = "failed") {
        bus->post(BusMessage(T_PLAYBACK, TRE_ERROR, QVariantList{text}, 0, 0, T_TRANSPORT));
    }

    // Plays (pid, tid) through a play of the selection and an answer; returns once it was sent.
    void play(qlonglong pid, qlonglong tid, const QString& path = "/a.wav") {
        const auto plays = sent(TR_CMD_PLAY).size();
        cmd(PB_CMD_PLAY_SELECTED, QVariantList{pid, tid});
        settle();
        answer(last_query()->corr_id, QVariantList{pid, tid, path});
        ASSERT_TRUE(wait_sent(TR_CMD_PLAY, plays + 1));
    }
};

}  // namespace vantoli
