/*
 * Sends the two buttons' clicks to the session model and keeps their enabled state in step with
 * it. The buttons hold no rules themselves: refresh() rereads the model and the engine whenever
 * the session's fields, the queue's running flag or the engine's state change. The model is held
 * by reference and must outlive the widget.
 */
#include "app/workspace/sidebar/ActionButtons.h"

#include <QPushButton>
#include <QVBoxLayout>

#include "app/workspace/WorkspaceStyle.h"
#include "app/workspace/model/SessionModel.h"

ActionButtons::ActionButtons(SessionModel &model, QWidget *parent)
    : QWidget(parent), model_(model) {
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(8);
    denoise_ = ws::button(this, tr("Denoise"), ws::ButtonStyle::Prominent, ws::ButtonSize::Large,
                          QStringLiteral("wand.and.sparkles"));
    queue_ = ws::button(this, tr("Add to Queue"), ws::ButtonStyle::Bordered, ws::ButtonSize::Large,
                        QStringLiteral("plus.circle"));
    for (QPushButton *b : {denoise_, queue_}) {
        b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        col->addWidget(b);
    }
    connect(denoise_, &QPushButton::clicked, this, [this] { model_.startDenoise(); });
    connect(queue_, &QPushButton::clicked, this, [this] { model_.addToQueue(); });
    connect(&model_, &SessionModel::fieldsChanged, this, [this] { refresh(); });
    DenoiseEngine *engine = &model_.engine();
    connect(engine, &DenoiseEngine::isQueueRunningChanged, this, [this] { refresh(); });
    connect(engine, &DenoiseEngine::stateChanged, this, [this] { refresh(); });
    refresh();
}

void ActionButtons::refresh() {
    const AppActionFlags &flags = model_.appActions();
    // The model's flag alone decides here, while the queue button below also asks the engine
    // directly whether a queue is running.
    denoise_->setEnabled(flags.canDenoise);
    queue_->setEnabled(flags.canAddToQueue && !model_.engine().isQueueRunning());
}
