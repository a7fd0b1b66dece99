#pragma once

// The half every desktop command adapter shares: it connects a facade's command sources, reads
// the command and its arguments from each kind of source, turns the arguments into one string-
// keyed dictionary and hands them to the handler the adapter's table names for the command.
// Envelopes are QVariants: a pair is a two-element QVariantList, none an invalid QVariant, the
// empty tuple an empty list, a dictionary a QVariantMap.

#include <QHash>
#include <QObject>
#include <QSet>
#include <QStringList>
#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <optional>

#include "vantoli/core/logger.h"
#include "vantoli/ui/abstract/command_source.h"

class QAction;
class QMenu;

namespace vantoli {

// The command an action's data carries, read as every adapter reads a triggered menu entry: a
// (text, arguments) pair, a command text, or a {"cmd", "args"} dictionary; the arguments made
// one dictionary as the handlers get them. None when the data names no command (no data, a blank
// text).
struct ActionCommand {
    QString cmd;
    QVariantMap args;
};
std::optional<ActionCommand> action_cmd(const QVariant& data);

// The commands every adapter of one window handles, shared by them (and added to by whoever
// handles a command of their sources itself), with the unknown ones already reported.
class KnownCommands {
public:
    void add(const QStringList& names);
    // True the first time `cmd` turns up unknown; false for a known one and for one reported.
    bool first_miss(const QString& cmd);

private:
    QSet<QString> _names;
    QSet<QString> _reported;
};

class BaseAdapter : public QObject {
    Q_OBJECT

public:
    using Handler = std::function<void(const QVariantMap& args)>;

    BaseAdapter();
    ~BaseAdapter() override;

    // Where a failing handler and an unknown command are reported (a warning each); without one
    // they are only contained.
    void set_logger(LoggerPtr logger) { _logger = std::move(logger); }

    // Runs the command's handler. A handler's failure ends that command only: it never reaches the
    // emitting widget. An unknown command is dropped, and a warning names it the first time it
    // turns up unknown to every adapter of the window (see set_known_commands).
    void _dispatch_evt(const QString& cmd, const QVariantMap& args);

    // The commands of this adapter's table.
    QStringList command_names() const;
    // The names the window's adapters know together; without it an adapter judges by its own
    // table alone.
    void set_known_commands(std::shared_ptr<KnownCommands> known);

    QString name;

    // The argument dictionary: none gives an empty one, a dictionary stays as it is, anything else
    // becomes {"VALUE": value}.
    static QVariantMap _normalize_args(const QVariant& args);

protected:
    // Connects every supported source; none entries and unsupported objects are skipped. Each
    // call connects again: a source wired twice dispatches twice.
    void _wire(const CommandSources& objects);

    void _dispatch_from_menu_action(QMenu* menu, QAction* action);
    void _dispatch_from_action(QAction* action);
    void _dispatch_from_signal(const QString& cmd, const QVariant& args);
    void _dispatch_from_button(QObject* sender, const QVariant& checked);
    void _dispatch_from_combobox(const QVariant& data);
    void _dispatch_from_slider(QObject* sender, int value);
    void _dispatch_from_line_edit(QObject* sender, const QString& text);

    QHash<QString, Handler> _handlers;
    LoggerPtr _logger;

private:
    // `named`: the source carried a command text (an entry without data carries none, and its
    // rendering names no command).
    void _dispatch(const QString& cmd, const QVariantMap& args, bool named);
    void _report_unknown(const QString& cmd);

    std::shared_ptr<KnownCommands> _known;
};

// Reading argument dictionaries the way the handlers do: no defaults where the command needs
// the value, so a missing key fails the handler and nothing is sent.
namespace adapter_args {

// The value under `key`; ValueError when it is missing.
QVariant need(const QVariantMap& args, const QString& key);
// The value under `key`, or `fallback` when missing.
QVariant get(const QVariantMap& args, const QString& key, const QVariant& fallback = QVariant());
// The first element of a list; TypeError for no list, IndexError for an empty one.
QVariant first(const QVariant& list);

}  // namespace adapter_args

}  // namespace vantoli
