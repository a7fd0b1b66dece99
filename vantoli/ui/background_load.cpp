#include "vantoli/ui/background_load.h"

#include <QBuffer>
#include <QFile>
#include <QImageReader>
#include <QMetaObject>
#include <mutex>

#include "vantoli/core/regular_file.h"
#include "vantoli/core/sanitizer_handoff.h"

namespace vantoli {

namespace {

QByteArray picture_bytes(const QString& path) {
    // The program's own pictures are in its resources, in memory.
    if (path.startsWith(QLatin1Char(':'))) {
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly) || f.size() > MAX_PICTURE_FILE_BYTES) return QByteArray();
        return f.readAll();
    }
    RegularFileRead read = read_regular_file(path, MAX_PICTURE_FILE_BYTES);
    return read.outcome == RegularFileRead::Outcome::Read ? std::move(read.bytes) : QByteArray();
}

}  // namespace

QImage read_picture_file(const QString& path, QSize area) {
    if (path.isEmpty()) return QImage();
    QByteArray bytes = picture_bytes(path);
    if (bytes.isEmpty()) return QImage();
    QBuffer buffer(&bytes);
    if (!buffer.open(QIODevice::ReadOnly)) return QImage();
    QImageReader reader(&buffer);
    const QSize full = reader.size();
    if (full.isValid() && !area.isEmpty() && full.boundedTo(area * 2) != full)
        reader.setScaledSize(full.scaled(area, Qt::KeepAspectRatioByExpanding));
    return reader.read();
}

// Where a load hands its result to the window: the window closes it as it goes, and a hand-over
// holds the lock, so no load posts to a receiver being destroyed. A result still queued when the
// receiver goes is dropped with the receiver's events; one that comes after a newer load was asked
// for is dropped when it arrives.
struct BackgroundLoad::Mailbox : std::enable_shared_from_this<BackgroundLoad::Mailbox> {
    std::mutex mutex;
    QObject* receiver = nullptr;  // under `mutex`; null once closed
    // The receiver's thread only.
    std::uint64_t asked = 0;
    std::uint64_t delivered = 0;
    bool closed = false;

    void deliver(std::uint64_t generation, std::function<void()> show) {
        std::lock_guard lock(mutex);
        if (!receiver) return;
        QObject* target = receiver;
        post_handed_over(
            target,
            [self = shared_from_this(), generation, show = std::move(show)]() mutable {
                if (self->closed || generation != self->asked) return;
                self->delivered = generation;
                show();
            },
            [target](auto run) {
                return QMetaObject::invokeMethod(target, std::move(run), Qt::QueuedConnection);
            });
    }
    void close() {
        std::lock_guard lock(mutex);
        receiver = nullptr;
        closed = true;
    }
};

BackgroundLoad::BackgroundLoad(QObject* receiver, std::string thread_name, LoggerPtr logger)
    : _mailbox(std::make_shared<Mailbox>()),
      _thread_name(std::move(thread_name)),
      _logger(std::move(logger)),
      _loads(std::make_unique<TaskGroup>(CancelToken(), _logger)) {
    _mailbox->receiver = receiver;
}

BackgroundLoad::~BackgroundLoad() {
    _mailbox->close();
    _loads->cancel_all();
}

bool BackgroundLoad::_start(std::function<std::function<void()>()> work) {
    const std::uint64_t generation = ++_mailbox->asked;
    const auto mailbox = _mailbox;
    const bool started = _loads->start(
        _thread_name, [mailbox, generation, work = std::move(work)](const CancelToken& token) {
            std::function<void()> show = work();
            if (!token.cancelled()) mailbox->deliver(generation, std::move(show));
        });
    if (!started) {
        log_line(_logger, LogLevel::Warning, "[" + _thread_name + "] ",
                 "no worker could be started; nothing is read");
        // Nothing is on its way for this request.
        _mailbox->delivered = generation;
    }
    return started;
}

void BackgroundLoad::load_picture(const QString& path, QSize area,
                                  std::function<void(QImage)> done) {
    start<QImage>([path, area] { return read_picture_file(path, area); }, std::move(done));
}

void BackgroundLoad::supersede() {
    _mailbox->delivered = ++_mailbox->asked;
}

bool BackgroundLoad::settled() const {
    return _mailbox->delivered == _mailbox->asked;
}

bool BackgroundLoad::join_for(double seconds) {
    return _loads->join_for(seconds);
}

}  // namespace vantoli
