// Events on the user interface's target as the routers read them: any payload, for every opcode
// a router takes. A payload that does not convert is the project's ValueError, TypeError or
// IndexError and nothing else; no payload may crash a router or reach undefined behaviour (the
// sanitizers watch the conversions of reals to integers).
//
// Input: the first byte picks the opcode, the second the correlation id; the rest is a JSON
// document for the payload, in which the texts "NaN", "Infinity" and "-Infinity" stand for
// those reals (JSON has no spelling of its own for them).
#include <QByteArray>
#include <QJsonDocument>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <vector>

#include "vantoli/core/bus_api.h"
#include "vantoli/core/errors.h"
#include "vantoli/ui_bindings/core/book_library_router.h"
#include "vantoli/ui_bindings/core/bookmarks_router.h"
#include "vantoli/ui_bindings/core/coordinator_router.h"
#include "vantoli/ui_bindings/core/media_cache_router.h"
#include "vantoli/ui_bindings/core/playlists_router.h"
#include "vantoli/ui_bindings/core/state_notice_router.h"
#include "vantoli/ui_bindings/core/transport_router.h"
#include "vantoli/ui_bindings/core/vst_router.h"
#include "vantoli/ui_bindings/core/waveform_router.h"

namespace {

using namespace vantoli;

struct AnyCoordinatorView : CoordinatorView {
    bool offers(Op) const override { return true; }
};
struct AnyPlaylistsView : PlaylistsView {
    bool offers(Op) const override { return true; }
};
struct AnyTransportView : TransportView {
    bool offers(Op) const override { return true; }
    void set_play_progress(const QVariant&, const QVariant&, const QVariant&, const QVariant&, const QVariant&,
                           const QVariant&, const QVariant&, const QVariant&) override {}
};
struct AnyBookmarksView : BookmarksView {
    bool offers(Op) const override { return true; }
};
struct AnyBookLibraryView : BookLibraryView {
    bool offers(Op) const override { return true; }
};
struct AnyVstView : VstView {
    bool offers(Op) const override { return true; }
};
struct AnyStateNoticeView : StateNoticeView {
    bool offers(Op) const override { return true; }
};
struct AnyWaveFormView : WaveFormView {
    bool offers(Op) const override { return true; }
    void set_state(const QVariant&, const QVariant&) override {}
    void begin_wave(const QVariant&, const QVariant&, const QVariant&, const QVariant&) override {}
    void apply_chunk(const QVariant&, const QVariant&, const QVariant&, const QVariant&) override {}
    void finish_wave(const QVariant&) override {}
    void show_error(const QVariant&) override {}
};

QVariant with_reals(const QVariant& v) {
    if (v.typeId() == QMetaType::QString) {
        const QString s = v.toString();
        if (s == QLatin1String("NaN")) return std::nan("");
        if (s == QLatin1String("Infinity")) return std::numeric_limits<double>::infinity();
        if (s == QLatin1String("-Infinity")) return -std::numeric_limits<double>::infinity();
        return v;
    }
    if (v.typeId() == QMetaType::QVariantList) {
        QVariantList out;
        for (const QVariant& e : v.toList()) out.append(with_reals(e));
        return out;
    }
    if (v.typeId() == QMetaType::QVariantMap) {
        QVariantMap out;
        const QVariantMap m = v.toMap();
        for (auto it = m.begin(); it != m.end(); ++it) out.insert(it.key(), with_reals(it.value()));
        return out;
    }
    return v;
}

struct Routers {
    std::shared_ptr<MediaCacheUIRouter> media_cache = std::make_shared<MediaCacheUIRouter>();
    std::vector<std::shared_ptr<DomainRouter>> all{
        std::make_shared<CoordinatorUIRouter>(std::make_shared<AnyCoordinatorView>()),
        std::make_shared<PlaylistsUIRouter>(std::make_shared<AnyPlaylistsView>()),
        std::make_shared<TransportUIRouter>(std::make_shared<AnyTransportView>()),
        std::make_shared<BookmarksUIRouter>(std::make_shared<AnyBookmarksView>()),
        std::make_shared<WaveFormUIRouter>(std::make_shared<AnyWaveFormView>()),
        std::make_shared<BookLibraryUIRouter>(std::make_shared<AnyBookLibraryView>()),
        std::make_shared<VstUIRouter>(nullptr, std::make_shared<AnyVstView>()),
        std::make_shared<StateNoticeUIRouter>(std::make_shared<AnyStateNoticeView>()),
        media_cache,
    };
    std::vector<std::int64_t> opcodes;

    Routers() {
        // Requests go nowhere: a snapshot asked for after all playlists are removed is dropped.
        for (const auto& r : all) r->set_publish([](std::int64_t, std::int64_t, const QVariant&, std::int64_t) {});
        // The cache's listener: a size below 0 never reaches it.
        static int owner = 0;
        media_cache->add_listener(&owner, [](const MediaCachePolicyMap&, std::int64_t size_bytes, const QString&) {
            if (size_bytes < 0) __builtin_trap();
        });
        for (std::int64_t op = 0; op < 2200; ++op)
            for (const auto& r : all)
                if (r->op_filter(op)) {
                    opcodes.push_back(op);
                    break;
                }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Routers routers;
    if (size < 2) return 0;
    const std::int64_t op = routers.opcodes[data[0] % routers.opcodes.size()];
    const std::int64_t corr = data[1];
    const QByteArray json(reinterpret_cast<const char*>(data + 2), static_cast<qsizetype>(size - 2));
    const QJsonDocument doc = QJsonDocument::fromJson(json);
    const QVariant payload = with_reals(doc.isNull() ? QVariant(QString::fromUtf8(json)) : doc.toVariant());
    const BusMessage msg(T_UI, op, payload, corr);
    for (const auto& r : routers.all) {
        if (!r->op_filter(op)) continue;
        try {
            r->on_bus_msg(msg);
        } catch (const vantoli::Error&) {
            // A payload that does not convert: the gateway logs it and goes on.
        } catch (const std::exception&) {
            __builtin_trap();  // any other failure escapes the project's error kinds
        }
    }
    if (routers.media_cache->size_bytes() < 0) __builtin_trap();
    return 0;
}
