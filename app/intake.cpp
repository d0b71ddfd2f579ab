/*
 * Brings files from outside the Load dialog into the window. An argument or URI is first reduced
 * to a local path or a refusal; open() then probes the path, and probed() either refuses it or
 * hands the opened source to the device and runs the window's load sequence. Refusals end in
 * refuse(), which writes the stderr line and shows the notice if there is one.
 */
#include "app/intake.h"

#include "app/cannotplay.h"
#include "app/form1.h"
#include "host/dispatch.h"
#include "host/ui/filedialog.h"
#include "host/ui/runtime.h"
#include "media/commands.h"
#include "media/device.h"
#include "media/quoted_path.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include <cstdio>

namespace corvane {

namespace {

const char* const kNotLocal = "it is not a file on this computer";

// "scheme:" as URIs start (RFC 3986), at least two letters so that nothing
// like a drive letter counts.
bool hasScheme(const QString& text)
{
    const qsizetype colon = text.indexOf(QLatin1Char(':'));
    if (colon < 2 || !text.at(0).isLetter() || text.at(0).unicode() > 0x7f)
        return false;
    for (qsizetype i = 1; i < colon; ++i) {
        const QChar c = text.at(i);
        if (c.unicode() > 0x7f ||
            !(c.isLetterOrNumber() || c == QLatin1Char('+') || c == QLatin1Char('-') || c == QLatin1Char('.')))
            return false;
    }
    return true;
}

} // namespace

LocalFile fileFromUri(const QString& uri)
{
    const QUrl url(uri);
    if (!url.isValid() || url.scheme().compare(QLatin1String("file"), Qt::CaseInsensitive) != 0)
        return {{}, QString::fromLatin1(kNotLocal)};
    if (!url.host().isEmpty() && url.host().compare(QLatin1String("localhost"), Qt::CaseInsensitive) != 0)
        return {{}, QString::fromLatin1(kNotLocal)};
    // A bare "?" or "#" splits the address, so the path alone would name a different file. Written
    // as "%23", a "#" stays in the path and is decoded below.
    if (url.hasQuery() || url.hasFragment())
        return {{}, QStringLiteral("the address names more than a file")};
    const QString path = url.path(QUrl::FullyDecoded);
    if (path.isEmpty() || !QDir::isAbsolutePath(path))
        return {{}, QStringLiteral("the address does not give the file's full path")};
    return {path, {}};
}

LocalFile fileFromArgument(const QString& argument, const QString& workingDir)
{
    if (argument.isEmpty())
        return {{}, QStringLiteral("the file name is empty")};
    // A name that exists as given is a file even when it looks like a URI
    // ("notes:take 2.wav").
    if (QDir::isAbsolutePath(argument))
        return {argument, {}};
    const QString relative = QDir(workingDir).absoluteFilePath(argument);
    // Only a name with no file behind it is read as a URI, and it then gets the same refusals as
    // any other.
    if (hasScheme(argument) && !QFileInfo::exists(relative))
        return fileFromUri(argument);
    // "../b.wav" given in /home/u becomes /home/b.wav. The path is made absolute against the
    // caller's `workingDir`, which need not be this process's own.
    return {QDir::cleanPath(relative), {}};
}

void reportCannotPlay(const QString& what, const QString& reason)
{
    // The name goes out in the file system's encoding and the reason in the locale's.
    reportCannotPlayBytes(QFile::encodeName(what).toStdString(), reason.toLocal8Bit().toStdString());
}

void reportCannotPlayBytes(const std::string& path, const std::string& reason)
{
    std::fprintf(stderr, "corvane: cannot play \"%s\": %s\n", media::quotedPath(path).c_str(), reason.c_str());
}

FileIntake::FileIntake(Form1& window, host::FileDialogControl* dialog, host::RunTime& runTime, media::Device* device,
                       CannotPlayNotice* notice)
    : window_(window), dialog_(dialog), runTime_(runTime), device_(device), notice_(notice)
{
}

void FileIntake::open(const QString& path, Outcome done)
{
    // The callback holds a bare `this`, so the intake must still exist when the probe answers.
    probe_.probe(path, [this, done = std::move(done)](ProbeResult& result) { probed(result, done); });
}

void FileIntake::probed(ProbeResult& result, const Outcome& done)
{
    // No source means the probe failed. The device and dialog are not touched, so a file already
    // playing is left alone.
    if (!result.source) {
        refuse(result.path, result.reason);
        if (done)
            done(result.reason);
        return;
    }
    // Offered before loadSequence() writes "Open" for the same path. The source is moved from, so
    // `result` must not be used for it afterwards.
    if (device_)
        device_->offer(QFile::encodeName(result.path).toStdString(), std::move(result.source));
    // Keeps the dialog's file name in step with a file that did not come from the dialog.
    if (dialog_)
        dialog_->setFileName(result.path);
    if (const Status s = window_.loadSequence(result.path); failed(s))
        runTime_.reportError(s);
    if (done)
        done(QString());
}

void FileIntake::refuse(const QString& what, const QString& reason)
{
    reportCannotPlay(what, reason);
    if (notice_)
        notice_->show(what, reason);
}

} // namespace corvane
