#pragma once

#include <QString>

namespace platform::qt {

// The launcher's XDG autostart entry, which the desktop reads at login:
// $XDG_CONFIG_HOME/autostart/<the desktop file's name>.desktop, whose command starts the
// launcher with --hidden. The file is the only record: a user who removes it by hand (or
// turns it off in the desktop's settings, Hidden=true) has no entry. Main thread only.
class AutostartEntry final {
public:
    // The entry at its place for the application's desktop file name, under the config
    // folder the environment names now.
    AutostartEntry();
    explicit AutostartEntry(QString path);

    const QString& path() const { return m_path; }

    // Whether the desktop would start the launcher at login from this file.
    bool isEnabled() const;
    // Writes the entry for `executable` through a temporary file and a rename, making its
    // folder first. Returns the reason on failure, else nothing.
    QString enable(const QString& executable) const;
    // Removes the entry. Returns the reason on failure (none where there was no entry).
    QString disable() const;

    // The entry's text for `executable`.
    static QByteArray contents(const QString& executable);

private:
    QString m_path;
};

} // namespace platform::qt
