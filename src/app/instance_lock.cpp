#include "app/instance_lock.h"

#include <QDir>
#include <QFile>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quill {

namespace {

constexpr mode_t LOCK_FILE_MODE = 0666;

// Opens the lock file. An existing file is opened read-only first: flock needs no write access,
// and in a sticky shared folder another user's file may refuse an open that could create it.
int open_lock_file(const QByteArray& path) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0 || errno != ENOENT)
            return fd;
        fd = ::open(path.constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, LOCK_FILE_MODE);
        if (fd >= 0) {
            // The umask may have taken permissions away; every user must be able to open it.
            ::fchmod(fd, LOCK_FILE_MODE);
            return fd;
        }
        if (errno != EEXIST)
            return -1;
        // Another process created it between the two opens: open the existing file.
    }
    return -1;
}

} // namespace

QString InstanceLock::default_folder() {
    return QDir::tempPath();
}

QString InstanceLock::file_name() {
    QString name = QString::fromLatin1(INSTANCE_MUTEX_NAME);
    const qsizetype slash = name.indexOf(QLatin1Char('\\'));
    if (slash >= 0)
        name = name.mid(slash + 1);
    return name + QStringLiteral(".lock");
}

InstanceLock::InstanceLock(const QString& folder) : m_path(QDir(folder).filePath(file_name())) {
    m_fd = open_lock_file(QFile::encodeName(m_path));
    // A lock file that cannot be opened at all does not stop the application from starting.
    if (m_fd < 0)
        return;
    int result = 0;
    do {
        result = ::flock(m_fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0 && errno == EWOULDBLOCK)
        m_already_running = true;
}

InstanceLock::~InstanceLock() {
    if (m_fd >= 0)
        ::close(m_fd);
}

} // namespace quill
