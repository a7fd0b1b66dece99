/*
 * Answers bookmark lookups from tables a test fills, and keeps the messages it receives. The bus
 * subscription hands a message to `_on_msg`, which records it, chooses the reply under the mutex
 * and posts it once the mutex is released. An answer has to be put in before the lookup it is
 * meant for arrives, because an id found in no table is refused at once.
 */
#include "scripted_bookmarks.h"

#include <QVariantList>
#include <optional>

#include "vantoli/core/bus_api.h"

namespace vantoli::test {

ScriptedBookmarks::ScriptedBookmarks(std::shared_ptr<EventBus> bus) : _bus(std::move(bus)) {
    _sub = _bus->subscribe(T_BOOKMARKS_SERVICE, [this](const BusMessagePtr& m) { _on_msg(m); });
}

ScriptedBookmarks::~ScriptedBookmarks() {
    // The handler holds a bare `this`, so it must be gone before the tables and the mutex are
    // destroyed.
    _bus->unsubscribe_and_wait(T_BOOKMARKS_SERVICE, _sub);
}

QVariantMap ScriptedBookmarks::record(std::int64_t bookmark_id, std::int64_t playlist_id, std::int64_t track_id,
                                      double position, const QString& path) {
    QVariantMap meta;
    meta.insert("path", path);
    QVariantMap r;
    r.insert("bookmark_id", QVariant::fromValue<qlonglong>(bookmark_id));
    r.insert("playlist_id", QVariant::fromValue<qlonglong>(playlist_id));
    r.insert("track_id", QVariant::fromValue<qlonglong>(track_id));
    r.insert("position", position);
    r.insert("track_metadata", meta);
    r.insert("state", QStringLiteral("track_valid"));
    r.insert("invalid_reason", QString());
    r.insert("created_at", QStringLiteral("2024-01-01T00:00:00"));
    return r;
}

void ScriptedBookmarks::put(std::int64_t bookmark_id, const QVariantMap& record) {
    std::lock_guard g(_m);
    _records[bookmark_id] = record;
}

void ScriptedBookmarks::refuse(std::int64_t bookmark_id, const QString& code, const QString& message) {
    std::lock_guard g(_m);
    // A refusal wins over a record stored for the same id, and a later one replaces it.
    _refusals[bookmark_id] = {code, message};
}

void ScriptedBookmarks::ignore(std::int64_t bookmark_id) {
    std::lock_guard g(_m);
    // Only the presence of the key counts; the stored value is not looked at.
    _ignored[bookmark_id] = true;
}

std::vector<BusMessagePtr> ScriptedBookmarks::received() const {
    std::lock_guard g(_m);
    return _received;
}

std::vector<BusMessagePtr> ScriptedBookmarks::received(std::int64_t opcode) const {
    std::vector<BusMessagePtr> out;
    std::lock_guard g(_m);
    for (const auto& m : _received)
        if (m->opcode == opcode) out.push_back(m);
    return out;
}

void ScriptedBookmarks::_on_msg(const BusMessagePtr& msg) {
    std::optional<BusMessage> answer;
    {
        std::lock_guard g(_m);
        // Recorded ahead of the opcode and ignore checks, so restores, invalidations and
        // unanswered lookups show up in `received` too.
        _received.push_back(msg);
        if (msg->opcode != BM_RESOLVE) return;
        const QVariantList p = msg->payload.toList();
        // A payload that is not a list of exactly one element becomes -1 and is refused as
        // INVALID_ID below.
        const std::int64_t bid = p.size() == 1 ? p.at(0).toLongLong() : -1;
        if (_ignored.count(bid)) return;
        const std::int64_t target = msg->reply_to != 0 ? msg->reply_to : T_PLAYBACK;
        const QVariant id = QVariant::fromValue<qlonglong>(bid);
        if (bid < 0) {
            answer.emplace(target, BME_RESOLVE_FAILED, QVariantList{id, QStringLiteral("INVALID_ID"), QString()},
                           msg->corr_id, 0, T_BOOKMARKS_SERVICE);
        } else if (auto r = _refusals.find(bid); r != _refusals.end()) {
            answer.emplace(target, BME_RESOLVE_FAILED, QVariantList{id, r->second.first, r->second.second},
                           msg->corr_id, 0, T_BOOKMARKS_SERVICE);
        } else if (auto rec = _records.find(bid); rec != _records.end()) {
            answer.emplace(target, BME_RESOLVED, QVariantList{rec->second}, msg->corr_id, 0, T_BOOKMARKS_SERVICE);
        } else {
            answer.emplace(target, BME_RESOLVE_FAILED,
                           QVariantList{id, QStringLiteral("BOOKMARK_NOT_FOUND"), QString()}, msg->corr_id, 0,
                           T_BOOKMARKS_SERVICE);
        }
    }
    // The other paths have returned by now, so `answer` is set. Posting outside the lock keeps
    // `_m` free for whatever the post sets off.
    _bus->post(std::move(*answer));
}

}  // namespace vantoli::test
