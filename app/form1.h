#pragma once
// Form1: the program's one window, built from form1.ui. It carries the media
// device as MMControl1 and the open-file dialog control as DC1, both outside
// controls reached only by dispatch identifier; it owns neither (the caller
// keeps them and the run time alive for as long as the window exists).
//
// Each handled click runs one handler on the GUI thread. A handler returns
// Ok, or the status of the step that failed; the later steps are not done,
// and the failure goes to the run time's default error report.

#include "host/dispatch.h"
#include "host/variant.h"

#include <QMainWindow>
#include <memory>
#include <optional>

class QLabel;

namespace Ui {
class Form1;
}

namespace corvane {

namespace host {
class RunTime;
}

class Form1 : public QMainWindow {
    Q_OBJECT

  public:
    Form1(host::RunTime& runTime, Dispatch& mmControl1, Dispatch& dc1, QWidget* parent = nullptr);
    ~Form1() override;

    // Asks "Do you want to exit?" (title "Quit", Yes/No, stop icon, Yes the
    // default) and keeps the answer in exitReply. Yes ends the program inside
    // this call; any other answer returns Ok with nothing else changed. A
    // failing message box is returned as its status, exitReply unchanged.
    Status Exits();

    // The latest answer to Exits: empty before the first question, then the
    // button code (6 Yes, 7 No).
    const Variant& lastExitReply() const { return exitReply; }

    // Load's sequence, which every way in to the window ends in: "Close",
    // then the file written to the media control, "Open", "Play". The file
    // is `path` when given (the command line, a drop, another launch, the
    // media controls), else the one chosen in the open-file dialog (the Load
    // button, File > Load). Returns the first failing step's status; the
    // steps after it are not taken.
    Status loadSequence(const std::optional<QString>& path = std::nullopt);

    // The controls, fetched afresh by each step of a handler.
    Dispatch* MMControl1() const;
    Dispatch* DC1() const { return dc1_; }
    QLabel* Image1() const;

  private:
    Status cmdLoad_Click();
    Status mnuLoad_Click();
    Status cmdPlay_Click();
    Status cmdPause_Click();
    Status cmdStop_Click();
    Status mnuExit_Click();
    Status Image1_Click();

    Status command(const char* word);
    void connectHandlers();

    std::unique_ptr<Ui::Form1> ui_;
    host::RunTime& runTime_;
    Dispatch* dc1_;
    Variant exitReply;
};

} // namespace corvane
