#include "vantoli/app/entry.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include <typeinfo>

#include "vantoli/app/app_context.h"
#include "vantoli/app/quit_signals.h"
#include "vantoli/app/single_instance.h"
#include "vantoli/app/ui_startup.h"
#include "vantoli/backend/ffav/audio_library_quiet.h"
#include "vantoli/backend/ffav/pa_session.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/core/memory_release.h"
#include "vantoli/core/text_rules.h"
#include "vantoli/core/worker_thread.h"
#include "vantoli/services/cli/cli_launch_service.h"

namespace vantoli {

namespace {

enum class Kind { Choice, Text, Integer, Files, Help };

constexpr long long MAX_PORT = 65535;
// How long the process's end waits for threads of its own still running before it ends without
// the exit's clean-up: one that was only finishing is let finish.
constexpr double THREADS_END_WAIT_SEC = 1.0;

struct Option {
    const char* name;  // without the leading dashes
    Kind kind;
};

const Option OPTIONS[] = {
    {"help", Kind::Help},
    {"ui", Kind::Choice},
    {"host", Kind::Text},
    {"port", Kind::Integer},
    {"play_file", Kind::Files},
    {"add_to_new_playlist_and_play", Kind::Files},
    {"add_to_active_playlist_and_play", Kind::Files},
};

bool looks_negative_number(const QString& s) {
    static const QRegularExpression re("^-\\d+$|^-\\d*\\.\\d+$");
    return re.match(s).hasMatch();
}

// An argument that cannot be an option's value.
bool option_like(const QString& s) { return s.startsWith('-') && s != "-" && !looks_negative_number(s); }

// The command-line options of Qt itself (of the core, GUI and widgets applications and the X11
// platform), which the program passes on to Qt untouched; those in the first list take a value,
// as the next argument or after "=". Qt takes them with one dash or two.
const char* const QT_VALUE_OPTIONS[] = {
    "platform", "platformpluginpath", "platformtheme", "plugin", "qwindowgeometry", "qwindowicon",
    "qwindowtitle", "session", "display", "geometry", "name", "title", "visual", "ncols", "cmap",
    "im", "style", "stylesheet", "qmljsdebugger",
};
const char* const QT_FLAG_OPTIONS[] = {"reverse", "widgetcount", "nograb", "dograb", "sync"};

enum class QtOption { None, Flag, WithValue, WithValueAttached };

QtOption qt_option(const QString& arg) {
    QString name = arg.startsWith("--") ? arg.mid(2) : arg.mid(1);
    const qsizetype eq = name.indexOf('=');
    const bool attached = eq >= 0;
    if (attached) name.truncate(eq);
    for (const char* o : QT_VALUE_OPTIONS)
        if (name == QLatin1String(o)) return attached ? QtOption::WithValueAttached : QtOption::WithValue;
    if (!attached)
        for (const char* o : QT_FLAG_OPTIONS)
            if (name == QLatin1String(o)) return QtOption::Flag;
    return QtOption::None;
}

QString tr_cli(const char* text) { return QCoreApplication::translate("vantoli::CommandLine", text); }

QString display_name(const Option& o) {
    return o.kind == Kind::Help ? QString("-h/--help") : QString("--") + o.name;
}

QString expand_user(const QString& s) {
    if (s == "~") return QDir::homePath();
    if (s.startsWith("~/")) return QDir::homePath() + s.mid(1);
    return s;
}

// Under AddressSanitizer its own report of a fault (with the faulting access) must not be replaced
// by ours. GCC names the sanitizer with a macro, clang only through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define VANTOLI_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VANTOLI_ADDRESS_SANITIZER 1
#endif
#endif

#ifndef VANTOLI_ADDRESS_SANITIZER
void on_fatal_fault(int sig) {
    char line[64];
    const int n = std::snprintf(line, sizeof line, "Fatal fault: signal %d. Call stack:\n", sig);
    [[maybe_unused]] ssize_t w = ::write(STDERR_FILENO, line, static_cast<std::size_t>(n));
    void* frames[64];
    const int depth = ::backtrace(frames, 64);
    ::backtrace_symbols_fd(frames, depth, STDERR_FILENO);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}
#endif

void install_fatal_fault_report() {
#ifndef VANTOLI_ADDRESS_SANITIZER
    void* warm[1];
    ::backtrace(warm, 1);  // loads the unwinder now, not inside a signal handler
    for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) std::signal(sig, on_fatal_fault);
#endif
}

// The soft limit on open descriptors is often 1,024 for a desktop session, while the hard limit
// allows far more: the browser remote's pages, the media cache's files and the plug-in scans all
// hold descriptors, and running out of them makes even the quit's save fail. Nothing here waits
// on descriptors with select(), which is what the low soft limit protects.
void raise_open_file_limit() {
    rlimit l{};
    if (::getrlimit(RLIMIT_NOFILE, &l) != 0 || l.rlim_cur >= l.rlim_max) return;
    l.rlim_cur = l.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &l) != 0)
        std::fprintf(stderr, "vantoli: the limit on open files stays at its soft value: %s\n", std::strerror(errno));
}

