#pragma once

// What a view facade hands its command adapter: the objects of the window that emit commands.
// Most are widgets (menus, actions, buttons, sliders, line edits, combo boxes) or click
// behaviours, whose envelope the adapter reads from the object itself; a command signal is a
// signal of a widget that carries the command and its arguments as values.

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <functional>
#include <utility>
#include <variant>
#include <vector>

namespace vantoli {

// Receives one command and its arguments (none when the signal carries only the command).
using CommandSlot = std::function<void(const QString& cmd, const QVariant& args)>;

// A command signal: an object together with one of its signals that emits (command, arguments)
// or the command alone. Connecting it never keeps the object alive; a signal of an object that
// is gone connects nothing.
class CommandSignalSource {
public:
    template <typename Obj>
    CommandSignalSource(Obj* object, void (Obj::*signal)(const QString&, const QVariant&))
        : _object(object), _connect([object, signal](QObject* context, CommandSlot slot) {
              return QObject::connect(object, signal, context,
                                      [slot = std::move(slot)](const QString& cmd, const QVariant& args) {
                                          slot(cmd, args);
                                      });
          }) {}

    // The playlist tabs' and the panels' signals carry their arguments as a map.
    template <typename Obj>
    CommandSignalSource(Obj* object, void (Obj::*signal)(const QString&, const QVariantMap&))
        : _object(object), _connect([object, signal](QObject* context, CommandSlot slot) {
              return QObject::connect(object, signal, context,
                                      [slot = std::move(slot)](const QString& cmd, const QVariantMap& args) {
                                          slot(cmd, QVariant(args));
                                      });
          }) {}

    template <typename Obj>
    CommandSignalSource(Obj* object, void (Obj::*signal)(const QString&))
        : _object(object), _connect([object, signal](QObject* context, CommandSlot slot) {
              return QObject::connect(object, signal, context,
                                      [slot = std::move(slot)](const QString& cmd) { slot(cmd, QVariant()); });
          }) {}

    QObject* object() const { return _object.data(); }

    // Connects the signal to `slot` for as long as `context` lives.
    QMetaObject::Connection connect(QObject* context, CommandSlot slot) const {
        if (!_object) return {};
        return _connect(context, std::move(slot));
    }

private:
    QPointer<QObject> _object;
    std::function<QMetaObject::Connection(QObject*, CommandSlot)> _connect;
};

// One entry of a facade's source list: none, an object, or a command signal.
using CommandSource = std::variant<std::monostate, QObject*, CommandSignalSource>;
using CommandSources = std::vector<CommandSource>;

}  // namespace vantoli
