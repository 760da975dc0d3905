/*
 * Pairs one session with one view and runs them in a QApplication until its event loop ends.
 */
#include "app/shell/SessionWindow.h"

#include <QApplication>

#include "app/shell/AppEngineServices.h"
#include "app/shell/DirectSession.h"
#include "app/ui/Theme.h"
#include "app/workspace/SessionView.h"

SessionWindow::SessionWindow() {
    session_ = std::make_unique<DirectSession>(AppEngineServices::forSession());
    view_ = new SessionView(session_.get());
    // The destructor deletes the view, so closing the window must not delete it too.
    view_->setAttribute(Qt::WA_DeleteOnClose, false);
}

SessionWindow::~SessionWindow() {
    // The view holds a raw pointer to the session, so it must go before the session_ member does.
    delete view_;
    // The engine joins its jobs when the session goes.
}

QWidget *SessionWindow::widget() const { return view_; }

int SessionWindow::run(int argc, char **argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Calmgrain"));
    ui::theme::applyToApplication();
    // Declared after app and so destroyed before it, as widgets need a living QApplication.
    SessionWindow window;
    window.widget()->show();
    return QApplication::exec();
}
