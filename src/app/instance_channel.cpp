#include "app/instance_channel.h"

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <memory>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quill {

namespace {

// A message larger than this is not a list of file names; it is dropped.
constexpr qint64 MAX_MESSAGE_BYTES = 1 << 20;
constexpr int READ_TIMEOUT_MS = 3000;

// True when the peer of a connected socket runs as this user.
bool peer_is_this_user(qintptr descriptor) {
    ucred credentials{};
    socklen_t size = sizeof(credentials);
    if (::getsockopt(static_cast<int>(descriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &size) !=
        0)
        return false;
    return credentials.uid == ::getuid();
}

// True when `path` is a socket (not a link to one) owned by this user: nobody else's process
// gets our file names.
bool is_own_socket(const QString& path) {
    struct stat status {};
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0)
        return false;
    return S_ISSOCK(status.st_mode) && status.st_uid == ::getuid();
}

QStringList split_paths(const QByteArray& message) {
    QStringList paths;
    for (const QByteArray& part : message.split('\0')) {
        if (!part.isEmpty())
            paths.append(QString::fromUtf8(part));
    }
    return paths;
}

} // namespace

QString InstanceChannel::socket_path(const QString& folder) {
    return QDir(folder).filePath(QStringLiteral("quillomarent-%1.socket").arg(::getuid()));
}

InstanceChannel::InstanceChannel(const QString& path, QObject* parent)
    : QObject(parent), m_server(new QLocalServer(this)) {
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    // Only the lock's holder gets here, so a socket of ours at the path is a stale one.
    if (is_own_socket(path))
        QLocalServer::removeServer(path);
    m_server->listen(path);
    connect(m_server, &QLocalServer::newConnection, this, &InstanceChannel::on_connection);
}

InstanceChannel::~InstanceChannel() {
    m_server->close();
}

bool InstanceChannel::listening() const {
    return m_server->isListening();
}

namespace {

// Reads exactly `size` bytes, waiting for each part up to the read timeout.
QByteArray read_exactly(QLocalSocket& socket, qint64 size) {
    QByteArray data;
    while (data.size() < size) {
        if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(READ_TIMEOUT_MS))
            break;
        data += socket.read(size - data.size());
    }
    return data;
}

} // namespace

void InstanceChannel::on_connection() {
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        std::unique_ptr<QLocalSocket> owned(socket);
        if (!peer_is_this_user(socket->socketDescriptor()))
            continue;
        // A little-endian length of four bytes, then the paths.
        const QByteArray header = read_exactly(*socket, 4);
        if (header.size() != 4)
            continue;
        const qint64 size = static_cast<unsigned char>(header[0]) |
                            static_cast<unsigned char>(header[1]) << 8 |
                            static_cast<unsigned char>(header[2]) << 16 |
                            static_cast<qint64>(static_cast<unsigned char>(header[3])) << 24;
        if (size > MAX_MESSAGE_BYTES)
            continue;
        const QByteArray message = read_exactly(*socket, size);
        if (message.size() != size)
            continue;
        socket->write("\1", 1); // received
        socket->waitForBytesWritten(READ_TIMEOUT_MS);
        // No paths: a start without files, which brings the running window to the front.
        emit paths_received(split_paths(message));
    }
}

bool InstanceChannel::send(const QString& path, const QStringList& paths, int timeout_ms) {
    if (!is_own_socket(path))
        return false;
    QByteArray message;
    for (const QString& file : paths)
        message += file.toUtf8() + '\0';
    if (message.size() > MAX_MESSAGE_BYTES)
        return false;
    QLocalSocket socket;
    socket.connectToServer(path);
    if (!socket.waitForConnected(timeout_ms))
        return false;
    const auto size = static_cast<quint32>(message.size());
    const char header[4] = {static_cast<char>(size), static_cast<char>(size >> 8),
                            static_cast<char>(size >> 16), static_cast<char>(size >> 24)};
    socket.write(header, 4);
    socket.write(message);
    if (!socket.waitForBytesWritten(timeout_ms))
        return false;
    if (!socket.waitForReadyRead(timeout_ms))
        return false;
    return socket.read(1) == "\1";
}

} // namespace quill
