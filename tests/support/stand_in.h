#pragma once

// Stand-in children: a test that needs a child program of its own (a broken worker, one that
// hangs, one that records how it was started) runs its own test program as that child. The
// test writes the child's steps into a small script; while a StandIn lives, every process this
// one starts finds the script's path in its environment, and the test program's main() plays
// the script instead of running tests. It works alike on Linux and on Windows, where a shell
// script cannot be started as a program.
//
// One step a line, "<step> <argument>"; in texts, \n, \t and \\ are escapes:
//   drain          read the standard input to its end
//   line <file>    read one line of input and save it to <file>; end with exit code 1 at its end
//   until <text>   read lines of input until one is <text>; end with exit code 1 at its end
//   relay <last> <template>
//                  for each line of input, write <template> with "{}" replaced by the line;
//                  after the line <last>, go on with the next step; exit code 1 at the input's end
//   out <text>     write <text> to the standard output (no line end of its own)
//   err <text>     the same on the standard error
//   cat <file>     write the file's bytes to the standard output
//   pid <file>     save this process's id (and a line end) to <file>
//   args <file>    save the program path and the arguments, one a line, to <file>
//   sleep <ms>     wait
//   crash          end abnormally at once (SIGSEGV; an access-violation status on Windows)
//   ignore-term    take no notice of SIGTERM from now on (POSIX; nothing on Windows)
//   kill           end at once as a kill does (SIGKILL; on Windows TerminateProcess with code 9)
//   exit <code>    end with <code>
//   call <name> <argument>
//                  run the step a test program registered under <name> (RegisterStandInStep):
//                  it returns the exit code to end with, or -1 to go on
// After the last step the child ends with exit code 0.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <thread>

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QStringList>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN  // no winsock.h: a test may include winsock2.h after this
#endif
#include <windows.h>
#else
#include <csignal>
#endif

namespace tolv::test {

inline constexpr const char* STAND_IN_VAR = "TOLV_STAND_IN";

// A step of a test program's own, for a child too involved for the steps above.
using StandInStep = int (*)(const QByteArray& argument);
inline std::map<QByteArray, StandInStep>& stand_in_steps() {
    static std::map<QByteArray, StandInStep> steps;
    return steps;
}
struct RegisterStandInStep {
    RegisterStandInStep(const char* name, StandInStep step) { stand_in_steps()[name] = step; }
};

namespace stand_in_detail {

inline QByteArray unescape(const QByteArray& s) {
    QByteArray out;
    for (qsizetype i = 0; i < s.size(); ++i) {
        if (s.at(i) == '\\' && i + 1 < s.size()) {
            const char c = s.at(++i);
            out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
        } else {
            out += s.at(i);
        }
    }
    return out;
}

inline bool save(const QByteArray& file, const QByteArray& bytes) {
    QFile f(QString::fromUtf8(file));
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    return f.write(bytes) == bytes.size();
}

inline void write_out(FILE* stream, const QByteArray& bytes) {
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stream);
    std::fflush(stream);
}

[[noreturn]] inline void crash() {
    std::fflush(nullptr);
#ifdef _WIN32
    TerminateProcess(GetCurrentProcess(), 0xC0000005);  // what an access violation ends with
#else
    std::signal(SIGSEGV, SIG_DFL);
    std::raise(SIGSEGV);
#endif
    std::abort();
}

[[noreturn]] inline void kill_self() {
    std::fflush(nullptr);
#ifdef _WIN32
    TerminateProcess(GetCurrentProcess(), 9);
#else
    std::raise(SIGKILL);
#endif
    std::abort();
}

}  // namespace stand_in_detail

// Writes `bytes` to the standard output at once (for registered steps).
inline void stand_in_write(const QByteArray& bytes) {
    stand_in_detail::write_out(stdout, bytes);
}

// One line of the standard input, without its line end; false at the input's end.
inline bool stand_in_read_line(QByteArray& out) {
    std::string line;
    if (!std::getline(std::cin, line)) return false;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out = QByteArray::fromStdString(line);
    return true;
}

