// What a browser sends the remote: WebSocket text messages (read as JSON, normalised and
// dispatched through the command table) and plain HTTP requests (Host and Origin checks, the
// route table, the page choice, the command body). No input may crash, hang or post a bus
// message outside the command table: a tap on the bus traps on any other opcode the remote sends.
//
// Input: the first byte picks the road. WebSocket: the rest is the message text. HTTP: the rest
// is split at line feeds into method, path, query "view", Host, Origin, User-Agent, and the body
// (everything after the sixth line feed). Connection: the rest is what a client sent on its
// connection, read by the server's request reader (with small limits, so that they are reached),
// and a head it takes is answered with the bytes after it as the body.
#include <QCoreApplication>
#include <QList>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>

#include "fuzz_support.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/core/event_bus.h"
#include "vantoli/ui/web/web_app.h"

namespace {

using namespace vantoli;

struct Remote {
    std::shared_ptr<EventBus> bus = std::make_shared<EventBus>(4096);
    std::unique_ptr<WebApp> app;

    Remote() {
        static const std::set<std::int64_t> allowed = {
            PB_CMD_PLAY_SELECTED, PB_CMD_PLAY_CURRENT_OR_FIRST, PB_CMD_NEXT, PB_CMD_PREV, PB_CMD_STOP, PB_CMD_PAUSE,
            PB_CMD_SEEK, PB_CMD_PLAY_BOOKMARK, TR_CMD_REQUEST_STATE, TR_CMD_REQUEST_DEVICES, TR_CMD_SELECT_DEVICE,
            TR_CMD_SET_VOLUME, TR_CMD_SET_VOLUME_BACK, TR_CMD_SET_MUTE, TR_CMD_SET_BACK_MUTE,
            TR_CMD_SET_OUTPUT_SAMPLE_RATE, TR_CMD_SET_RESAMPLE_ENABLED, TR_CMD_REQUEST_BACKENDS, TR_CMD_SET_BACKEND,
            PL_SET_ACTIVE, PL_GET_SNAPSHOT, BM_REQUEST_STATE, BM_DELETE, BM_CLEAR, WF_REQUEST_STATE, UI_EV_WEB_READY,
            // The pages' notice of a state file put aside is asked of storage as the remote starts.
            ST_REQUEST_SET_ASIDE,
            // So is the launch service's record of the files an add left out.
            CLI_REQUEST_LEFT_OUT};
        bus->subscribe(T_ALL, [](const BusMessagePtr& m) {
            if (m->sender == T_UI && !allowed.count(m->opcode)) __builtin_trap();
        });
        // No service answers here: a state read is answered at once from the views' records, as it
        // is once the stored state is in, instead of waiting for it.
        WebOptions options;
        options.limits.state_wait_ms = 0;
        app = create_web_app(bus, nullptr, options);
    }
};

Remote& remote() {
    static int argc = 1;
    static char name[] = "fuzz_web_remote";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* qapp = new QCoreApplication(argc, argv);
    (void)qapp;
    static Remote* r = new Remote();
    return *r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    Remote& r = remote();
    const QByteArray rest = vantoli::fuzz::bytes(data + 1, size - 1);
    if (data[0] % 3 == 0) {
        (void)r.app->handle_ws_text(QString::fromUtf8(rest));
        return 0;
    }
    if (data[0] % 3 == 2) {
        WebHttpLimits limits;
        limits.max_head_bytes = 512;
        limits.max_body_bytes = 256;
        const std::string_view bytes(rest.constData(), static_cast<std::size_t>(rest.size()));
        const WebHeadRead h = read_request_head(bytes, limits);
        switch (h.kind) {
            case WebHeadRead::incomplete:
                // Only a head that may still end within the limit is waited for.
                if (bytes.size() >= std::size_t(limits.max_head_bytes) || h.head_bytes != 0) __builtin_trap();
                return 0;
            case WebHeadRead::refused:
                if (h.status < 400 || h.status > 505) __builtin_trap();
                return 0;
            case WebHeadRead::complete:
                break;
        }
        if (h.head_bytes == 0 || h.head_bytes > bytes.size() || h.head_bytes > std::size_t(limits.max_head_bytes) ||
            h.head.content_length < 0 || h.head.content_length > limits.max_body_bytes)
            __builtin_trap();
        if (h.head.websocket_upgrade) return 0;
        WebRequest req = h.head.request;
        req.body = rest.mid(qsizetype(h.head_bytes), qsizetype(h.head.content_length));
        const WebAnswer a = r.app->handle_request(req);
        if (a.status < 200 || a.status > 599) __builtin_trap();
        return 0;
    }
    const QList<QByteArray> parts = rest.split('\n');
    auto part = [&parts](int i) { return i < parts.size() ? parts[i] : QByteArray(); };
    WebRequest req;
    req.method = part(0).toStdString();
    req.path = QString::fromUtf8(part(1));
    req.view = QString::fromUtf8(part(2));
    req.host = part(3);
    req.has_host = !req.host.isEmpty();
    req.origin = part(4);
    req.user_agent = part(5);
    qsizetype at = 0;
    for (int line = 0; line < 6 && at >= 0; ++line) {
        const qsizetype end = rest.indexOf('\n', at);
        at = end < 0 ? -1 : end + 1;
    }
    req.body = at >= 0 ? rest.mid(at) : QByteArray();
    const WebAnswer a = r.app->handle_request(req);
    if (a.status < 200 || a.status > 599) __builtin_trap();
    return 0;
}
