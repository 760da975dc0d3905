// The program's window while the tabbed shell is not there yet: one session
// view over a DirectSession, with the real core, the shared preferences and
// the desktop's feedback services.
#pragma once

#include <memory>

class DirectSession;
class SessionView;
class QWidget;

class SessionWindow {
public:
    SessionWindow();
    ~SessionWindow();
    QWidget *widget() const;
    SessionView *view() const { return view_; }
    DirectSession *session() const { return session_.get(); }

    // Runs the window until it closes; the program's entry without --headless
    // and with --session.
    static int run(int argc, char **argv);

private:
    std::unique_ptr<DirectSession> session_;
    SessionView *view_;
};
