#pragma once
// What a running process has mapped, from /proc/<pid>/maps: which shared
// objects the program has loaded so far.

#include <QFile>
#include <QSet>
#include <QString>

// The paths of the files mapped into process `pid`.
inline QSet<QString> mappedFiles(qint64 pid)
{
    QSet<QString> files;
    QFile maps(QStringLiteral("/proc/%1/maps").arg(pid));
    if (!maps.open(QIODevice::ReadOnly))
        return files;
    for (const QByteArray& line : maps.readAll().split('\n')) {
        const qsizetype slash = line.indexOf('/');
        if (slash >= 0)
            files.insert(QString::fromLocal8Bit(line.mid(slash)));
    }
    return files;
}

// The mapped file whose name contains `part`, or "".
inline QString mappedFile(qint64 pid, const QString& part)
{
    for (const QString& f : mappedFiles(pid))
        if (f.section('/', -1).contains(part))
            return f;
    return {};
}
