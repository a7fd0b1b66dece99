#pragma once

// Catches what code hands the desktop to open: install it for a scheme with
// QDesktopServices::setUrlHandler(scheme, &catcher, "open"), and read `opened`.

#include <QList>
#include <QObject>
#include <QUrl>

namespace vantoli::test {

class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public Q_SLOTS:
    void open(const QUrl& url) { opened << url; }
};

}  // namespace vantoli::test
