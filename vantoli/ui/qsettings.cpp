#include "vantoli/ui/qsettings.h"

namespace vantoli {

std::unique_ptr<QSettings> qsettings() {
    return std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope, QString::fromLatin1(QSETTINGS_ORG),
                                       QString::fromLatin1(QSETTINGS_APP));
}

}  // namespace vantoli
