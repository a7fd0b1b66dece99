#pragma once

// The plain record that describes one plug-in file to the user interface: where it is, what it is
// called, and whether it can be used. The record enforces no relation between its fields; the
// default equaliser manager, its producer, keeps a valid record's path non-empty and without an
// error, and gives an invalid one an empty path and an error.

#include <QMetaType>
#include <QString>
#include <optional>

namespace vantoli {

struct HostlingInfo {
    QString name;
    QString path;  // empty when there is no usable file
    std::optional<QString> vendor;
    std::optional<QString> product;
    std::optional<QString> category;  // such as "EQ"
    bool is_synth = false;
    double mtime = 0.0;  // seconds since 1970-01-01 UTC, fraction kept; 0 without a file
    bool valid = false;
    std::optional<QString> error;  // why the record is not valid

    HostlingInfo() = default;
    HostlingInfo(QString name_, QString path_, std::optional<QString> vendor_, std::optional<QString> product_,
                 std::optional<QString> category_, bool is_synth_, double mtime_, bool valid_,
                 std::optional<QString> error_ = std::nullopt)
        : name(std::move(name_)),
          path(std::move(path_)),
          vendor(std::move(vendor_)),
          product(std::move(product_)),
          category(std::move(category_)),
          is_synth(is_synth_),
          mtime(mtime_),
          valid(valid_),
          error(std::move(error_)) {}

    bool operator==(const HostlingInfo&) const = default;
    // The name and nothing else.
    QString to_string() const { return name; }
};

}  // namespace vantoli

Q_DECLARE_METATYPE(vantoli::HostlingInfo)
