#pragma once

#include <functional>

#include <QLockFile>
#include <QObject>
#include <QString>
#include <QStringList>

class QLocalServer;
class QLocalSocket;

namespace tolv {

// One GUI instance per data folder. The first start holds a lock file in the folder and
// listens on a local socket; a later start finds the lock held, hands its command line to the
// running instance over that socket and ends. A lock left by a process that no longer runs
// (after a crash) is taken over.
class SingleInstance final : public QObject {
    Q_OBJECT
  public:
    enum class Outcome {
        First,        // this process owns the data folder
        HandedOver,   // the running instance took the request; this process should end
        Unreachable,  // another instance holds the folder but did not answer in time
        LockBlocked,  // something that is no lock file sits where the lock belongs (see blocked_lock)
    };

    explicit SingleInstance(const QString& data_dir, QObject* parent = nullptr);
    ~SingleInstance() override;

    // Takes the lock when no running instance holds it; true when this process owns the data
    // folder now. Needs no application object, so it can come before anything touches the folder.
    bool try_lock();

    // Claims the data folder (listening for later starts), or hands `args` to the instance that
    // holds it. Keeps trying for up to `wait_ms` while the holder is starting or just ending.
    // Needs the application object.
    Outcome claim(const QStringList& args, int wait_ms = 10000);

    // Receives the command lines handed over by later starts, on this object's thread. Requests
    // that arrived before a receiver was set are delivered to it at once.
    void on_request(std::function<void(const QStringList& args)> receiver);

    // What is wrong with the lock's place, in a user's words, when a folder or another thing that
    // is no regular file stands there (no lock can ever be taken then); empty when nothing is.
    QString blocked_lock() const;

    QString lock_path() const { return lock_.fileName(); }
    QString server_name() const { return server_name_; }

  private:
    bool _hand_over(const QStringList& args);
    void _listen();
    void _serve(QLocalSocket* peer);
    void _deliver(const QStringList& args);

    QLockFile lock_;
    bool owner_ = false;
    QString server_name_;
    QLocalServer* server_ = nullptr;
    std::function<void(const QStringList&)> receiver_;
    QList<QStringList> pending_;
};

}  // namespace tolv
