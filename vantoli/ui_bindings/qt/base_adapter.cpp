/*
 * Turns signals from menus, actions, widgets and custom sources into calls of command handlers.
 * _wire picks the signal by the source's type, and the matching _dispatch_from_ method reads the
 * command from item data or from the dynamic property "payload". All paths meet in _dispatch,
 * which looks the command up in _handlers, runs it and logs a failure. Names without a handler go
 * to KnownCommands, which several adapters can share so that each name is reported once. The
 * property must be set before _wire runs, because sliders, line edits, buttons and other clickable
 * objects without it are not connected.
 */
#include "vantoli/ui_bindings/qt/base_adapter.h"

#include <QAbstractButton>
#include <QAction>
#include <QComboBox>
#include <QLineEdit>
#include <QMenu>
#include <QMetaMethod>
#include <QSlider>
#include <exception>
#include <string>

#include "vantoli/core/bus_payload.h"
#include "vantoli/core/errors.h"
#include "vantoli/ui_bindings/core/ui_bus_router.h"

namespace vantoli {

namespace {

// A text of any value, for command lookups: texts stay, anything else is spelled out and so
// names no command.
QString adapter_command_text(const QVariant& v) {
    if (v.typeId() == QMetaType::QString) return v.toString();
    return ui_values::render(v);
}

// Tests the exact type, not whether the value converts: the number 5 could become text but does
// not count as a command name.
bool adapter_is_text(const QVariant& v) { return v.typeId() == QMetaType::QString; }

// A two-element tuple, or nothing.
std::optional<QVariantList> adapter_pair_of(const QVariant& v) {
    // A QStringList of two texts is a different type and so is no pair.
    if (v.typeId() != QMetaType::QVariantList) return std::nullopt;
    QVariantList l = v.toList();
    if (l.size() != 2) return std::nullopt;
    return l;
}

// An action's data as command and arguments: a (text, arguments) pair, a text, a map with
// "cmd" and "args", or anything else as the command.
std::pair<QVariant, QVariant> adapter_action_command(const QVariant& data) {
    // ["CMD_X", 5] gives the command CMD_X with 5. [1, 2] has no text in front, falls through both
    // tests and comes back whole as the command, without arguments.
    if (auto p = adapter_pair_of(data); p && adapter_is_text(p->at(0))) return {p->at(0), p->at(1)};
    if (payload::is_map(data) && data.toMap().contains(QStringLiteral("cmd"))) {
        const QVariantMap m = data.toMap();
        // A map without "args" yields an invalid value here, which _normalize_args turns into an
        // empty dictionary.
        return {m.value(QStringLiteral("cmd")), m.value(QStringLiteral("args"))};
    }
    return {data, QVariant()};
}

// Relays a `clicked` signal of any object that has one to the adapter, which cannot name the
// signal at compile time.
class AdapterClickRelay : public QObject {
    Q_OBJECT
public:
    // The source pointer is not owned; _wire ties the relay's life to the source through its
    // destroyed signal.
    AdapterClickRelay(QObject* source, std::function<void(QObject*, const QVariant&)> fn, QObject* parent)
        : QObject(parent), _source(source), _fn(std::move(fn)) {}
public Q_SLOTS:
    // _wire finds both slots by their signature text, so renaming one or changing its parameters
    // means changing the string there too.
    void on_clicked_checked(bool checked) { _fn(_source, checked); }
    // This signal carries no state, so false stands in and a payload without arguments arrives as
    // {"VALUE": false}.
    void on_clicked() { _fn(_source, false); }

private:
    QObject* _source;
    std::function<void(QObject*, const QVariant&)> _fn;
};

}  // namespace

std::optional<ActionCommand> action_cmd(const QVariant& data) {
    const auto [cmd, args] = adapter_action_command(data);
    if (!cmd.isValid()) return std::nullopt;
    const QString text = adapter_command_text(cmd);
    // Trimming serves the blank test only; the command returned keeps its surrounding spaces.
    if (text.trimmed().isEmpty()) return std::nullopt;
    return ActionCommand{text, BaseAdapter::_normalize_args(args)};
}

BaseAdapter::BaseAdapter() : name(QStringLiteral("BaseAdapter")) {}

BaseAdapter::~BaseAdapter() = default;

void BaseAdapter::_wire(const CommandSources& objects) {
    for (const CommandSource& entry : objects) {
        if (const auto* sig = std::get_if<CommandSignalSource>(&entry)) {
            sig->connect(this, [this](const QString& cmd, const QVariant& args) { _dispatch_from_signal(cmd, args); });
            continue;
        }
        const auto* obj_p = std::get_if<QObject*>(&entry);
        if (!obj_p || !*obj_p) continue;
        QObject* obj = *obj_p;
        if (auto* menu = qobject_cast<QMenu*>(obj)) {
            // A menu also emits this for actions that emit their own triggered signal, so wiring
            // both a menu and one of its actions dispatches that action twice.
            connect(menu, &QMenu::triggered, this, [this, menu](QAction* a) { _dispatch_from_menu_action(menu, a); });
        } else if (auto* action = qobject_cast<QAction*>(obj)) {
            connect(action, &QAction::triggered, this, [this, action](bool) { _dispatch_from_action(action); });
        } else if (auto* box = qobject_cast<QComboBox*>(obj)) {
            // Fires for changes made by code as well as by the user. When the box is emptied the
            // index becomes -1, the data is invalid and _dispatch_from_combobox drops it.
            connect(box, &QComboBox::currentIndexChanged, this,
                    [this, box](int) { _dispatch_from_combobox(box->currentData()); });
        } else if (auto* slider = qobject_cast<QSlider*>(obj)) {
            // Only the presence of the property is settled here; its value is read again at each
            // signal, so a later change takes effect.
            if (!slider->property("payload").isValid()) continue;
            connect(slider, &QSlider::valueChanged, this, [this, slider](int v) { _dispatch_from_slider(slider, v); });
        } else if (auto* edit = qobject_cast<QLineEdit*>(obj)) {
            if (!edit->property("payload").isValid()) continue;
            // textChanged also fires when code calls setText, so filling the field from a program
            // dispatches the command too.
            connect(edit, &QLineEdit::textChanged, this,
                    [this, edit](const QString& t) { _dispatch_from_line_edit(edit, t); });
        } else if (auto* button = qobject_cast<QAbstractButton*>(obj)) {
            if (!button->property("payload").isValid()) continue;
            connect(button, &QAbstractButton::clicked, this,
                    [this, button](bool checked) { _dispatch_from_button(button, checked); });
        } else {
            // Any other object with a `clicked` signal (a click behaviour on a label, say).
            const QMetaObject* mo = obj->metaObject();
            // Signals are looked up by signature at run time; -1 means the object has none of that
            // form.
            const int with_flag = mo->indexOfSignal("clicked(bool)");
            const int plain = mo->indexOfSignal("clicked()");
            if (with_flag < 0 && plain < 0) continue;  // a plain label and the like: ignored
            if (!obj->property("payload").isValid()) continue;
            auto* relay = new AdapterClickRelay(
                obj, [this](QObject* s, const QVariant& checked) { _dispatch_from_button(s, checked); }, this);
            const QMetaObject* rmo = relay->metaObject();
            // An object may offer both forms, as a signal with a default argument does. Connecting
            // just one keeps a click to one dispatch, and the form with the flag wins because it
            // carries the state.
            if (with_flag >= 0)
                QObject::connect(obj, mo->method(with_flag), relay,
                                 rmo->method(rmo->indexOfSlot("on_clicked_checked(bool)")));
            else
                QObject::connect(obj, mo->method(plain), relay, rmo->method(rmo->indexOfSlot("on_clicked()")));
            // The relay is a child of the adapter and would otherwise outlive its source, holding
            // a dangling pointer to it.
            connect(obj, &QObject::destroyed, relay, &QObject::deleteLater);
        }
    }
}

void BaseAdapter::_dispatch_from_menu_action(QMenu* /*menu*/, QAction* action) {
    if (!action) return;
    auto [cmd, args] = adapter_action_command(action->data());
    // Unlike _dispatch_from_action there is no fallback to the object name: an entry without data
    // goes on as unnamed, so _dispatch drops it without a report.
    _dispatch(adapter_command_text(cmd), _normalize_args(args), adapter_is_text(cmd));
}

void BaseAdapter::_dispatch_from_action(QAction* action) {
    if (!action) return;
    auto [cmd, args] = adapter_action_command(action->data());
    // Data that names no command lets the object name stand in, if it starts with CMD_. An action
    // without data called "CMD_OPEN" dispatches CMD_OPEN with empty arguments; one called
    // "openAction" does nothing.
    if (!cmd.isValid() || adapter_command_text(cmd).trimmed().isEmpty()) {
        const QString object_name = action->objectName().trimmed();
        if (object_name.startsWith(QLatin1String("CMD_"))) cmd = object_name;
    }
    if (!cmd.isValid() || adapter_command_text(cmd).trimmed().isEmpty()) return;
    _dispatch(adapter_command_text(cmd), _normalize_args(args), adapter_is_text(cmd));
}

void BaseAdapter::_dispatch_from_signal(const QString& cmd, const QVariant& args) {
    _dispatch(cmd, _normalize_args(args), true);
}

void BaseAdapter::_dispatch_from_button(QObject* sender, const QVariant& checked) {
    const QVariant payload = sender ? sender->property("payload") : QVariant();
    QString cmd;
    QVariant args;
    bool named = false;
    if (auto p = adapter_pair_of(payload)) {
        cmd = adapter_command_text(p->at(0));
        named = adapter_is_text(p->at(0));
        args = p->at(1);
    } else {
        cmd = adapter_command_text(payload);
        named = adapter_is_text(payload);
    }
    // The payload's own arguments win over the button state. With checked true, a bare "CMD_X"
    // gives {"VALUE": true}, while ["CMD_X", 3] gives {"VALUE": 3}. An empty list is a valid value
    // and also keeps the state out.
    if (!args.isValid() && checked.isValid()) args = checked;
    _dispatch(cmd, _normalize_args(args), named);
}

void BaseAdapter::_dispatch_from_combobox(const QVariant& data) {
    const auto p = adapter_pair_of(data);
    // Stricter than the other sources: an entry whose data is a bare text is ignored, so plain
    // choices can sit in the same box.
    if (!p || !adapter_is_text(p->at(0))) return;
    _dispatch_evt(p->at(0).toString(), _normalize_args(p->at(1)));
}

void BaseAdapter::_dispatch_from_slider(QObject* sender, int value) {
    const QVariant payload = sender->property("payload");
    // The whole property is the command; the slider position is the only argument.
    _dispatch(adapter_command_text(payload), QVariantMap{{QStringLiteral("VALUE"), value}}, adapter_is_text(payload));
}

void BaseAdapter::_dispatch_from_line_edit(QObject* sender, const QString& text) {
    const QVariant payload = sender->property("payload");
    const auto p = adapter_pair_of(payload);
    // Of a pair only the command is used, since the typed text takes the place of the arguments.
    const QVariant cmd = p ? p->at(0) : payload;
    _dispatch(adapter_command_text(cmd), QVariantMap{{QStringLiteral("VALUE"), text}}, adapter_is_text(cmd));
}

QVariantMap BaseAdapter::_normalize_args(const QVariant& args) {
    if (!args.isValid()) return {};
    // A list is wrapped whole, not spread: [1, 2] becomes {"VALUE": [1, 2]}.
    if (args.typeId() == QMetaType::QVariantMap) return args.toMap();
    return QVariantMap{{QStringLiteral("VALUE"), args}};
}

void BaseAdapter::_dispatch_evt(const QString& cmd, const QVariantMap& args) { _dispatch(cmd, args, true); }

void KnownCommands::add(const QStringList& names) {
    for (const QString& n : names) _names.insert(n);
}

bool KnownCommands::first_miss(const QString& cmd) {
    // Asking changes the state: the first call for an unknown name records it, so a second call
    // with the same name returns false.
    if (_names.contains(cmd) || _reported.contains(cmd)) return false;
    _reported.insert(cmd);
    return true;
}

QStringList BaseAdapter::command_names() const {
    QStringList out;
    // Entries with an empty function are left out, matching _dispatch, which treats them as
    // unknown. The order is that of the hash, so callers cannot rely on it.
    for (auto it = _handlers.constBegin(); it != _handlers.constEnd(); ++it)
        if (*it) out << it.key();
    return out;
}

// Does not add this adapter's own commands to the set; whoever shares it must do that with
// command_names(), or another adapter will report them as unknown.
void BaseAdapter::set_known_commands(std::shared_ptr<KnownCommands> known) { _known = std::move(known); }

void BaseAdapter::_report_unknown(const QString& cmd) {
    // A source several adapters share brings each the others' commands: only a name that none of
    // them knows is a fault, reported by the first that meets it, once.
    if (!_known) {
        // Made at the first miss and then kept, so that even an adapter on its own remembers what
        // it has reported.
        _known = std::make_shared<KnownCommands>();
        _known->add(command_names());
    }
    if (!_known->first_miss(cmd)) return;
    log_line(_logger, LogLevel::Warning, std::string(),
             name.toStdString() + ": no handler knows the command '" + cmd.toStdString() + "'; it was dropped");
}

void BaseAdapter::_dispatch(const QString& cmd, const QVariantMap& args, bool named) {
    // constFind leaves the table untouched, where operator[] would insert an empty handler for
    // each unknown command.
    const auto it = _handlers.constFind(cmd);
    if (it == _handlers.constEnd() || !*it) {
        // A source with no command (an entry without data) names none: nothing to report.
        if (named && !cmd.trimmed().isEmpty()) _report_unknown(cmd);
        return;
    }
    // A copy: the handler keeps itself alive for as long as it runs.
    const Handler handler = *it;
    // Handlers run inside Qt's signal delivery, which exceptions must not pass through.
    try {
        handler(args);
    } catch (const std::exception& e) {
        log_line(_logger, LogLevel::Warning, std::string(),
                 name.toStdString() + ": " + cmd.toStdString() + " failed: " + e.what());
    }
}

namespace adapter_args {

QVariant need(const QVariantMap& args, const QString& key) {
    // Only absence counts as missing: a key that holds an invalid value is returned as it is.
    const auto it = args.constFind(key);
    if (it == args.constEnd()) throw ValueError("missing argument '" + key.toStdString() + "'");
    return *it;
}

QVariant get(const QVariantMap& args, const QString& key, const QVariant& fallback) {
    const auto it = args.constFind(key);
    // The fallback replaces an absent key, not an invalid value stored under it.
    return it == args.constEnd() ? fallback : *it;
}

QVariant first(const QVariant& list) {
    const QVariantList l = ui_values::to_list(list);
    // Checked first because at(0) on an empty list is a failed assertion or undefined behaviour,
    // not an exception that _dispatch could catch.
    if (l.isEmpty()) throw IndexError("list index out of range");
    return l.at(0);
}

}  // namespace adapter_args

}  // namespace vantoli

#include "base_adapter.moc"
