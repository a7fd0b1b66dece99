#pragma once

#include <QString>
#include <QStringList>
#include <optional>

namespace vantoli {

// What the command line asks for.
struct CommandLine {
    QString ui = "qt";
    QString host = "0.0.0.0";
    long long port = 8765;
    // The file option given ("play_file", ...) and its values.
    QString file_option;
    QStringList file_values;
    // Unknown options and bare arguments, in order.
    QStringList extras;
    // The options among them that neither this program nor Qt knows, before any "--"; each is
    // warned about once. Qt's own options (and their values) are left to Qt.
    QStringList unknown_options;
};

struct ParsedCommandLine {
    enum Kind { Ok, Help, Malformed } kind = Ok;
    CommandLine line;
    QString error;  // for Malformed
};

// Long options may be abbreviated to any unambiguous prefix and take "=value"; unknown options
// and bare arguments are collected, never refused.
ParsedCommandLine parse_command_line(const QStringList& args);
QString usage_text();
QString help_text();
// The warning line for an option that is not known, without its line end.
QString unknown_option_warning(const QString& option);

struct LaunchRequest {
    QString mode;
    QStringList paths;
};
// The files to open: a file option's values as given, else the bare arguments that name an
// existing file or folder.
std::optional<LaunchRequest> choose_launch_request(const CommandLine& line);

// The program: returns its exit status.
int main_entry(int argc, char** argv, const QString& version);

}  // namespace vantoli
