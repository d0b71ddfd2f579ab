#pragma once
// Stand-ins for the window tests: a recording media device, a scripted
// open-file dialog control and a run time whose end of program and error
// report only record. The message box and the picture loader are the real
// ones, unless a test asks the box to fail.

#include "app/form1.h"
#include "host/dispatch.h"
#include "host/ui/runtime.h"
#include "media/commands.h"
#include "support/messageboxes.h"

#include <QApplication>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QObject>
#include <QStringList>
#include <QTest>
#include <QTimer>
#include <QWindow>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace corvane::test {

// Thrown by StandInRunTime::endProgram in place of ending the process.
struct EndOfProgram {};

// One log for both controls, so the order of writes and dialog steps shows.
using Log = QStringList;

// Records each write as "<word>" (media::kCommandId) or "path=<text>"
// (media::kPathId). A write whose entry equals failOn is recorded as
// "!<entry>" and fails.
class RecordingDevice final : public Dispatch {
  public:
    explicit RecordingDevice(Log& log) : log_(log) {}
    QString failOn;

    Status put(DispId id, const Variant& value) override
    {
        QString entry;
        if (id == media::kCommandId)
            entry = value.toText();
        else if (id == media::kPathId)
            entry = QStringLiteral("path=") + value.toText();
        else
            return Status::UnknownMember;
        if (!failOn.isEmpty() && entry == failOn) {
            log_ << QStringLiteral("!") + entry;
            return Status::InvalidValue;
        }
        log_ << entry;
        return Status::Ok;
    }
    Status call(DispId, std::span<const Variant>, Variant*) override { return Status::UnknownMember; }
    Status get(DispId, Variant*) override { return Status::UnknownMember; }

  private:
    Log& log_;
};

// Call 30 logs "show" and takes the next scripted choice (nullopt: the user
// cancels, the value stays); get 1 logs "read" and gives the value.
// failShow / failRead make the step fail.
class ScriptedDialog final : public Dispatch {
  public:
    explicit ScriptedDialog(Log& log) : log_(log) {}
    std::deque<std::optional<QString>> choices;
    bool failShow = false;
    bool failRead = false;
    bool cancelled = false; // the last show was cancelled (as FileDialogControl::cancelled())

    Status put(DispId, const Variant&) override { return Status::NotWritable; }
    Status call(DispId id, std::span<const Variant> args, Variant*) override
    {
        if (id != 30 || !args.empty())
            return Status::UnknownMember;
        log_ << (failShow ? QStringLiteral("!show") : QStringLiteral("show"));
        if (failShow)
            return Status::DialogFailed;
        cancelled = true;
        if (!choices.empty()) {
            if (choices.front()) {
                value_ = *choices.front();
                cancelled = false;
            }
            choices.pop_front();
        }
        return Status::Ok;
    }
    Status get(DispId id, Variant* out) override
    {
        if (id != 1)
            return Status::UnknownMember;
        log_ << (failRead ? QStringLiteral("!read") : QStringLiteral("read"));
        if (failRead)
            return Status::InvalidValue;
        *out = Variant(value_);
        return Status::Ok;
    }

  private:
    Log& log_;
    QString value_;
};

class StandInRunTime final : public host::RunTime {
  public:
    std::vector<Status> errors;
    int ends = 0;
    int boxes = 0;
    bool failBox = false;
    bool failPicture = false;
    QObject* pictureAskedFor = nullptr;

    Status messageBox(const QString& prompt, std::int32_t style, const QString& title, std::int32_t* button) override
    {
        ++boxes;
        if (failBox)
            return Status::Internal;
        return desktop_.messageBox(prompt, style, title, button);
    }
    [[noreturn]] void endProgram() override
    {
        ++ends;
        throw EndOfProgram{};
    }
    void reportError(Status status) override { errors.push_back(status); }
    Status loadPicture(QObject* window, QPixmap* picture) override
    {
        pictureAskedFor = window;
        if (failPicture)
            return Status::PictureFailed;
        return desktop_.loadPicture(window, picture);
    }

  private:
    host::DesktopRunTime desktop_;
};

// A real Form1 on the stand-ins, shown and exposed.
struct Fixture {
    Log log;
    RecordingDevice device{log};
    ScriptedDialog dialog{log};
    StandInRunTime runTime;
    std::unique_ptr<Form1> form = std::make_unique<Form1>(runTime, device, dialog);

    bool show()
    {
        form->show();
        return QTest::qWaitForWindowExposed(form.get());
    }
    template <class T = QWidget> T* widget(const char* name) const
    {
        return form->findChild<T*>(QString::fromLatin1(name));
    }
    // A click as the user makes it: at a point of the client area, delivered
    // to whatever control lies in front there.
    void clickClient(QPoint pos) const
    {
        QWidget* client = form->centralWidget();
        QTest::mouseClick(form->windowHandle(), Qt::LeftButton, {}, client->mapTo(form.get(), pos));
    }
    void clickControl(const char* name) const
    {
        QWidget* w = widget(name);
        clickClient(w->geometry().center());
    }
    // Opens File with the mouse and chooses the entry `name`, or leaves the
    // menu with Escape when name is null.
    bool chooseMenu(const char* name) const
    {
        QMenuBar* bar = form->menuBar();
        auto* file = widget<QMenu>("mnuFile");
        QTest::mouseClick(form->windowHandle(), Qt::LeftButton, {},
                          bar->mapTo(form.get(), bar->actionGeometry(file->menuAction()).center()));
        if (!QTest::qWaitFor(
                [file] { return file->isVisible() && file->windowHandle() && file->windowHandle()->isExposed(); }))
            return false;
        if (!name) {
            QTest::keyClick(file, Qt::Key_Escape);
            return QTest::qWaitFor([file] { return !file->isVisible(); });
        }
        auto* entry = form->findChild<QAction*>(QString::fromLatin1(name));
        QTest::mouseClick(file->windowHandle(), Qt::LeftButton, {}, file->actionGeometry(entry).center());
        return true;
    }
    // Makes the window the application's active one, for keys and access
    // keys. Set inside the application, so that other programs' windows on a
    // shared test display cannot take it away in between.
    bool activate()
    {
        QApplication::setActiveWindow(form.get());
        return QApplication::activeWindow() == form.get();
    }
};

} // namespace corvane::test
