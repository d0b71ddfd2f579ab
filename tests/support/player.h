#pragma once
// PlayerWindow: the real corvane binary on a PrivateDesktop, driven as a
// user drives it: clicks on its buttons and menu, a path typed into its
// open-file dialog.

#include "support/desktop.h"
#include "support/xprobe.h"

#include <QProcess>
#include <QTest>

#include <optional>

class PlayerWindow {
  public:
    static constexpr int kClientHeight = 71; // the window's area below its menu bar

    explicit PlayerWindow(const PrivateDesktop& desktop) : desktop_(desktop) {}
    ~PlayerWindow() { kill(); }

    // Set before launch(): false keeps the program's stderr for
    // process().readAllStandardError() instead of passing it on to ours.
    bool forwardErrors = true;

    // Starts the program (the build tree's, or `program`) with `args`
    // against the sound server `pulseServer` and waits for its window.
    bool launch(const QString& pulseServer, const QStringList& args = {},
                const QString& program = CORVANE_BINARY_DIR "/corvane")
    {
        auto env = desktop_.environment();
        env.insert("PULSE_SERVER", pulseServer);
        // The output and the PipeWire daemon the test chose, when it chose.
        for (const char* name : {"CORVANE_OUTPUT", "PIPEWIRE_REMOTE"}) {
            if (qEnvironmentVariableIsSet(name))
                env.insert(name, qEnvironmentVariable(name));
            else
                env.remove(name);
        }
        process_.setProcessEnvironment(env);
        process_.setProcessChannelMode(forwardErrors ? QProcess::ForwardedErrorChannel : QProcess::SeparateChannels);
        // The probe is there before the window, so that it sees its map.
        if (!(probe_ || probe_.emplace().open(desktop_.display())))
            return false;
        process_.start(program, args);
        window_ = desktop_.waitWindow("Corvane");
        return !window_.isEmpty();
    }
    void kill()
    {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }

    QProcess& process() { return process_; }

    // For the log when the program did not do what a click asked: the
    // popups open and the windows on screen.
    QString describeScreen()
    {
        return QString("popups open: %1; %2")
            .arg(probe_ ? probe_->describeOpenPopups() : QString("?"), desktop_.describeWindows("Corvane"));
    }
    const QString& window() const { return window_; }
    // The places of the window's frame (the window manager's, around it)
    // while mapped, from its first map on (see XProbe::framePlaces()).
    std::vector<QRect> framePlaces() { return probe_->framePlaces(window_.toULong()); }

    // A push button's centre, relative to the window's inside (the client
    // area lies below the menu bar).
    void clickButton(int left)
    {
        const auto g = desktop_.geometry(window_);
        desktop_.clickAt(window_, left + 36, g.height - kClientHeight + 40 + 12);
    }
    void clickPlay() { clickButton(8); }
    void clickLoad() { clickButton(88); }
    void clickPause() { clickButton(168); }
    void clickStop() { clickButton(248); }
    // Clicks on File and waits for its menu; returns the milliseconds from
    // the click to the menu on screen, or -1 when it never came.
    double openFileMenu(int timeoutMs = 15000)
    {
        const auto g = desktop_.geometry(window_);
        return probe_->clickForPopup(g.x + 15, g.y + 9, timeoutMs, "Corvane");
    }
    // Escape, and the menu is gone.
    bool closeMenu() { return keyToMenu("Escape"); }
    // File, then the entry with access key `key` ("l" Load, "e" Exit).
    bool chooseFromFileMenu(const char* key) { return openFileMenu() >= 0 && keyToMenu(key); }
    // The close box of the title bar that IceWM's default theme draws: at the
    // right end of the frame, 9 pixels above the window's inside.
    void clickCloseBox()
    {
        const auto g = desktop_.geometry(window_);
        desktop_.xdotool({"mousemove", "--sync", QString::number(g.x + g.width - 11), QString::number(g.y - 9)});
        desktop_.xdotool({"click", "1"});
    }

    // Types `file` into the open-file dialog and presses Return; true once
    // the dialog has gone and the window takes clicks again.
    //
    // Keys go where the X focus is, so the typing waits until the dialog has
    // it (a busy window manager hands it over late). A Return that the name
    // field's completer takes (its list came up late) leaves the dialog open
    // with the name completed; a name that lost keys brings up the dialog's
    // "not found" box, titled like the dialog. Either way, while the dialog
    // is still there, any box over it is closed and the name typed again
    // over what the field holds.
    bool choose(const QString& file)
    {
        const QString dialog = desktop_.waitWindow("Open/Save");
        if (dialog.isEmpty()) {
            qInfo("no Open/Save dialog came");
            return false;
        }
        if (!waitFocus(dialog))
            qInfo("the Open/Save dialog has not got the keyboard after 5 s (%s): typing anyway",
                  qPrintable(desktop_.windowManager()));
        desktop_.xdotool({"type", "--delay", "5", file});
        for (int tries = 0; tries < 3; ++tries) {
            if (tries > 0) {
                const QStringList open = desktop_.findWindows("Open/Save");
                if (open.isEmpty())
                    return true;
                qInfo("the Open/Save dialog is still open after Return (%d windows of that name, %d popups): again",
                      int(open.size()), int(probe_->openPopups().size()));
                if (open.size() > 1) {
                    desktop_.xdotool({"key", "Escape"});
                    QTest::qWait(500);
                }
                desktop_.xdotool({"key", "ctrl+a"});
                desktop_.xdotool({"type", "--delay", "5", file});
            }
            desktop_.xdotool({"key", "Return"});
            for (int waited = 0; waited < 5000; waited += 50) {
                if (desktop_.findWindow("Open/Save").isEmpty())
                    return true;
                QTest::qWait(50);
            }
        }
        return false;
    }
    // Escape in the open-file dialog once it has the keyboard; true once
    // the dialog has gone.
    bool cancel()
    {
        const QString dialog = desktop_.waitWindow("Open/Save");
        if (dialog.isEmpty() || !waitFocus(dialog))
            return false;
        desktop_.xdotool({"key", "Escape"});
        for (int waited = 0; waited < 5000; waited += 50) {
            if (desktop_.findWindow("Open/Save").isEmpty())
                return true;
            QTest::qWait(50);
        }
        return false;
    }
    // Load through the button.
    bool load(const QString& file)
    {
        clickLoad();
        return choose(file);
    }

  private:
    // Waits up to 5 s until the X input focus is on `window` (an id as
    // xdotool gives it).
    bool waitFocus(const QString& window)
    {
        for (int waited = 0; waited < 5000; waited += 50) {
            if (desktop_.run("xdotool", {"getwindowfocus"}).trimmed() == window)
                return true;
            QTest::qWait(50);
        }
        return false;
    }

    // Presses `key` for the open menu; true once the menu has gone. A key
    // that comes between the menu's map and its keyboard grab (a busy
    // machine) goes to the window and is lost: the menu stays, and the key
    // is pressed again.
    bool keyToMenu(const char* key)
    {
        for (int tries = 0; tries < 3; ++tries) {
            probe_->key(key);
            if (probe_->waitPopupGone(2000))
                return true;
            qInfo("the menu is still open after \"%s\": again", key);
        }
        return false;
    }

    const PrivateDesktop& desktop_;
    QProcess process_;
    QString window_;
    std::optional<XProbe> probe_;
};
