#pragma once

// What the listener is told when saved state could not be read and was put aside beside the
// state file (which part, and where the file now lies), or when the state cannot be saved at all
// (and why). One text for the desktop window and the browser remote alike.

#include <QString>
#include <QVariantMap>
#include <cstdint>

namespace vantoli {

QString state_notice_title();
// The one button of the desktop window's notice.
QString state_notice_ok();
// `key` is the store key whose blob was copied, or one of the SET_ASIDE_STATE_FILE keys for the
// state file; `lost` what its owner left out of a blob it otherwise read (empty: none of it could
// be read).
QString state_notice_text(std::int64_t key, const QString& path, const QVariantMap& lost = {});
// That the state is not being saved, and why: `reason` is one of the NOT_SAVING_ reasons, `path`
// the file or folder it is about, `detail` the system's own words.
QString not_saving_text(std::int64_t reason, const QString& path, const QString& detail);

}  // namespace vantoli
