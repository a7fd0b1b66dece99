#include "vantoli/services/playlist/playlists_meta_pump.h"

#include <algorithm>
#include <chrono>

#include "vantoli/core/bus_api.h"

namespace vantoli {

namespace {

// A flush request on its way serves the scanner's signals until it is delivered, or for this
// long: one that stays queued longer (a bus kept full) is joined by another.
constexpr std::int64_t FLUSH_REPOST_MS = 1000;

std::int64_t steady_ms() {
    return std::max<std::int64_t>(
        1, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
               .count());
}

}  // namespace

PlaylistsMetaPump::PlaylistsMetaPump(std::shared_ptr<PlaylistsWorkerPost> post) : _shared(std::make_shared<Shared>()) {
    _shared->post = std::move(post);
}

void PlaylistsMetaPump::start() {
    _thr.start("pl-meta-pump", [shared = _shared] { Shared::loop(shared); });
}

std::function<void()> PlaylistsMetaPump::notifier() const {
    // Every worker signals twice for each track it scans. While a flush request is on its way
    // the signal has nothing to add (that flush takes the changes when it is delivered), and the
    // pump's lock, which the bus thread shares when it queues scans, stays free.
    return [p = _shared] {
        if (!p->flush_on_its_way(steady_ms())) p->meta_evt.set();
    };
}

void PlaylistsMetaPump::request_flush() { _shared->request_flush(); }

void PlaylistsMetaPump::flush_arrived() { _shared->flush_posted_ms = 0; }

void PlaylistsMetaPump::wake() { _shared->meta_evt.set(); }

// One flush request at a time: signals that come while one waits are served by it, since it
// reads the change list only when it is delivered.
bool PlaylistsMetaPump::Shared::flush_on_its_way(std::int64_t now) const {
    const std::int64_t posted = flush_posted_ms.load();
    return posted != 0 && now - posted < FLUSH_REPOST_MS;
}

void PlaylistsMetaPump::Shared::request_flush() {
    const std::int64_t now = steady_ms();
    std::int64_t prev = flush_posted_ms.load();
    do {
        if (prev != 0 && now - prev < FLUSH_REPOST_MS) return;
    } while (!flush_posted_ms.compare_exchange_weak(prev, now));
    post->post(BusMessage(T_PLAYLISTS_SERVICE, PL_INTERNAL_META_FLUSH, QVariant(), 0, 0, T_PLAYLISTS_SERVICE));
}

void PlaylistsMetaPump::Shared::loop(const std::shared_ptr<Shared>& p) {
    const CancelToken& stop = p->post->stop;
    while (!stop.cancelled()) {
        p->meta_evt.wait();
        p->meta_evt.clear();
        if (stop.cancelled()) return;
        p->request_flush();
    }
}

}  // namespace vantoli
