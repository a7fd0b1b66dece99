/*
 * Reads two stored numbers into a cache policy and lets the listener change them in a dialog. One
 * parser serves both the policy and the spin boxes, so they agree on what counts as a usable
 * value. While open, the dialog is registered with the router under its own address, and the size
 * label follows the states that arrive there. Save stores the values first and then hands them to
 * the router; closing ends the registration.
 */
#include "vantoli/ui/widgets/internet_cache_settings_dialog.h"

#include <QCoreApplication>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QString>
#include <QSpacerItem>
#include <QSpinBox>
#include <algorithm>
#include <limits>
#include <optional>

namespace vantoli {

namespace {

constexpr std::int64_t INT64_TOP = std::numeric_limits<std::int64_t>::max();

// A whole number written in decimal, with an optional sign; one too long for 64 bits saturates.
// Anything else (empty, a fraction, an exponent, letters) is no value.
std::optional<std::int64_t> whole_number(const QSettings& settings, const char* key) {
    const QVariant v = settings.value(QString::fromLatin1(key));
    if (!v.isValid()) return std::nullopt;
    const QString text = v.toString().trimmed();
    int i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
    // An empty text and a lone sign both end here, as neither has a digit.
    if (i == text.size()) return std::nullopt;
    std::int64_t value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < u'0' || text[i] > u'9') return std::nullopt;
        const int digit = text[i].unicode() - u'0';
        // The test comes before the multiplication, so the sum cannot overflow: after
        // 922337203685477580 a digit 7 gives exactly the top value, while an 8 saturates. A
        // saturated value stays there, yet the loop runs on, so a later letter still makes the
        // text no value.
        value = value > (INT64_TOP - digit) / 10 ? INT64_TOP : value * 10 + digit;
    }
    // The value lies between 0 and INT64_TOP, so its negation fits too.
    return negative ? -value : value;
}

// Missing and zero take the fallback, but a negative number counts as a value and is raised to 1:
// -5 gives 1. The fallback is returned as it is, so the caller must pass one of at least 1.
std::int64_t at_least_one(std::optional<std::int64_t> value, std::int64_t fallback) {
    if (!value || *value == 0) return fallback;
    return std::max<std::int64_t>(1, *value);
}

QString cache_tr(const char* text) { return QCoreApplication::translate("InternetCacheSettings", text); }

// Clamps in 64 bits before narrowing; the other way round, 4294967297 could wrap to 1 instead of
// stopping at the upper bound.
int bounded(std::int64_t v, int lo, int hi) { return static_cast<int>(std::clamp<std::int64_t>(v, lo, hi)); }

}  // namespace

MediaCachePolicy saved_media_cache_policy(const QSettings& settings) {
    MediaCachePolicy policy;
    const std::optional<std::int64_t> gb = whole_number(settings, "internet_cache/max_size_gb");
    // The default is taken in bytes, without a detour through whole GB that would round it down.
    if (!gb || *gb == 0) {
        policy.max_bytes = DEFAULT_MEDIA_CACHE_MAX_BYTES;
    } else {
        const std::int64_t whole_gb = std::max<std::int64_t>(1, *gb);
        // The largest count that still fits is 8589934591 GB; one more would overflow and
        // saturates instead.
        policy.max_bytes = whole_gb > INT64_TOP / BYTES_PER_GB ? INT64_TOP : whole_gb * BYTES_PER_GB;
    }
    policy.retention_days =
        at_least_one(whole_number(settings, "internet_cache/retention_days"), DEFAULT_MEDIA_CACHE_RETENTION_DAYS);
    return policy;
}

std::int64_t saved_cache_size_gb(const QSettings& settings) {
    // The division drops any part of a GB, so a default below 1 GB would come out as 0; the max
    // keeps the fallback at 1.
    return at_least_one(whole_number(settings, MAX_SIZE_KEY),
                        std::max<std::int64_t>(1, DEFAULT_MEDIA_CACHE_MAX_BYTES / BYTES_PER_GB));
}

std::int64_t saved_cache_retention_days(const QSettings& settings) {
    return at_least_one(whole_number(settings, RETENTION_KEY), DEFAULT_MEDIA_CACHE_RETENTION_DAYS);
}