void report_escaped_error(const std::exception& e) {
    int status = 0;
    char* name = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
    std::fprintf(stderr, "vantoli: fatal error: %s: %s\n", status == 0 && name ? name : typeid(e).name(),
                 e.what());
    std::free(name);
}

// A second start whose files did not reach the running instance.
constexpr int EXIT_FILES_NOT_HANDED_OVER = 1;

// A second start's files go to the running instance, and never silently nowhere: it takes them
// (status 0); or it is quitting, and this start waits for the quit to end and takes the lock
// (nothing returned: this start goes on as the program); or the listener is told they could not be
// handed over, and the start ends with a failure status.
std::optional<int> hand_files_over(const LaunchRequest& request, SingleInstanceGuard& guard) {
    QString why;
    try {
        switch (hand_over_ipc(request.mode, request.paths, [&guard] { return guard.acquire(); })) {
            case IpcHandOver::Taken:
            case IpcHandOver::Nothing:
                return 0;
            case IpcHandOver::Stopped:
                return std::nullopt;
            case IpcHandOver::StillQuitting:
                why = QCoreApplication::translate("vantoli", "it was quitting and did not end in time");
                break;
            case IpcHandOver::TooLarge:
                why = QCoreApplication::translate("vantoli", "the request is larger than it takes");
                break;
            case IpcHandOver::Unreached:
            case IpcHandOver::Unanswered:
                why = QCoreApplication::translate("vantoli", "it did not take them in time");
                break;
        }
    } catch (const std::exception& e) {
        why = QString::fromLocal8Bit(e.what());
    } catch (...) {
        why = QCoreApplication::translate("vantoli", "unknown error");
    }
    const QString line = QCoreApplication::translate("vantoli", "the files could not be handed to the running instance");
    std::fprintf(stderr, "vantoli: %s: %s\n", line.toLocal8Bit().constData(), why.toLocal8Bit().constData());
    return EXIT_FILES_NOT_HANDED_OVER;
}

}  // namespace

QString usage_text() {
    return "usage: vantoli [-h] [--ui {qt,web,both}] [--host HOST] [--port PORT]\n"
           "               [--play_file FILE [FILE ...] | --add_to_new_playlist_and_play FILE "
           "[FILE ...] | --add_to_active_playlist_and_play FILE [FILE ...]]\n"
           "               [FILE ...]\n";
}

QString help_text() {
    return usage_text() + "\n" +
           tr_cli("An audiobook player. A FILE is an audio file, a folder, a playlist file (M3U, M3U8,\n"
                  "PLS, XSPF, CUE) or the http(s) address of a chapter. When the program already\n"
                  "runs, a second start hands its files to it and ends.\n") +
           "\n" + tr_cli("positional arguments:\n") +
           "  FILE                  " +
           tr_cli("files or folders that exist, played as with --play_file when no\n"
                  "                        file option is given\n") +
           "\n" + tr_cli("options:\n") + "  -h, --help            " + tr_cli("show this help message and exit\n") +
           "  --ui {qt,web,both}    " +
           tr_cli("the desktop window (qt), the browser remote (web) or both\n"
                  "                        (default: qt)\n") +
           "  --host HOST           " +
           tr_cli("address the browser remote listens on (default: 0.0.0.0, every\n"
                  "                        network; 127.0.0.1 keeps it to this machine)\n") +
           "  --port PORT           " + tr_cli("port of the browser remote (default: 8765)\n") +
           "  --play_file FILE [FILE ...]\n"
           "                        " +
           tr_cli("Clear Default playlist, add files and play from first\n") +
           "  --add_to_new_playlist_and_play FILE [FILE ...]\n"
           "                        " +
           tr_cli("Create new playlist, add files and play from first\n") +
           "  --add_to_active_playlist_and_play FILE [FILE ...]\n"
           "                        " +
           tr_cli("Add files to active playlist and play from first added\n");
}

QString unknown_option_warning(const QString& option) {
    return tr_cli("vantoli: warning: unknown option %1 is ignored (--help lists the options)").arg(option);
}

