#include "vantoli/ui/windows/about_window.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QIcon>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>
#include <sys/stat.h>

namespace vantoli {

namespace {

QString resolved(const QString& path) {
    if (path.isEmpty()) return QString();
    const QFileInfo info(path);
    const QString canonical = info.canonicalFilePath();
    return canonical.isEmpty() ? info.absoluteFilePath() : canonical;
}

QString started_as() {
    const QStringList args = QCoreApplication::arguments();
    return args.isEmpty() ? QString() : args.first();
}

}  // namespace

QStringList _candidate_build_info_paths() {
    QStringList out;
    auto add = [&out](const QString& p) {
        if (!p.isEmpty() && !out.contains(p)) out << p;
    };
    for (const QString& p : {started_as(), QCoreApplication::applicationFilePath()}) {
        const QString r = resolved(p);
        if (!r.isEmpty()) add(QFileInfo(r).absolutePath() + QLatin1Char('/') + QLatin1String(BUILD_INFO_NAME));
    }
    const QString exe_dir = QCoreApplication::applicationDirPath();
    if (!exe_dir.isEmpty()) add(exe_dir + QStringLiteral("/build/") + QLatin1String(BUILD_INFO_NAME));
    return out;
}

QString _read_build_date() {
    for (const QString& path : _candidate_build_info_paths()) {
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly)) continue;
        const QJsonDocument doc = QJsonDocument::fromJson(f.readAll());
        if (!doc.isObject()) continue;
        const QJsonValue v = doc.object().value(QStringLiteral("build_date"));
        QString text;
        if (v.isString()) {
            text = v.toString();
        } else if (v.isDouble() && v.toDouble() != 0) {
            text = QString::number(v.toDouble(), 'g', 17);
        } else if (v.isBool() && v.toBool()) {
            text = QStringLiteral("true");
        }
        text = text.trimmed();
        if (!text.isEmpty()) return text;
    }
    return QStringLiteral("unknown");
}

std::optional<QString> _install_marker_path() {
    for (const QString& path : _candidate_build_info_paths()) {
        if (QFileInfo::exists(path)) return path;
    }
    for (const QString& p : {started_as(), QCoreApplication::applicationFilePath()}) {
        const QString r = resolved(p);
        if (!r.isEmpty() && QFileInfo(r).isFile()) return r;
    }
    return std::nullopt;
}

QString build_presentation_token(const QString& version) {
    QString marker = QStringLiteral("unknown");
    if (const std::optional<QString> path = _install_marker_path()) {
        const QString native = QDir::toNativeSeparators(*path);
        struct stat st {};
        if (::stat(QFile::encodeName(*path).constData(), &st) == 0) {
            marker = native + QLatin1Char('|') + QString::number(static_cast<long long>(st.st_ctime)) +
                     QLatin1Char('|') + QString::number(static_cast<long long>(st.st_mtime));
        } else {
            marker = native;
        }
    }
    return version + QLatin1Char('|') + _read_build_date() + QLatin1Char('|') + marker;
}

AboutWindow::AboutWindow(const QString& version, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint) {
    setObjectName(QStringLiteral("AboutWindow"));
    setWindowTitle(QStringLiteral("VANTOLI - ") + QCoreApplication::translate("AboutWindow", "About"));
    setFixedSize(525, 760);
    setAttribute(Qt::WA_StyledBackground, true);

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(16, 8, 8, 24);
    root->setSpacing(12);
    auto* bar = new QHBoxLayout;
    bar->addStretch(1);
    pushButton_close = new QPushButton(this);
    pushButton_close->setObjectName(QStringLiteral("pushButton_close"));
    pushButton_close->setFixedSize(22, 22);
    pushButton_close->setFlat(true);
    pushButton_close->setIcon(QIcon(QStringLiteral(":/icons/icons/close_normal.png")));
    pushButton_close->setIconSize(QSize(18, 18));
    connect(pushButton_close, &QPushButton::clicked, this, &QWidget::close);
    bar->addWidget(pushButton_close);
    root->addLayout(bar);

    auto* logo = new QLabel(this);
    logo->setObjectName(QStringLiteral("label_logo"));
    logo->setAlignment(Qt::AlignCenter);
    logo->setPixmap(QPixmap(QStringLiteral(":/icons/icons/main_icon.png"))
                        .scaled(160, 160, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    root->addWidget(logo);
    auto* name = new QLabel(QStringLiteral("VANTOLI"), this);
    name->setObjectName(QStringLiteral("label_name"));
    name->setAlignment(Qt::AlignCenter);
    QFont big = name->font();
    big.setPointSize(20);
    big.setBold(true);
    name->setFont(big);
    root->addWidget(name);
    // The whole composed line goes through the catalogue, as the page always did.
    label_version = new QLabel(
        QCoreApplication::translate("AboutForm", (QStringLiteral("Version: ") + version).toUtf8().constData()), this);
    label_version->setObjectName(QStringLiteral("label_version"));
    label_version->setAlignment(Qt::AlignCenter);
    root->addWidget(label_version);
    label_build = new QLabel(QStringLiteral("Build: ") + _read_build_date(), this);
    label_build->setObjectName(QStringLiteral("label_build"));
    label_build->setAlignment(Qt::AlignCenter);
    root->addWidget(label_build);
    root->addStretch(1);
}

}  // namespace vantoli
