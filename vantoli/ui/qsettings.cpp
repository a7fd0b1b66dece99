#include "vantoli/ui/qsettings.h"

#include <QCoreApplication>
#include <QPointer>

namespace vantoli {

std::unique_ptr<QSettings> qsettings() {
    return std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope, QString::fromLatin1(QSETTINGS_ORG),
                                       QString::fromLatin1(QSETTINGS_APP));
}

QSettings* shared_qsettings() {
    // Gone with the application object; a later application gets a new one.
    static QPointer<QSettings> shared;
    if (!shared) {
        shared = qsettings().release();
        shared->setParent(QCoreApplication::instance());
    }
    return shared;
}

}  // namespace vantoli
