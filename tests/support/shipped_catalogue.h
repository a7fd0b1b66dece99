#pragma once

// A catalogue of the program's as it ships, made by the build's lrelease from its .ts file into a
// folder of its own, and installed while this lives: the texts a test reads then are the
// translations a listener gets.

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <QTranslator>

namespace vantoli::test {

class ShippedCatalogue {
public:
    // `locale` names the file, as "ru_RU" for ru_RU.ts.
    explicit ShippedCatalogue(const QString& locale = QStringLiteral("ru_RU")) {
        const QString lrelease = QLibraryInfo::path(QLibraryInfo::BinariesPath) + "/lrelease";
        const QString qm = _dir.path() + "/" + locale + ".qm";
        _installed = QProcess::execute(lrelease, {"-silent", QStringLiteral(VANTOLI_TEST_TS_DIR "/") + locale + ".ts",
                                                  "-qm", qm}) == 0 &&
                     _translator.load(qm) && QCoreApplication::installTranslator(&_translator);
    }
    ~ShippedCatalogue() { remove(); }
    ShippedCatalogue(const ShippedCatalogue&) = delete;
    ShippedCatalogue& operator=(const ShippedCatalogue&) = delete;

    // Whether it was made and installed: false where lrelease failed or the file did not load.
    bool installed() const { return _installed; }

    // Back to the texts without it, before it goes.
    void remove() {
        if (_installed) QCoreApplication::removeTranslator(&_translator);
        _installed = false;
    }

private:
    QTemporaryDir _dir;
    QTranslator _translator;
    bool _installed = false;
};

}  // namespace vantoli::test
