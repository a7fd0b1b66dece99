#pragma once

// The English catalogue of the texts with a count ("1 track", "2 tracks"), installed as the
// program's start installs it for an English interface, for as long as the object lives.

#include <QCoreApplication>
#include <QTranslator>
#include <QVariant>

#include "vantoli/app/ui_startup.h"

namespace vantoli::test {

class EnglishCatalogue {
public:
    EnglishCatalogue() { installed = load_translation(QCoreApplication::instance(), QStringLiteral("en")) &&
                                     QCoreApplication::instance()->property("translator").isValid(); }
    ~EnglishCatalogue() {
        QCoreApplication* app = QCoreApplication::instance();
        if (auto* t = qobject_cast<QTranslator*>(app->property("translator").value<QObject*>())) {
            QCoreApplication::removeTranslator(t);
            delete t;
        }
        app->setProperty("translator", QVariant());
    }
    EnglishCatalogue(const EnglishCatalogue&) = delete;
    EnglishCatalogue& operator=(const EnglishCatalogue&) = delete;

    // False when the catalogue is not where the program keeps it (the build compiles it there).
    bool installed = false;
};

}  // namespace vantoli::test