ParsedCommandLine parse_command_line(const QStringList& args) {
    ParsedCommandLine out;
    CommandLine& cl = out.line;
    auto fail = [&](const QString& msg) {
        out.kind = ParsedCommandLine::Malformed;
        out.error = msg;
        return out;
    };
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& a = args[i];
        if (a == "--") {
            for (++i; i < args.size(); ++i) cl.extras.push_back(args[i]);
            break;
        }
        const Option* opt = nullptr;
        std::optional<QString> explicit_value;
        if (a.startsWith("-h")) {
            // "-hx" and "-h=x" are the help flag with a value attached, as a short option reads.
            opt = &OPTIONS[0];
            if (a.size() > 2) explicit_value = a.mid(a.at(2) == '=' ? 3 : 2);
        } else if (a.startsWith("--") && a.size() > 2) {
            const qsizetype eq = a.indexOf('=');
            const QString name = a.mid(2, eq < 0 ? -1 : eq - 2);
            if (eq >= 0) explicit_value = a.mid(eq + 1);
            std::vector<const Option*> matches;
            for (const Option& o : OPTIONS) {
                if (name == o.name) {
                    matches = {&o};
                    break;
                }
                // An empty name ("--=x") is a prefix of every option, so it is ambiguous.
                if (QString(o.name).startsWith(name)) matches.push_back(&o);
            }
            if (matches.size() > 1) {
                QStringList names;
                for (const Option* m : matches) names << QString("--") + m->name;
                const QString shown = name.isEmpty() ? a : "--" + name;
                return fail("ambiguous option: " + shown + " could match " + names.join(", "));
            }
            if (matches.size() == 1) opt = matches[0];
        }
        if (!opt) {
            cl.extras.push_back(a);
            if (option_like(a)) {
                const QtOption qt = qt_option(a);
                // Qt's value is Qt's: it is neither a file to play nor an option of its own.
                if (qt == QtOption::WithValue && i + 1 < args.size() && !option_like(args[i + 1])) ++i;
                if (qt == QtOption::None) cl.unknown_options.push_back(a);
            }
            continue;
        }
        switch (opt->kind) {
            case Kind::Help:
                if (explicit_value) return fail("argument -h/--help: ignored explicit argument '" + *explicit_value + "'");
                out.kind = ParsedCommandLine::Help;
                return out;
            case Kind::Choice:
            case Kind::Text:
            case Kind::Integer: {
                QString value;
                if (explicit_value) {
                    value = *explicit_value;
                } else if (i + 1 < args.size() && !option_like(args[i + 1])) {
                    value = args[++i];
                } else {
                    return fail("argument " + display_name(*opt) + ": expected one argument");
                }
                if (opt->kind == Kind::Choice) {
                    if (value != "qt" && value != "web" && value != "both")
                        return fail("argument --ui: invalid choice: '" + value + "' (choose from 'qt', 'web', 'both')");
                    cl.ui = value;
                } else if (opt->kind == Kind::Integer) {
                    const auto v = parse_whole_number(value);
                    if (!v) return fail("argument --port: invalid int value: '" + value + "'");
                    // A port outside the 16 bits a socket takes would wrap to another port.
                    if (*v < 0 || *v > MAX_PORT)
                        return fail("argument --port: invalid port: '" + value + "' (choose from 0 to 65535)");
                    cl.port = *v;
                } else {
                    cl.host = value;
                }
                break;
            }
            case Kind::Files: {
                if (!cl.file_option.isEmpty() && cl.file_option != opt->name)
                    return fail("argument " + display_name(*opt) + ": not allowed with argument --" + cl.file_option);
                QStringList values;
                if (explicit_value) {
                    values << *explicit_value;
                } else {
                    while (i + 1 < args.size() && !option_like(args[i + 1])) values << args[++i];
                }
                if (values.isEmpty()) return fail("argument " + display_name(*opt) + ": expected at least one argument");
                cl.file_option = opt->name;
                cl.file_values = values;
                break;
            }
        }
    }
    return out;
}

std::optional<LaunchRequest> choose_launch_request(const CommandLine& line) {
    if (!line.file_option.isEmpty()) return LaunchRequest{line.file_option, line.file_values};
    QStringList paths;
    for (const QString& extra : line.extras) {
        const QString t = extra.trimmed();
        if (t.isEmpty() || t.startsWith('-')) continue;
        const QString expanded = QDir::cleanPath(QDir::current().absoluteFilePath(expand_user(t)));
        if (QFileInfo::exists(expanded)) paths << t;
    }
    if (paths.isEmpty()) return std::nullopt;
    return LaunchRequest{"play_file", paths};
}

