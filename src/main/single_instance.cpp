#include "main/single_instance.h"

#include <string>
#include <utility>

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>
#include <QTimer>
#include <nlohmann/json.hpp>

#include "core/fsutil.h"
#include "core/json_input.h"
#include "core/logging.h"

namespace tolv {

namespace {

// A hand-over request is one line: {"args": [...]}; the answer is "ok".
constexpr qint64 MAX_REQUEST_BYTES = 64 * 1024;
constexpr int PEER_TIMEOUT_MS = 5000;

Logger log() {
    return get_logger("main");
}

// The socket lives in the data folder where its path fits a local socket address; elsewhere
// (and on Windows, where local sockets are named pipes) it gets a name derived from the folder.
QString server_name_for(const QString& data_dir) {
    const QString folder = QDir(data_dir).absolutePath();
#ifndef _WIN32
    QString in_folder = QDir(folder).filePath(QStringLiteral(".instance.sock"));
    if (QFile::encodeName(in_folder).size() <= 100) return in_folder;
#endif
    const QByteArray digest =
        QCryptographicHash::hash(normalise_dir(folder).toUtf8(), QCryptographicHash::Sha256).toHex().left(24);
    return QStringLiteral("Tolvane-") + QString::fromLatin1(digest);
}

}  // namespace

SingleInstance::SingleInstance(const QString& data_dir, QObject* parent)
    : QObject(parent),
      lock_(QDir(data_dir).filePath(QStringLiteral(".instance.lock"))),
      server_name_(server_name_for(data_dir)) {
    // Only a holder that no longer runs makes the lock stale, however long it has been held.
    lock_.setStaleLockTime(0);
}

SingleInstance::~SingleInstance() {
    if (server_) server_->close();
}

bool SingleInstance::try_lock() {
    if (owner_) return true;
    if (lock_.tryLock(0)) return owner_ = true;
    if (lock_.error() != QLockFile::LockFailedError) {
        // No lock file can be made here (a read-only folder): run unguarded rather than not at all.
        log()->warn("could not create the instance lock {}; not guarding against a second instance",
                    lock_path().toStdString());
        return owner_ = true;
    }
    return false;
}

QString SingleInstance::blocked_lock() const {
    // Not followed: a lock file is only ever a file or a link that names its holder.
    const QFileInfo info(lock_path());
    if (!info.exists() || info.isSymLink() || info.isFile()) return {};
    const QString what = info.isDir() ? QStringLiteral("a folder") : QStringLiteral("no regular file");
    return QStringLiteral(
               "Tolvane keeps a small lock file at\n%1\nto tell whether it is already running, but %2 "
               "stands there under that name, so Tolvane cannot tell.\n\nRemove or rename it, then start "
               "Tolvane again.")
        .arg(QDir::toNativeSeparators(lock_path()), what);
}

SingleInstance::Outcome SingleInstance::claim(const QStringList& args, int wait_ms) {
    const QDeadlineTimer deadline(wait_ms);
    for (;;) {
        if (try_lock()) {
            if (!server_) _listen();
            return Outcome::First;
        }
        if (!blocked_lock().isEmpty()) return Outcome::LockBlocked;
        if (_hand_over(args)) return Outcome::HandedOver;
        if (deadline.hasExpired()) return Outcome::Unreachable;
        QThread::msleep(100);
    }
}

bool SingleInstance::_hand_over(const QStringList& args) {
    QLocalSocket peer;
    peer.connectToServer(server_name_);
    if (!peer.waitForConnected(1000)) return false;
    auto list = nlohmann::json::array();
    for (const QString& a : args) list.push_back(a.toStdString());
    const std::string line =
        nlohmann::json{{"args", list}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    peer.write(QByteArray::fromStdString(line) + '\n');
    if (!peer.waitForBytesWritten(1000)) return false;
    const QDeadlineTimer answer(3000);
    while (!peer.canReadLine() && !answer.hasExpired()) {
        if (!peer.waitForReadyRead(static_cast<int>(answer.remainingTime())) &&
            peer.state() != QLocalSocket::ConnectedState)
            break;
    }
    return peer.canReadLine() && peer.readLine().trimmed() == "ok";
}

void SingleInstance::_listen() {
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    // We hold the lock, so a socket left there belongs to an instance that has ended.
    QLocalServer::removeServer(server_name_);
    if (!server_->listen(server_name_)) {
        log()->warn("could not listen on {} ({}); a second start will not find this instance",
                    server_name_.toStdString(), server_->errorString().toStdString());
        return;
    }
    connect(server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* peer = server_->nextPendingConnection()) _serve(peer);
    });
}

void SingleInstance::_serve(QLocalSocket* peer) {
    connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
    QTimer::singleShot(PEER_TIMEOUT_MS, peer, [peer] { peer->abort(); });
    connect(peer, &QLocalSocket::readyRead, peer, [this, peer] {
        if (!peer->canReadLine()) {
            if (peer->bytesAvailable() > MAX_REQUEST_BYTES) peer->abort();
            return;
        }
        const QByteArray line = peer->readLine(MAX_REQUEST_BYTES).trimmed();
        const auto request = parse_json_input(line);
        QStringList args;
        bool ok = request.is_object() && request.contains("args") && request["args"].is_array();
        if (ok) {
            for (const auto& a : request["args"]) {
                if (!a.is_string()) {
                    ok = false;
                    break;
                }
                args << QString::fromStdString(a.get<std::string>());
            }
        }
        if (!ok) {
            peer->abort();
            return;
        }
        peer->write("ok\n");
        peer->flush();
        peer->disconnectFromServer();
        _deliver(args);
    });
}

void SingleInstance::on_request(std::function<void(const QStringList&)> receiver) {
    receiver_ = std::move(receiver);
    const QList<QStringList> waiting = std::exchange(pending_, {});
    for (const QStringList& args : waiting) _deliver(args);
}

void SingleInstance::_deliver(const QStringList& args) {
    if (receiver_)
        receiver_(args);
    else
        pending_ << args;
}

}  // namespace tolv
