#pragma once

#include <QString>
#include <QVariant>
#include <concepts>
#include <cstdint>
#include <memory>
#include <string>

namespace vantoli {

// One integer field of a bus message. Whatever a poster hands in is normalised here, so a bad
// value stops the message from being built at all: integers stay, fractions are truncated toward
// zero, booleans give 0 or 1, and texts must spell a decimal integer.
class BusInt {
public:
    template <std::integral T>
    BusInt(T v) : _v(static_cast<std::int64_t>(v)) {}  // NOLINT(google-explicit-constructor)
    template <std::floating_point T>
    BusInt(T v) : _v(from_double(static_cast<double>(v))) {}  // NOLINT
    BusInt(const char* text);                                 // NOLINT
    BusInt(const std::string& text);                          // NOLINT
    BusInt(const QString& text);                              // NOLINT
    BusInt(const QVariant& value);                            // NOLINT

    std::int64_t value() const { return _v; }
    operator std::int64_t() const { return _v; }  // NOLINT

private:
    static std::int64_t from_double(double v);
    static std::int64_t from_text(const QString& text);
    std::int64_t _v;
};

// One request, reply or event on the bus. The bus hands the same object to every handler, so a
// message is never changed once posted.
class BusMessage {
public:
    BusMessage(BusInt target, BusInt opcode, QVariant payload = QVariant(), BusInt corr_id = 0,
               BusInt reply_to = 0, BusInt sender = 0)
        : target(target), opcode(opcode), payload(std::move(payload)), corr_id(corr_id),
          reply_to(reply_to), sender(sender) {}

    std::int64_t target;
    std::int64_t opcode;
    QVariant payload;
    std::int64_t corr_id;
    std::int64_t reply_to;
    std::int64_t sender;

    // One line for logs, without the payload.
    std::string short_text() const;
};

using BusMessagePtr = std::shared_ptr<const BusMessage>;

// Builds a message ready to post.
template <typename... Args>
BusMessagePtr make_message(Args&&... args) {
    return std::make_shared<const BusMessage>(std::forward<Args>(args)...);
}

}  // namespace vantoli
