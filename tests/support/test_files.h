#pragma once

// Small file helpers for tests that look at what a download left on disk.

#include <gtest/gtest.h>
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

namespace tolv::test {

// `name` inside the temporary folder `d`.
inline QString in(const QTemporaryDir& d, const QString& name) {
    return QDir(d.path()).filePath(name);
}

inline void write_file(const QString& path, const QByteArray& data) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(data);
}

// The file's bytes; empty when it cannot be read.
inline QByteArray read_file(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace tolv::test
