#include "platform/qt/AutostartEntry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QSaveFile>
#include <QStandardPaths>

namespace platform::qt {

namespace {

// An entry larger than this is no entry of ours, nor one a desktop writes; it is not read.
constexpr qint64 kLargestEntry = 64 * 1024;

// One argument of an Exec key: quoted where the desktop entry format reserves a character,
// then escaped as every string value is (a backslash doubled, a percent sign doubled).
QString execArgument(const QString& argument)
{
    static const QString kReserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    bool quote = argument.isEmpty();
    for (const QChar c : argument)
        quote = quote || kReserved.contains(c);
    QString quoted;
    if (quote) {
        quoted += u'"';
        for (const QChar c : argument) {
            if (c == u'"' || c == u'`' || c == u'$' || c == u'\\')
                quoted += u'\\';
            quoted += c;
        }
        quoted += u'"';
    } else {
        quoted = argument;
    }
    quoted.replace(u'\\', QStringLiteral("\\\\"));
    quoted.replace(u'%', QStringLiteral("%%"));
    return quoted;
}

QString autostartPath()
{
    QString name = QGuiApplication::desktopFileName();
    if (name.isEmpty())
        name = QStringLiteral("org.pimlo.Launcher");
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/autostart/") + name
        + QStringLiteral(".desktop");
}

} // namespace

AutostartEntry::AutostartEntry()
    : m_path(autostartPath())
{
}

AutostartEntry::AutostartEntry(QString path)
    : m_path(std::move(path))
{
}

bool AutostartEntry::isEnabled() const
{
    const QFileInfo info(m_path);
    if (!info.isFile() || info.size() > kLargestEntry)
        return false;
    QFile file(m_path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    // Only the main group counts, as the desktop reads it.
    bool inMainGroup = false;
    bool hasExec = false;
    for (QByteArray line : file.readAll().split('\n')) {
        line = line.trimmed();
        if (line.startsWith('[')) {
            inMainGroup = line == "[Desktop Entry]";
            continue;
        }
        if (!inMainGroup)
            continue;
        const qsizetype equals = line.indexOf('=');
        if (equals < 0)
            continue;
        const QByteArray key = line.left(equals).trimmed();
        const QByteArray value = line.mid(equals + 1).trimmed();
        if ((key == "Hidden" && value == "true") || (key == "X-GNOME-Autostart-enabled" && value == "false"))
            return false;
        hasExec = hasExec || (key == "Exec" && !value.isEmpty());
    }
    return hasExec;
}

QString AutostartEntry::enable(const QString& executable) const
{
    const QString folder = QFileInfo(m_path).absolutePath();
    if (!QDir().mkpath(folder))
        return QObject::tr("cannot make the folder %1").arg(folder);
    // NB: a temporary file beside the entry, renamed over it: the desktop never reads half an
    // entry, and a failed write leaves the one before.
    QSaveFile file(m_path);
    if (!file.open(QIODevice::WriteOnly))
        return file.errorString();
    file.write(contents(executable));
    if (!file.commit())
        return file.errorString();
    return {};
}

QString AutostartEntry::disable() const
{
    QFile file(m_path);
    if (!QFileInfo::exists(m_path) && !QFileInfo(m_path).isSymLink())
        return {};
    if (!file.remove())
        return file.errorString();
    return {};
}

QByteArray AutostartEntry::contents(const QString& executable)
{
    // The installed desktop file's fields that a session's autostart reads, and the command
    // that starts the launcher in the tray.
    QByteArray text = "[Desktop Entry]\n"
                      "Type=Application\n"
                      "Name=PIMLO Launcher\n"
                      "Comment=Start the PIMLO server at login, in the tray\n";
    text += "Exec=" + (execArgument(executable) + QStringLiteral(" --hidden")).toUtf8() + '\n';
    text += "Icon=org.pimlo.Launcher\n"
            "Terminal=false\n"
            "Categories=Network;\n"
            "X-GNOME-Autostart-enabled=true\n";
    return text;
}

} // namespace platform::qt
