/*
 * Builds the window and turns each click into a short series of writes to the media control. A
 * handler sends its words through command(), which fetches the control again each time, and
 * returns the first failing status to the run time. Both Load entries, and callers that already
 * have a path, share loadSequence().
 */
#include "app/form1.h"

#include "host/ui/controlsite.h"
#include "host/ui/events.h"
#include "host/ui/filedialog.h"
#include "host/ui/picture.h"
#include "host/ui/runtime.h"
#include "media/commands.h"
#include "ui_form1.h"

#include <QIcon>
#include <QLayout>

// Resources live in a static library; this pulls them in before the window
// description refers to them.
static void initResources()
{
    // Q_INIT_RESOURCE cannot be used inside a namespace, hence this function at file scope.
    Q_INIT_RESOURCE(corvane);
}

namespace corvane {

namespace {

constexpr std::int32_t kYes = 6;
constexpr std::int32_t kExitStyle = 4 + 16; // Yes and No, stop icon, first button default

QIcon programIcon()
{
    QIcon icon;
    icon.addFile(QStringLiteral(":/corvane/corvane-32.xpm"), QSize(32, 32));
    icon.addFile(QStringLiteral(":/corvane/corvane-16.xpm"), QSize(16, 16));
    return icon;
}

} // namespace

Form1::Form1(host::RunTime& runTime, Dispatch& mmControl1, Dispatch& dc1, QWidget* parent)
    : QMainWindow(parent), ui_(std::make_unique<Ui::Form1>()), runTime_(runTime), dc1_(&dc1)
{
    initResources();
    // Creates the widgets, so it comes before anything that reaches through ui_, and after
    // initResources(), because the description refers to the images.
    ui_->setupUi(this);
    ui_->MMControl1->setControl(&mmControl1);

    setWindowIcon(programIcon());
    for (QLabel* image : {ui_->Image1, ui_->Image2})
        host::setPicture(image, image->pixmap()); // sharp on a scaled display
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);
    ui_->centralwidget->setFixedSize(327, 71);
    // The window takes its size from its contents and cannot be resized by the user; the fixed 327
    // by 71 central widget sets the size of the client area.
    layout()->setSizeConstraint(QLayout::SetFixedSize);
    ui_->cmdPlay->setFocus();

    connectHandlers();
    host::centreAtStart(this);
}

// Defined here because unique_ptr needs the complete Ui::Form1 to delete it, and the header only
// declares that type.
Form1::~Form1() = default;

Dispatch* Form1::MMControl1() const
{
    return ui_->MMControl1->control();
}

QLabel* Form1::Image1() const
{
    return ui_->Image1;
}

void Form1::connectHandlers()
{
    host::onClick(ui_->cmdLoad, runTime_, [this] { return cmdLoad_Click(); });
    host::onClick(ui_->mnuLoad, runTime_, [this] { return mnuLoad_Click(); });
    host::onClick(ui_->cmdPlay, runTime_, [this] { return cmdPlay_Click(); });
    host::onClick(ui_->cmdPause, runTime_, [this] { return cmdPause_Click(); });
    host::onClick(ui_->cmdStop, runTime_, [this] { return cmdStop_Click(); });
    host::onClick(ui_->mnuExit, runTime_, [this] { return mnuExit_Click(); });
    host::onClick(static_cast<QWidget*>(ui_->Image1), runTime_, [this] { return Image1_Click(); });
}

Status Form1::command(const char* word)
{
    return lateSet(MMControl1(), media::kCommandId, Variant(word));
}

Status Form1::loadSequence(const std::optional<QString>& path)
{
    // Sent before the dialog is shown, so the current file is already closed while the user
    // chooses.
    if (Status s = command(media::kCloseWord); failed(s))
        return s;
    QString file;
    // Tests whether a path was passed, not whether it has text: an empty string still skips the
    // dialog.
    if (path) {
        file = *path;
    } else {
        // A cancelled dialog is not told apart here. The steps go on with the name read back, and
        // LoadFailures keeps a failure of that Open from the user.
        if (Status s = lateCall(DC1(), host::FileDialogControl::kShowOpenId); failed(s))
            return s;
        Variant chosen;
        if (Status s = lateGet(DC1(), host::FileDialogControl::kFileNameId, &chosen); failed(s))
            return s;
        file = chosen.toText();
    }
    // The path has to be in place before "Open", which carries no file name itself.
    if (Status s = lateSet(MMControl1(), media::kPathId, Variant(file)); failed(s))
        return s;
    if (Status s = command(media::kOpenWord); failed(s))
        return s;
    return command(media::kPlayWord);
}

Status Form1::cmdLoad_Click()
{
    return loadSequence();
}

Status Form1::mnuLoad_Click()
{
    return loadSequence();
}

Status Form1::cmdPlay_Click()
{
    // "Prev" first makes Play a restart instead of a resume.
    if (Status s = command(media::kPrevWord); failed(s))
        return s;
    return command(media::kPlayWord);
}

Status Form1::cmdPause_Click()
{
    return command(media::kPauseWord);
}

Status Form1::cmdStop_Click()
{
    return command(media::kStopWord);
}

Status Form1::Exits()
{
    std::int32_t answer = 0;
    const Status s =
        runTime_.messageBox(QStringLiteral("Do you want to exit?"), kExitStyle, QStringLiteral("Quit"), &answer);
    if (failed(s))
        return s;
    // Stored before the test, because endProgram() ends the program inside this call and nothing
    // after it can be relied on to run.
    exitReply = Variant(answer);
    if (exitReply == Variant(kYes))
        runTime_.endProgram();
    return Status::Ok;
}

Status Form1::mnuExit_Click()
{
    return Exits();
}

Status Form1::Image1_Click()
{
    QPixmap picture;
    // On failure the label keeps its present picture, as setPicture() is not reached.
    if (Status s = runTime_.loadPicture(this, &picture); failed(s))
        return s;
    return host::setPicture(Image1(), picture);
}

} // namespace corvane
