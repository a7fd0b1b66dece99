#pragma once

// Work a window hands to a worker so that its GUI thread never waits on a file: reading and
// decoding a picture (the now-playing cover, the default cover, a book's cover), reading a style
// sheet the listener chose. Each load runs on a thread of its own ("picture-load", "style-load"
// and the like) and hands its result back to the window's GUI thread through a mailbox; of the
// loads a window asked for, only the newest one's result is delivered, so a slow read that ends
// after a quick one never replaces it. The window's end closes the mailbox and cancels the loads
// without waiting: a load still reading then delivers nothing.
//
// Pictures are read only from regular files (and from the program's own resources), at most
// MAX_PICTURE_FILE_BYTES of them: a FIFO or a device named as a cover is refused at once and
// never holds a worker.

#include <QImage>
#include <QObject>
#include <QSize>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "vantoli/core/logger.h"
#include "vantoli/core/task_group.h"

namespace vantoli {

inline constexpr qint64 MAX_PICTURE_FILE_BYTES = 64LL * 1024 * 1024;

// The picture of a file for an area of `area`: a picture more than twice the area's size is
// decoded at the size that just covers it (a JPEG decodes scaled, at a fraction of the full
// decode's cost); an empty area decodes it whole. The format comes from the contents. A null
// image when the path names no regular file (or resource), the file is larger than
// MAX_PICTURE_FILE_BYTES, or its bytes are no picture. Any thread.
QImage read_picture_file(const QString& path, QSize area = QSize());

class BackgroundLoad {
  public:
    // Results go to `receiver`'s thread (the GUI thread); the receiver must outlive this object.
    BackgroundLoad(QObject* receiver, std::string thread_name, LoggerPtr logger = {});
    // Closes the mailbox and cancels the loads without waiting for them.
    ~BackgroundLoad();
    BackgroundLoad(const BackgroundLoad&) = delete;
    BackgroundLoad& operator=(const BackgroundLoad&) = delete;

    // Runs `work` on a worker, then `done` with its result on the receiver's thread, unless a
    // newer load was asked for (or `supersede` called) meanwhile, or this object is gone. When no
    // worker can be started, `done` gets a default result at once. GUI thread.
    template <typename Result>
    void start(std::function<Result()> work, std::function<void(Result)> done) {
        const bool started = _start([work = std::move(work),
                                     done]() mutable -> std::function<void()> {
            return [done = std::move(done), result = work()]() mutable { done(std::move(result)); };
        });
        if (!started) done(Result{});
    }
    // The picture of `path` (read_picture_file) to `done`.
    void load_picture(const QString& path, QSize area, std::function<void(QImage)> done);
    // No load asked for so far delivers its result.
    void supersede();
    // True once the newest load asked for has delivered its result, or none is due.
    bool settled() const;
    // For tests: waits up to `seconds` for every worker started so far to end.
    bool join_for(double seconds);

    struct Mailbox;

  private:
    bool _start(std::function<std::function<void()>()> work);

    std::shared_ptr<Mailbox> _mailbox;
    std::string _thread_name;
    LoggerPtr _logger;
    std::unique_ptr<TaskGroup> _loads;
};

}  // namespace vantoli
