#pragma once

// A catalogue of the program's as it ships, the one the build compiles beside the program from
// its .ts file, installed while this lives: the texts a test reads then are the translations a
// listener gets.

#include <QCoreApplication>
#include <QString>
#include <QTranslator>

namespace vantoli::test {

class ShippedCatalogue {
public:
    // `locale` names the file, as "ru_RU" for ru_RU.ts.
    explicit ShippedCatalogue(const QString& locale = QStringLiteral("ru_RU")) {
        _installed = _translator.load(QStringLiteral(VANTOLI_TEST_BIN_DIR "/ui/resources/translations/") + locale + ".qm") &&
                     QCoreApplication::installTranslator(&_translator);
    }
    ~ShippedCatalogue() { remove(); }
    ShippedCatalogue(const ShippedCatalogue&) = delete;
    ShippedCatalogue& operator=(const ShippedCatalogue&) = delete;

    // Whether it was installed: false where the build made no such file or it did not load.
    bool installed() const { return _installed; }

    // Back to the texts without it, before it goes.
    void remove() {
        if (_installed) QCoreApplication::removeTranslator(&_translator);
        _installed = false;
    }

private:
    QTranslator _translator;
    bool _installed = false;
};

}  // namespace vantoli::test
