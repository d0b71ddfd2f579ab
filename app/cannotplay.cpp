/*
 * Tells the user why a file will not play. A path and a reason become one sentence, shown in a box
 * that a later failure reuses while it is still open. LoadFailures decides when that happens: it
 * notes at each "Open" word whether the dialog was cancelled, then pairs those notes, oldest
 * first, with the device's Opened and OpenFailed events.
 */
#include "app/cannotplay.h"

#include "app/intake.h"
#include "host/ui/messagebox.h"

#include <QFile>
#include <QFileInfo>
#include <QMessageBox>

namespace corvane {

namespace {

constexpr std::int32_t kWarningOk = 0 + 48; // OK alone, exclamation icon
constexpr qsizetype kLongestName = 80;

QString displayName(const QString& path)
{
    QString name = QFileInfo(path).fileName();
    // A path that ends in a slash has no file name part, so the whole path stands in.
    if (name.isEmpty())
        name = path;
    for (QChar& c : name)
        if (c.category() == QChar::Other_Control || c == QChar::LineSeparator || c == QChar::ParagraphSeparator)
            c = QLatin1Char('?');
    // 39 characters from each end and the ellipsis make 79, and the file's extension stays
    // visible.
    if (name.size() > kLongestName)
        name = name.left(kLongestName / 2 - 1) + QChar(0x2026) + name.right(kLongestName / 2 - 1);
    return name;
}

// "No such file or directory" reads as "no such file or directory" inside a
// sentence; "MIDI file too large" keeps its capitals.
QString inSentence(QString reason)
{
    if (reason.size() > 1 && reason.at(0).isUpper() && reason.at(1).isLower())
        reason[0] = reason.at(0).toLower();
    // text() ends the sentence with its own full stop.
    while (reason.endsWith(QLatin1Char('.')))
        reason.chop(1);
    return reason;
}

} // namespace

QString CannotPlayNotice::text(const QString& path, const QString& reason)
{
    // Both values go in with one arg() call, so a "%2" inside a file name is not taken for a
    // placeholder.
    return QStringLiteral("Corvane cannot play \u201c%1\u201d: %2.").arg(displayName(path), inSentence(reason));
}

void CannotPlayNotice::show(const QString& path, const QString& reason)
{
    if (path.isEmpty())
        return;
    // box_ is a QPointer: once the user closes the box, WA_DeleteOnClose deletes it, box_ turns
    // null and the next failure builds a new one.
    if (box_) {
        box_->setText(text(path, reason));
        box_->raise();
        box_->activateWindow();
        return;
    }
    QMessageBox* box = host::buildBox(QString(), host::decodeStyle(kWarningOk), QStringLiteral("Corvane"), window_);
    box->setObjectName(QStringLiteral("cannotPlayBox"));
    // Keeps a file name with markup in it, such as "<b>", from being rendered as rich text.
    box->setTextFormat(Qt::PlainText);
    box->setText(text(path, reason));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box_ = box;
    box->show();
}

void LoadFailures::wordWritten(const QString& word)
{
    // Asked now, not when the answer comes, because another Load may have changed the dialog's
    // state by then.
    if (word == QLatin1String(media::kOpenWord))
        quiet_.push_back(cancelled_ && cancelled_());
}

void LoadFailures::deviceEvent(const media::DeviceEvent& event)
{
    using Kind = media::DeviceEvent::Kind;
    if (event.kind != Kind::Opened && event.kind != Kind::OpenFailed)
        return;
    // Opened uses up an entry too; otherwise later answers would be paired with the wrong Open.
    const bool quiet = !quiet_.empty() && quiet_.front();
    if (!quiet_.empty())
        quiet_.pop_front();
    if (event.kind != Kind::OpenFailed || quiet)
        return;
    reportCannotPlayBytes(event.path, event.reason);
    notice_.show(QFile::decodeName(QByteArray::fromStdString(event.path)), QString::fromStdString(event.reason));
}

} // namespace corvane
