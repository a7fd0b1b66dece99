#pragma once

// What the listener is told when saved state could not be read and was put aside beside the
// state file (which part, and where the file now lies), or when the state cannot be saved at all
// (and why). One text for the desktop window and the browser remote alike.

#include <QString>
#include <QVariantMap>
#include <cstdint>

#include "vantoli/core/bus_api_payloads.h"

namespace vantoli {

QString state_notice_title();
// The one button of the desktop window's notice.
QString state_notice_ok();
// `key` is the store key whose blob was copied, or one of the SET_ASIDE_STATE_FILE keys for the
// state file; `lost` what its owner left out of a blob it otherwise read (empty: none of it could
// be read).
QString state_notice_text(std::int64_t key, const QString& path, const QVariantMap& lost = {});
// The same for an announcement as storage makes it: also a part restored from the save before,
// and a copy that could not be kept.
QString state_notice_text(const wire::SetAside& entry);
// That a part's stored state is kept unread this session, so what changes in it is not saved.
QString key_not_saved_text(std::int64_t key);
// That the state is not being saved, and why: `reason` is one of the NOT_SAVING_ reasons, `path`
// the file or folder it is about, `detail` the system's own words.
QString not_saving_text(std::int64_t reason, const QString& path, const QString& detail);

}  // namespace vantoli
