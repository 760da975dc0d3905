// The two buttons at the foot of the sidebar: "Denoise" starts a run of the
// loaded clip, "Add to Queue" queues it. Both are off without a clip and
// while a queue runs (and with the whole sidebar while analysing or
// processing).
#pragma once

#include <QWidget>

class QPushButton;
class SessionModel;

class ActionButtons : public QWidget {
    Q_OBJECT
  public:
    explicit ActionButtons(SessionModel &model, QWidget *parent = nullptr);
    QPushButton *denoiseButton() const { return denoise_; }
    QPushButton *addToQueueButton() const { return queue_; }
    void refresh();

  private:
    SessionModel &model_;
    QPushButton *denoise_;
    QPushButton *queue_;
};
