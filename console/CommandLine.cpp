// SPDX-License-Identifier: MIT
// The console's command line, and its start before the window.
#include "console/CommandLine.h"

#include "console/session/ScanFolder.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QMessageLogContext>
#include <QString>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Judges the command line before a QApplication exists and holds back Qt's messages while one is
// made. beforeGui parses the raw arguments, then either returns an exit status or installs
// watchDisplay as Qt's message handler. afterGui first undoes that through endWatch, then parses
// what Qt left and applies the console's option. The two share heldMessages, qtHandler and
// watching, so their order matters. A returned number is the status to exit with; nullopt means
// the start goes on.
const QCommandLineOption kHelp(QStringList{QStringLiteral("h"), QStringLiteral("help")});
const QCommandLineOption kVersion(QStringLiteral("version"));
const QCommandLineOption kScanLogsInDocuments(QStringLiteral("scan-logs-in-documents"));

void print(std::FILE *stream, const QString &text)
{
    // The bytes stay in a named local so that the pointer given to fwrite remains valid during the
    // call.
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stream);
}

// Both parses declare the console's options through here, so an option added here is known before
// and after the QApplication is made.
void declareOptions(QCommandLineParser &parser)
{
    parser.addOption(kHelp);
    parser.addOption(kVersion);
    parser.addOption(kScanLogsInDocuments);
}

// Qt's own options, which QApplication takes off the line: known here so
// that the line can be judged before a display is looked for. Those that
// take a value take the next argument.
const char *const kQtOptionsWithValue[] = {"platform",
                                           "platformpluginpath",
                                           "platformtheme",
                                           "plugin",
                                           "qmljsdebugger",
                                           "qwindowgeometry",
                                           "geometry",
                                           "qwindowtitle",
                                           "title",
                                           "qwindowicon",
                                           "icon",
                                           "display",
                                           "session",
                                           "style",
                                           "stylesheet",
                                           "name",
                                           "dialogs",
                                           "fn",
                                           "font",
                                           "bg",
                                           "background",
                                           "fg",
                                           "foreground",
                                           "btn",
                                           "button",
                                           "visual",
                                           "im",
                                           "inputstyle"};
// These take no value: in "-sync foo", foo stays a positional argument and lineError refuses it.
const char *const kQtFlags[] = {"reverse", "widgetcount", "nograb", "dograb", "sync", "testability", "cmap"};

void declareQtOptions(QCommandLineParser &parser)
{
    // The non-empty value name is what makes the parser take the next argument. Without it, the
    // offscreen in "-platform offscreen" would count as an unexpected argument.
    for (const char *name : kQtOptionsWithValue)
        parser.addOption(QCommandLineOption(QString::fromLatin1(name), QString(), QStringLiteral("value")));
    for (const char *name : kQtFlags)
        parser.addOption(QCommandLineOption(QString::fromLatin1(name)));
}

// The error for the line, or an empty string.
QString lineError(const QCommandLineParser &parser, bool parsed)
{
    // The parser's own error comes first; positional arguments are looked at only after a
    // successful parse. For "tarvik a b" only a is named.
    QString error = parser.errorText();
    if (parsed && !parser.positionalArguments().isEmpty())
        error = QStringLiteral("Unexpected argument '%1'.").arg(parser.positionalArguments().constFirst());
    return error;
}

// Returns the status instead of exiting, so the caller can hand it on as its own result.
int refuse(const QString &error)
{
    print(stderr, QStringLiteral("tarvik: %1\nTry 'tarvik --help' for more information.\n").arg(error));
    return 2;
}

// What Qt says while it opens the display is held back: when no display
// opens, its several lines give way to one of ours; otherwise they are
// passed on once the display is open.
struct HeldMessage {
    QtMsgType type;
    // Owned copies, because the context's bare pointers need not outlive the handler call. A null
    // pointer is stored as an empty string.
    std::string file, function, category;
    int line;
    QString text;
};
std::vector<HeldMessage> heldMessages;
// The handler that was in place before the watch, kept so that endWatch can put it back.
QtMessageHandler qtHandler = nullptr;
// True from the end of beforeGui until endWatch. Without it, an endWatch with no watch begun would
// install a null handler, which resets Qt to its default one.
bool watching = false;

