/*
 * Turns the window's audio output commands into requests of the transport router, through a table
 * of handlers keyed by command name. A volume change goes to the view first and then through
 * `_post_volume`, which either gets it queued or keeps it in one of two retry slots, each with its
 * own timer. The slots share that code but no state, so a refused value on one side never delays
 * the other. Level meter settings take a separate path, a callback straight to the router.
 */
#include "vantoli/ui_bindings/qt/transport_adapter.h"

#include "vantoli/core/bus_payload.h"
#include "vantoli/core/errors.h"
#include "vantoli/core/text_rules.h"
#include "vantoli/ui/abstract/desktop_view_owner.h"
#include "vantoli/ui/abstract/transport_abstract_view.h"
#include "vantoli/ui/widgets/peek_widget.h"

namespace vantoli {

using namespace adapter_args;

TransportViewAdapter::TransportViewAdapter(std::shared_ptr<TransportAbstractView> view, DesktopViewOwner& owner)
    : _owner(owner), _view(std::move(view)) {
    name = QStringLiteral("TransportViewAdapter");
    router = std::make_shared<TransportUIRouter>(_view);
    // Volume handlers read VALUE with `need`, giving no default to fall back on.
    auto value_of = [](const QVariantMap& a) { return payload::to_int(need(a, QStringLiteral("VALUE"))); };
    _handlers = {
        {QStringLiteral("CMD_AUDIO_DEVICES_RESCAN"), [this](const QVariantMap&) { router->request_rescan_audiodevices(); }},
        {QStringLiteral("CMD_AUDIO_DEVICE_SELECT"),
         [this](const QVariantMap& a) {
             // A command without DEVICE_INDEX sends -1.
             router->request_select_device_index(payload::to_int(get(a, QStringLiteral("DEVICE_INDEX"), -1)));
         }},
        {QStringLiteral("CMD_PLAYBACK_BACKEND_SELECT"),
         [this](const QVariantMap& a) {
             router->request_select_backend(get(a, QStringLiteral("BACKEND_ID"), QString()));
         }},
        {QStringLiteral("CMD_AUDIO_SAMPLERATE"),
         [this](const QVariantMap& a) {
             const QVariant v = get(a, QStringLiteral("VALUE"), 0);
             // An empty value becomes 0 here, before `to_int` would have to convert it.
             router->request_set_samplerate(counts_as_empty(v) ? 0 : payload::to_int(v));
         }},
        {QStringLiteral("CMD_MAIN_VOLUME_A"), [this, value_of](const QVariantMap& a) { _set_volume(value_of(a), true); }},
        {QStringLiteral("CMD_MAIN_VOLUME_B"),
         [this, value_of](const QVariantMap& a) { _set_back_volume(value_of(a), true); }},
        {QStringLiteral("CMD_MINI_VOLUME_A"), [this, value_of](const QVariantMap& a) { _set_volume(value_of(a), false); }},
        {QStringLiteral("CMD_MINI_VOLUME_B"),
         [this, value_of](const QVariantMap& a) { _set_back_volume(value_of(a), false); }},
        {QStringLiteral("CMD_MAIN_MUTE_A"), [this](const QVariantMap&) { router->request_set_mute(-1); }},
        {QStringLiteral("CMD_MAIN_MUTE_B"), [this](const QVariantMap&) { router->request_set_mute_back(-1); }},
        {QStringLiteral("CMD_MINI_MUTE_A"), [this](const QVariantMap&) { router->request_set_mute(-1); }},
        {QStringLiteral("CMD_MINI_MUTE_B"), [this](const QVariantMap&) { router->request_set_mute_back(-1); }},
    };
    // The timers fire once per start; `_post_volume` starts them again after each refusal.
    for (Retry* r : {&_retry_a, &_retry_b}) {
        r->timer.setSingleShot(true);
        r->timer.setInterval(VOLUME_RETRY_MS);
    }
    // The value is passed as a copy, so `_post_volume` can reset or overwrite the slot it came
    // from. The view is not told again on a retry.
    connect(&_retry_a.timer, &QTimer::timeout, this, [this] {
        if (_retry_a.value) _post_volume(_retry_a, false, *_retry_a.value);
    });
    connect(&_retry_b.timer, &QTimer::timeout, this, [this] {
        if (_retry_b.value) _post_volume(_retry_b, true, *_retry_b.value);
    });
    _wire(_view->sources);
    StereoLevelMeter* meter = owner.meter_widget();
    if (!meter) throw TypeError("the window has no member 'meter_widget'");
    // The callback holds the router weakly, so the meter does not keep it alive; once it is gone,
    // settings changes are dropped.
    std::weak_ptr<TransportUIRouter> weak = router;
    meter->set_settings_change_callback([weak](const QVariantMap& settings) {
        if (auto r = weak.lock()) r->request_set_meter_settings(settings);
    });
}

// Example: 40 is refused and kept, and 20 ms later 55 arrives. If 55 is queued, the slot is
// emptied and the timer stopped, so the older 40 cannot follow and undo it. If 55 is refused too,
// it replaces 40.
void TransportViewAdapter::_post_volume(Retry& retry, bool back, std::int64_t value) {
    const bool queued = back ? router->request_set_volume_back(value) : router->request_set_volume(value);
    // Before the router is attached a request is dropped by design; only a refusal of the bus
    // itself is worth another try.
    if (queued || !router->has_publish()) {
        retry.value.reset();
        retry.timer.stop();
        return;
    }
    retry.value = value;
    // Starting a running timer restarts its full interval, so the wait counts from the latest
    // refusal.
    retry.timer.start();
}

// `main` reaches the view only; the request is the same from either window.
void TransportViewAdapter::_set_volume(std::int64_t value, bool main) {
    _view->on_set_volume(value, main);
    _post_volume(_retry_a, false, value);
}

void TransportViewAdapter::_set_back_volume(std::int64_t value, bool main) {
    _view->on_set_back_volume(value, main);
    _post_volume(_retry_b, true, value);
}

}  // namespace vantoli
