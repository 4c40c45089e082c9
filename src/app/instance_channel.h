#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

class QLocalServer;

namespace quill {

// How a second start of the program hands the files it was given to the window that runs: a
// local socket of the user's own, beside the single-instance lock. The paths travel as UTF-8,
// each ended by a zero byte.
class InstanceChannel : public QObject {
    Q_OBJECT
  public:
    // The socket of the current user in `folder` (the lock's folder).
    static QString socket_path(const QString& folder);

    // Listens on `path`, replacing a socket left by an instance that ended. Only this user's
    // own processes are heard.
    explicit InstanceChannel(const QString& path, QObject* parent = nullptr);
    ~InstanceChannel() override;
    bool listening() const;

    // Sends `paths` to the instance listening on `path`. False when no instance of this user
    // listens there or it did not take them within `timeout_ms`.
    static bool send(const QString& path, const QStringList& paths, int timeout_ms = 3000);

  signals:
    // A second start handed over its files; none when it was started without any.
    void paths_received(const QStringList& paths);

  private:
    void on_connection();
    QLocalServer* m_server = nullptr;
};

} // namespace quill