QString displayHint()
{
    const QByteArray display = qgetenv("DISPLAY");
    // An empty variable counts as unset, for DISPLAY and WAYLAND_DISPLAY alike.
    if (display.isEmpty() && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        return QStringLiteral("DISPLAY is not set");
    // Reached only when WAYLAND_DISPLAY is set and DISPLAY is not, so there is no DISPLAY value to
    // quote.
    if (display.isEmpty())
        return QStringLiteral("no display answered");
    return QStringLiteral("DISPLAY=%1 did not answer").arg(QString::fromLocal8Bit(display));
}

void watchDisplay(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (type == QtFatalMsg) {
        // Qt's only fatal error while the application object is made is a
        // platform, that is a display, it could not open. Nothing of the
        // console exists yet that an orderly exit would have to end.
        print(stderr, QStringLiteral("tarvik: cannot open a display: it is a desktop program; start it in a desktop "
                                     "session, or set DISPLAY to a running X server (%1)\n")
                          .arg(displayHint()));
        // _Exit need not flush stdio and runs no exit handlers or static destructors, so the line
        // is pushed out first.
        std::fflush(stderr);
        // Returning from here would let Qt go on to its abort. The messages held so far are
        // dropped with the process.
        std::_Exit(EXIT_FAILURE);
    }
    heldMessages.push_back({type, context.file ? context.file : "", context.function ? context.function : "",
                            context.category ? context.category : "", context.line, text});
}

void endWatch()
{
    if (!watching)
        return;
    // Cleared first, so a second call returns at once.
    watching = false;
    // Restored before the replay: qt_message_output calls the installed handler, and watchDisplay
    // would append to heldMessages while the loop walks it.
    qInstallMessageHandler(qtHandler);
    for (const HeldMessage &held : heldMessages) {
        // The context only borrows these strings; held keeps them alive through the call.
        const QMessageLogContext context(held.file.c_str(), held.line, held.function.c_str(), held.category.c_str());
        qt_message_output(held.type, context, held.text);
    }
    heldMessages.clear();
}

QString versionText()
{
    // TARVIK_VERSION is joined to its neighbours by the preprocessor, so the build must define it
    // as a string literal.
    return QStringLiteral("tarvik " TARVIK_VERSION "\n"
                          "Copyright (c) 2026 The Tarvik console authors\n"
                          "Free software under the MIT licence.\n");
}

// Written by hand, not built from the parser: a change in declareOptions has to be repeated here.
QString helpText()
{
    return QStringLiteral("Usage: tarvik [OPTION]...\n"
                          "The operator console of the Tarvik Data Acquisition System: choose the\n"
                          "instrument's COM port, start a run with Run, end it with Stop.\n"
                          "\n"
                          "  --scan-logs-in-documents  unless TARVIK_SP_LOGDIR is set, write the scan\n"
                          "                            logs to the folder Tarvik in the documents\n"
                          "                            folder, else to ~/Tarvik, made when missing (the\n"
                          "                            desktop menu starts the console so)\n"
                          "  -h, --help                show this help and exit\n"
                          "  --version                 show the version and exit\n"
                          "Qt's own options, such as -platform NAME or -display DISPLAY, are taken too.\n"
                          "\n"
                          "Environment:\n"
                          "  TARVIK_SP_COM1 ... TARVIK_SP_COM5  the serial device of a COM port\n"
                          "                                     (else /dev/ttyS0 ... /dev/ttyS4)\n"
                          "  TARVIK_SP_LOGDIR                   the folder for the scan logs (else the\n"
                          "                                     folder tarvik is started from)\n"
                          "  TARVIK_DRIVER                      the driver library's absolute path, a\n"
                          "                                     .so or a .dll\n"
                          "\n"
                          "The driver library: TARVIK_DRIVER when set; else the first Tarvik_SP.so\n"
                          "or, in the same folder, Tarvik_SP.dll in $XDG_DATA_HOME/tarvik (by default\n"
                          "~/.local/share/tarvik), in each absolute folder of LD_LIBRARY_PATH, in the\n"
                          "folder of the tarvik executable, and in ../lib/tarvik and ../lib beside it\n"
                          "(/usr/lib/tarvik for /usr/bin/tarvik). A Tarvik_SP.dll is driven under Wine\n"
                          "through tarvik-bridge32.exe, beside the executable or in ../lib/tarvik.\n"
                          "\n"
                          "Exit status: 0 after EXIT, 1 when no display opens or the driver library\n"
                          "cannot be loaded, 2 for an option it does not know. See tarvik(1).\n");
}

} // namespace

namespace CommandLine {

std::optional<int> beforeGui(int argc, char *argv[])
{
    // Built from argv because QCoreApplication::arguments() needs an application object. The
    // program name stays in, as parse skips the first entry.
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    QCommandLineParser parser;
    declareOptions(parser);
    // With Qt's own, as QApplication reads them (-platform as --platform):
    // a line that is wrong is refused before a display is looked for, with
    // or without one.
    declareQtOptions(parser);
    // In the default mode "-platform" would be read as a bundle of one-letter options, beginning
    // with -p.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    // parse only reports its result, whereas process would print errors and exit by itself.
    const bool parsed = parser.parse(arguments);
    // Asked before the error check, so "tarvik --help --bogus" still prints the help and returns
    // 0.
    if (parser.isSet(kHelp)) {
        print(stdout, helpText());
        return 0;
    }
    if (const QString error = lineError(parser, parsed); !error.isEmpty())
        return refuse(error);
    // Asked after the error check, so "tarvik --version extra" is refused with 2.
    if (parser.isSet(kVersion)) {
        print(stdout, versionText());
        return 0;
    }
    watching = true;
    // Installed last, so none of the early returns above leaves the handler changed.
    qtHandler = qInstallMessageHandler(watchDisplay);
    return std::nullopt;
}

std::optional<int> afterGui(const QStringList &arguments)
{
    // Comes first so that the held messages are passed on even when the line is then refused.
    endWatch();
    QCommandLineParser parser;
    declareOptions(parser);
    // Qt's options are not declared for this parse, since Qt has already taken its own off the
    // list.
    const bool parsed = parser.parse(arguments);
    if (const QString error = lineError(parser, parsed); !error.isEmpty())
        return refuse(error);
    if (parser.isSet(kScanLogsInDocuments)) {
        QString reason;
        // A failure here does not stop the start: the reason goes to standard error and nullopt is
        // still returned.
        if (!ScanFolder::useDocumentsDefault(reason))
            print(stderr, QStringLiteral("tarvik: %1\n").arg(reason));
    }
    return std::nullopt;
}

} // namespace CommandLine
