#include "main/launch.h"

#include <cstdio>

#include <QDir>
#include <QLibrary>

#include "core/config.h"
#include "engines/isolation/child_process.h"
#include "engines/isolation/children.h"
#include "maintenance/app_updater.h"
#include "media/ytdlp_locate.h"
#include "platform/desktop.h"
#include "platform/fs.h"
#include "probes/probe_child.h"

// The installed GUI module's folder seen from the executable's (set by the build: beside it on
// Windows, ../lib/tolvane under a Unix prefix).
#ifndef TOLV_GUI_MODULE_RELDIR
#define TOLV_GUI_MODULE_RELDIR "."
#endif

namespace tolv {

namespace {

// The GUI module's one entry point (see gui_module.cpp).
constexpr char GUI_ENTRY[] = "tolv_gui_main";

int run_child(ProcessMode mode, int argc, char** argv) {
    // The fork server looks at nothing before it has closed what it inherited.
    if (mode == ProcessMode::ForkServer) return run_fork_server(argc, argv);
    // Settings and paths (loading runs the one-time migrations). A child runs whatever yt-dlp is
    // active (only the GUI process promotes a staged copy) and has no log of its own to report a
    // missing outside component in, so neither is looked at here.
    settings();
    // Child modes never create the log, the database or a window.
    return mode == ProcessMode::ProbeChild ? run_worker(argc, argv) : run_download(argc, argv);
}

}  // namespace

ProcessMode choose_mode(const QStringList& args) {
    if (args.contains(QStringLiteral("--tolv-worker"))) return ProcessMode::ProbeChild;
    if (args.contains(QStringLiteral("--tolv-download"))) return ProcessMode::DownloadChild;
    if (args.contains(QStringLiteral("--tolv-forkserver"))) return ProcessMode::ForkServer;
    return ProcessMode::Gui;
}

QStringList ensure_runtime_deps() {
    QStringList missing;
    if (!ytdlp_available())
        missing << QStringLiteral("yt-dlp was not found: video and audio downloads will fail until it is installed");
    return missing;
}

QStringList gui_module_candidates() {
    const QString dir = platform::executable_dir();
    QStringList out{QDir(dir).filePath(QStringLiteral("tolvane-gui"))};
    // An installed program keeps it in its private library folder.
    const QString installed =
        QDir::cleanPath(QDir(dir).filePath(QStringLiteral(TOLV_GUI_MODULE_RELDIR "/tolvane-gui")));
    if (!out.contains(installed)) out << installed;
    return out;
}

int launch(int argc, char** argv, GuiMain built_in) {
    QStringList args;
    for (int i = 0; i < argc; ++i) args << QString::fromLocal8Bit(argv[i]);
    const ProcessMode mode = choose_mode(args);
    if (mode != ProcessMode::Gui) return run_child(mode, argc, argv);
    if (built_in) return built_in(argc, argv);

    QStringList tried;
    for (const QString& path : gui_module_candidates()) {
        QLibrary module(path);
        if (!module.load()) {
            tried << module.errorString();
            continue;
        }
        if (const auto entry = reinterpret_cast<GuiMain>(module.resolve(GUI_ENTRY))) return entry(argc, argv);
        tried << QStringLiteral("%1 has no %2").arg(module.fileName(), QString::fromLatin1(GUI_ENTRY));
        module.unload();
    }
    // A copy of the executable away from its installed folder still hands the start over to the
    // installed program, as the windowed start would.
    try {
        if (ensure_canonical_install(args.mid(1))) return 0;
    } catch (...) {
    }
    const QString text = QStringLiteral(
                             "Tolvane cannot start: its window module is missing or damaged.\n\n%1\n\n"
                             "Reinstall Tolvane to repair it.")
                             .arg(tried.join(QLatin1Char('\n')));
    std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
    platform::show_error_box(QStringLiteral("Tolvane"), text);
    return 1;
}

}  // namespace tolv
