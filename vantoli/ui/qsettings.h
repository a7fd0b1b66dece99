#pragma once

// The desktop window's own settings file: one per-user INI store (window geometry, style, default
// cover, plug-in editor placement, the internet cache limits, the waveform animation). Every
// other setting of the program (the interface language, the browser interface's address, the
// update preferences) lives in Qt's default native store; the two carry the same organisation
// and application name but are separate stores.

#include <QSettings>
#include <memory>

namespace vantoli {

inline constexpr const char* QSETTINGS_ORG = "vantoli";
inline constexpr const char* QSETTINGS_APP = "vantoli";

// A new settings object on the INI store ("vantoli/vantoli.ini" in Qt's per-user location for INI
// settings), owned by the caller. It names the same file whether or not the application's names
// have been set. GUI thread only, like every user of the store.
std::unique_ptr<QSettings> qsettings();

// The one settings object on the INI store that the readers on the window's hot paths share (each
// track list's row painter, the file dialogs' start folder), made at the first call and owned by
// the application object. A new settings object first writes out, and syncs to the disk, the
// changes another one still holds (the window's geometry stored at its show, for one): made in a
// bus delivery, that write holds the window up. GUI thread only.
QSettings* shared_qsettings();

}  // namespace vantoli