InternetCacheSettingsDialog::InternetCacheSettingsDialog(QSettings& settings, QWidget* parent,
                                                         MediaCacheUIRouter* controller)
    : BaseDialog(cache_tr("Internet cache settings"), QString(), parent), _settings(settings), _controller(controller) {
    auto* page = new QWidget(this);
    page->setObjectName(QStringLiteral("DialogPage"));
    auto* form = new QFormLayout(page);
    form->setContentsMargins(16, 12, 16, 8);
    form->setSpacing(10);

    max_size_gb = new QSpinBox(page);
    max_size_gb->setRange(1, 1024);
    max_size_gb->setSuffix(QStringLiteral(" ") + cache_tr("GB"));
    // A stored 5000 shows as 1024, and Save then writes the 1024 back.
    max_size_gb->setValue(bounded(saved_cache_size_gb(settings), 1, 1024));
    max_size_gb->setMinimumHeight(20);
    form->addRow(cache_tr("Maximum total size:"), max_size_gb);

    retention_days = new QSpinBox(page);
    retention_days->setRange(1, 3650);
    retention_days->setSuffix(QStringLiteral(" ") + cache_tr("days"));
    retention_days->setValue(bounded(saved_cache_retention_days(settings), 1, 3650));
    retention_days->setMinimumHeight(20);
    form->addRow(cache_tr("Delete if unused for:"), retention_days);

    form->addItem(new QSpacerItem(0, 8, QSizePolicy::Fixed, QSizePolicy::Fixed));
    size_label = new QLabel(page);
    form->addRow(cache_tr("Currently cached:"), size_label);

    clear_button = new QPushButton(cache_tr("Clear all audio cache"), page);
    clear_button->setObjectName(QStringLiteral("internet_cache_clear_button"));
    configure_dialog_button(clear_button, 164);
    connect(clear_button, &QPushButton::clicked, this, &InternetCacheSettingsDialog::_clear_all);

    auto* row = new QHBoxLayout();
    cancel_button = new QPushButton(cache_tr("Cancel"), page);
    cancel_button->setObjectName(QStringLiteral("internet_cache_cancel_button"));
    save_button = new QPushButton(cache_tr("Save"), page);
    save_button->setObjectName(QStringLiteral("internet_cache_save_button"));
    configure_dialog_button(cancel_button);
    configure_dialog_button(save_button);
    save_button->setDefault(true);
    connect(cancel_button, &QPushButton::clicked, this, &QDialog::reject);
    connect(save_button, &QPushButton::clicked, this, &InternetCacheSettingsDialog::accept);
    row->addWidget(clear_button);
    row->addStretch(1);
    row->addWidget(cancel_button);
    row->addWidget(save_button);
    // Takes up the spare height, which keeps the button row at the bottom.
    form->addItem(new QSpacerItem(0, 0, QSizePolicy::Minimum, QSizePolicy::Expanding));
    form->addRow(row);

    vertical_layout->addWidget(page);
    setMinimumWidth(460);

    if (_controller) {
        // Registered before the request, so that an answer given at once is not missed. The label
        // must exist by now, as the callback writes to it.
        _controller->add_listener(this, [this](const MediaCachePolicyMap& policy, std::int64_t size,
                                               const QString& error) { _on_cache_state(policy, size, error); });
        _controller->request_initial_state();
    } else {
        _update_size_label(0);
    }
}

// A dialog destroyed without closing (its parent went while it ran) must not leave its listener,
// which points at it, in the router.
InternetCacheSettingsDialog::~InternetCacheSettingsDialog() { _unlisten(); }

// Runs from done() and again from the destructor, so removing a listener that is already gone must
// be harmless. The router is not owned and has to outlive the dialog.
void InternetCacheSettingsDialog::_unlisten() {
    if (_controller) _controller->remove_listener(this);
}

void InternetCacheSettingsDialog::_update_size_label(std::int64_t size) {
    // Counts 1048576 bytes to the MB, with one decimal: 1572864 bytes read "1.5 MB".
    size_label->setText(cache_tr("%1 MB").arg(QString::number(static_cast<double>(size) / 1048576.0, 'f', 1)));
}

void InternetCacheSettingsDialog::_on_cache_state(const MediaCachePolicyMap&, std::int64_t size_bytes,
                                                  const QString& error) {
    _update_size_label(size_bytes);
    // An error takes the place of the size just written; the next state without one shows the size
    // again.
    if (!error.isEmpty()) size_label->setText(error);
}

void InternetCacheSettingsDialog::_clear_all() {
    ChoiceDialog confirm(this, cache_tr("Clear audio cache"),
                         cache_tr("Delete all cached audio data? A file that is currently in use may remain until "
                                  "playback stops."),
                         {{QStringLiteral("cancel"), cache_tr("Cancel")}, {QStringLiteral("clear"), cache_tr("Clear")}},
                         QStringLiteral("cancel"));
    // An empty answer differs from "clear" as well, so only the explicit choice goes on. The label
    // is left alone here and changes only when the router reports a state.
    if (confirm.exec_choice() != std::optional<QString>(QStringLiteral("clear"))) return;
    if (_controller) _controller->clear_all();
}

void InternetCacheSettingsDialog::accept() {
    const int gb = max_size_gb->value();
    const int days = retention_days->value();
    _settings.setValue(QString::fromLatin1(MAX_SIZE_KEY), gb);
    _settings.setValue(QString::fromLatin1(RETENTION_KEY), days);
    _settings.sync();
    // The product needs 64 bits: 1024 GB are 1099511627776 bytes.
    if (_controller) _controller->configure(static_cast<std::int64_t>(gb) * BYTES_PER_GB, static_cast<std::int64_t>(days));
    BaseDialog::accept();
}

// QDialog's accept and reject both end in this virtual, so one override covers either way of
// closing. The listener goes first, before the base announces the result.
void InternetCacheSettingsDialog::done(int result) {
    _unlisten();
    BaseDialog::done(result);
}

}  // namespace vantoli
