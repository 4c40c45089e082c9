#pragma once

#include <QString>

namespace quill {

// The machine-wide single-instance marker. The name is used only as a plain string.
inline constexpr const char* INSTANCE_MUTEX_NAME =
    "Global\\{055CA3573-B449-4e0b-83F5-7FD612E378E9DBXVARNETHDBXREP}";

// An advisory lock (flock) on a file named after INSTANCE_MUTEX_NAME in a folder shared by all
// users (the system temporary folder). The file is world-readable and writable so that every
// user's instance can open and lock it; the lock ends with the process, also after a crash.
class InstanceLock {
  public:
    explicit InstanceLock(const QString& folder = default_folder());
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // True when another process (or another InstanceLock) holds the lock.
    bool already_running() const { return m_already_running; }
    QString path() const { return m_path; }

    static QString default_folder();
    // The lock file's name: the mutex name without its namespace prefix.
    static QString file_name();

  private:
    QString m_path;
    int m_fd = -1;
    bool m_already_running = false;
};

} // namespace quill
