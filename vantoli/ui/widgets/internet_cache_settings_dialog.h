#pragma once

// The listener's control over the on-disk cache of remote audio: its size limit and how long an
// unused file is kept (two INI settings, applied at every start), the size cached now, and a
// button that empties the cache. The dialog talks to the cache only through its router.

#include <QSettings>
#include <QString>
#include <cstdint>
#include <optional>

#include "vantoli/backend/cache/media_cache_store.h"
#include "vantoli/ui/widgets/dialog_base.h"
#include "vantoli/ui_bindings/core/media_cache_router.h"

class QLabel;
class QPushButton;
class QSpinBox;

namespace vantoli {

inline const char* const MAX_SIZE_KEY = "internet_cache/max_size_gb";
inline const char* const RETENTION_KEY = "internet_cache/retention_days";

inline constexpr std::int64_t BYTES_PER_GB = 1073741824LL;

// Reads "internet_cache/max_size_gb" and "internet_cache/retention_days". A value that is
// missing, zero or no whole number (a hand-edited "abc" or "1e30") takes the default (the media
// cache's default size, 7 days); each value is then at least 1. The size in bytes saturates at the
// largest 64-bit count, so no stored size can wrap into a small or negative limit.
MediaCachePolicy saved_media_cache_policy(const QSettings& settings);

// The two stored values as the policy reads them, in GB and days (the dialog shows them bounded).
std::int64_t saved_cache_size_gb(const QSettings& settings);
std::int64_t saved_cache_retention_days(const QSettings& settings);

class InternetCacheSettingsDialog : public BaseDialog {
    Q_OBJECT
public:
    // `settings` must outlive the dialog; without a controller the size reads 0.0 MB and Save only
    // stores the settings.
    explicit InternetCacheSettingsDialog(QSettings& settings, QWidget* parent = nullptr,
                                         MediaCacheUIRouter* controller = nullptr);
    ~InternetCacheSettingsDialog() override;

    void accept() override;
    void done(int result) override;

    QSpinBox* max_size_gb = nullptr;
    QSpinBox* retention_days = nullptr;
    QLabel* size_label = nullptr;
    QPushButton* clear_button = nullptr;
    QPushButton* cancel_button = nullptr;
    QPushButton* save_button = nullptr;

private:
    void _update_size_label(std::int64_t size);
    void _on_cache_state(const MediaCachePolicyMap& policy, std::int64_t size_bytes, const QString& error);
    void _clear_all();
    void _unlisten();

    QSettings& _settings;
    MediaCacheUIRouter* _controller;
};

}  // namespace vantoli