// Plays the stand-in script named in the environment: its exit code, or -1 when this process is
// no stand-in. Called first thing in main().
inline int run_stand_in(int argc, char** argv) {
    namespace d = stand_in_detail;
    const QByteArray script_path = qgetenv(STAND_IN_VAR);
    if (script_path.isEmpty()) return -1;
    // A test that starts its own program to run tests there wants tests, not the stand-in.
    for (int i = 1; i < argc; ++i)
        if (QByteArray(argv[i]).startsWith("--gtest_")) return -1;
#ifdef _WIN32
    // Byte for byte, as the real children write: no "\r" put before each line end.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    _setmode(_fileno(stdin), _O_BINARY);
#endif
    QFile f(QString::fromLocal8Bit(script_path));
    if (!f.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "stand-in: cannot read %s\n", script_path.constData());
        return 127;
    }
    const QList<QByteArray> steps = f.readAll().split('\n');
    for (const QByteArray& raw : steps) {
        const QByteArray step = raw.endsWith('\r') ? raw.chopped(1) : raw;
        if (step.isEmpty()) continue;
        const qsizetype blank = step.indexOf(' ');
        const QByteArray name = blank < 0 ? step : step.left(blank);
        const QByteArray arg = blank < 0 ? QByteArray() : d::unescape(step.mid(blank + 1));
        if (name == "drain") {
            std::string ignored;
            while (std::getline(std::cin, ignored)) {
            }
        } else if (name == "line") {
            QByteArray line;
            if (!stand_in_read_line(line)) return 1;
            d::save(arg, line + '\n');
        } else if (name == "until") {
            QByteArray line;
            do {
                if (!stand_in_read_line(line)) return 1;
            } while (line != arg);
        } else if (name == "relay") {
            const qsizetype gap = arg.indexOf(' ');
            const QByteArray last = arg.left(gap), templ = arg.mid(gap + 1);
            QByteArray line;
            do {
                if (!stand_in_read_line(line)) return 1;
                d::write_out(stdout, QByteArray(templ).replace("{}", line));
            } while (line != last);
        } else if (name == "out" || name == "err") {
            d::write_out(name == "out" ? stdout : stderr, arg);
        } else if (name == "cat") {
            QFile in(QString::fromUtf8(arg));
            if (in.open(QIODevice::ReadOnly)) d::write_out(stdout, in.readAll());
        } else if (name == "pid") {
            d::save(arg, QByteArray::number(QCoreApplication::applicationPid()) + '\n');
        } else if (name == "args") {
            QByteArray text;
            for (int i = 0; i < argc; ++i) text += QByteArray(argv[i]) + '\n';
            d::save(arg, text);
        } else if (name == "sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(arg.toLongLong()));
        } else if (name == "crash") {
            d::crash();
        } else if (name == "ignore-term") {
#ifndef _WIN32
            std::signal(SIGTERM, SIG_IGN);
#endif
        } else if (name == "kill") {
            d::kill_self();
        } else if (name == "call") {
            const qsizetype gap = arg.indexOf(' ');
            const auto it = stand_in_steps().find(gap < 0 ? arg : arg.left(gap));
            if (it == stand_in_steps().end()) {
                std::fprintf(stderr, "stand-in: no step %s\n", arg.constData());
                return 127;
            }
            if (const int code = it->second(gap < 0 ? QByteArray() : arg.mid(gap + 1)); code >= 0) {
                std::fflush(nullptr);
                return code;
            }
        } else if (name == "exit") {
            std::fflush(nullptr);
            return arg.toInt();
        } else {
            std::fprintf(stderr, "stand-in: unknown step %s\n", name.constData());
            return 127;
        }
    }
    std::fflush(nullptr);
    return 0;
}

// While it lives, every child this process starts plays `script` (steps as above, one a line).
// program() is what to start: this test program itself, or a copy of it under another name
// (copy_to), for a test that looks for a program by its name.
class StandIn {
  public:
    StandIn(const QString& folder, const QByteArray& script) : script_(QDir(folder).filePath(QStringLiteral("stand-in.txt"))) {
        QFile f(script_);
        if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) f.write(script);
        qputenv(STAND_IN_VAR, QFile::encodeName(QDir::toNativeSeparators(script_)));
    }
    ~StandIn() { qunsetenv(STAND_IN_VAR); }
    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;

    static QString program() { return QCoreApplication::applicationFilePath(); }
    // A copy of this program at `path` (on Windows the name should end in ".exe"); false on failure.
    static bool copy_to(const QString& path) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile::remove(path);
        if (!QFile::copy(program(), path)) return false;
        return QFile(path).setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }

  private:
    QString script_;
};

}  // namespace tolv::test