namespace {

int run_program(int argc, char** argv, const QString& version) {
    install_fatal_fault_report();
    raise_open_file_limit();
    settle_allocator_thresholds();
    try {
        QStringList args;
        for (int i = 1; i < argc; ++i) args << QString::fromLocal8Bit(argv[i]);
        const ParsedCommandLine parsed = parse_command_line(args);
        if (parsed.kind == ParsedCommandLine::Help) {
            std::fputs(help_text().toLocal8Bit().constData(), stdout);
            return 0;
        }
        if (parsed.kind == ParsedCommandLine::Malformed) {
            std::fputs(usage_text().toLocal8Bit().constData(), stderr);
            std::fprintf(stderr, "vantoli: error: %s\n", parsed.error.toLocal8Bit().constData());
            return 2;
        }
        const CommandLine& cl = parsed.line;
        for (const QString& option : cl.unknown_options)
            std::fprintf(stderr, "%s\n", unknown_option_warning(option).toLocal8Bit().constData());
        const std::optional<LaunchRequest> request = choose_launch_request(cl);

        auto guard = std::make_unique<SingleInstanceGuard>("vantoli");
        if (!guard->acquire()) {
            // Without files (placeholders alone name none) there is nothing to hand over.
            if (!request || _normalize_paths(request->paths).isEmpty()) return 0;
            if (const std::optional<int> status = hand_files_over(*request, *guard)) return *status;
            // The running instance has quit meanwhile and let the lock go: this start is the
            // program now, with its own files.
        }
        if (request) ::setenv("VANTOLI_EXIT_ON_CLOSE", "1", 1);
        // While this is the only thread: it may set an environment variable.
        quiet_audio_libraries();
        quiet_decoder_library();

        // From here on a quit signal waits in the pipe until an event loop takes it.
        install_quit_signal_pipe();
        remember_command_line(argc, argv);

        // This thread runs the user interface (the window's, or the remote's with "web") and the
        // quit: it never waits for room on the bus, whatever it posts.
        const EventBus::NeverWaitHere ui_thread;
        auto ctx = std::make_shared<AppContext>(cl.ui);
        ctx->_instance_guard = std::move(guard);
        const QString mode = request ? "'" + request->mode + "'" : QString("None");
        const QString paths = request ? "('" + request->paths.join("', '") + "',)" : QString("None");
        log_line(ctx->logger, LogLevel::Debug, "",
                 ("[MAIN] Primary instance started. ui=" + cl.ui + " mode=" + mode + " paths=" + paths).toStdString());

        if (request) {
            log_line(ctx->logger, LogLevel::Debug, "",
                     ("[MAIN] Posting CLI_CMD_APPLY: mode=" + mode + " paths=" + paths).toStdString());
            try {
                QVariantList path_list;
                for (const QString& p : request->paths) path_list << p;
                // As the program's own: nothing else completes it, so it waits for no debounce. It
                // must arrive, however busy the start keeps the bus.
                ctx->event_bus->post_until_queued(BusMessage(T_CLI, CLI_CMD_APPLY, QVariantList{request->mode, path_list},
                                                             0, 0, CLI_OWN_COMMAND_LINE_SENDER));
            } catch (const std::exception& e) {
                log_line(ctx->logger, LogLevel::Error, "", std::string("[MAIN] Failed to post CLI_CMD_APPLY: ") + e.what());
            }
        }

        const QString host = cl.host;
        const int port = static_cast<int>(cl.port);
        if (cl.ui == "web") return run_web_ui(*ctx, host, port);
        std::optional<WebUiBinding> web;
        if (cl.ui == "both") web = WebUiBinding{host, port};
        return run_qt_ui(*ctx, version.isEmpty() ? QString("dev") : version, web);
    } catch (const std::exception& e) {
        report_escaped_error(e);
        return 1;
    }
}

}  // namespace

int main_entry(int argc, char** argv, const QString& version) {
    const int status = run_program(argc, argv, version);
    // Everything the program held is let go by now, but a thread whose join timed out (the
    // engine's control thread, the start's PortAudio keeper) may still be in PortAudio's start,
    // deep in the sound libraries: the exit waits for it and leaves PortAudio alone after it, or,
    // when it does not end in time, ends the process without the exit's clean-up under it. Here,
    // before any of the program's static objects goes.
    end_portaudio_before_exit(status);
    // A thread another join gave up on (the remote's server inside a long answer, a builder of a
    // large text) may still run, reading objects of the program's that the exit destroys: the
    // state is saved by now, so the process ends without the exit's clean-up under it.
    const std::vector<std::string> left = threads_still_running(THREADS_END_WAIT_SEC);
    if (!left.empty()) {
        std::string names;
        for (const std::string& n : left) names += (names.empty() ? "" : ", ") + n;
        std::fprintf(stderr, "[MAIN] threads still run as the program ends (%s); it ends without its exit's clean-up\n",
                     names.c_str());
        std::fflush(nullptr);
        std::_Exit(status);
    }
    return status;
}

}  // namespace vantoli
