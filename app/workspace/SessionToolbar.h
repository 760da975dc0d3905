// The session's toolbar: back to the hub, Open with the compute-device badge, and the
// main action (Denoise, or Cancel while a run is under way). Empty while the
// hub shows.
#pragma once

#include <QWidget>

class QLabel;
namespace ui {
class ToolButton;
}

class SessionToolbar : public QWidget {
    Q_OBJECT
  public:
    static constexpr int kHeight = 38;
    explicit SessionToolbar(QWidget *parent = nullptr);

    void setHubShown(bool hub);
    // The badge beside Open names the device the filter runs on; empty
    // hides it.
    void setComputeDevice(const QString &name);
    // Cancel while `processing`, else Denoise, enabled by `denoiseEnabled`.
    void setMainAction(bool processing, bool denoiseEnabled);

    ui::ToolButton *hubButton() const { return hub_; }
    ui::ToolButton *openButton() const { return open_; }
    ui::ToolButton *denoiseButton() const { return denoise_; }
    ui::ToolButton *cancelButton() const { return cancel_; }
    QLabel *deviceBadge() const { return device_; }

  signals:
    void hubClicked();
    void openClicked();
    void denoiseClicked();
    void cancelClicked();

  protected:
    void paintEvent(QPaintEvent *) override;

  private:
    void refresh();
    ui::ToolButton *hub_;
    ui::ToolButton *open_;
    QLabel *device_;
    ui::ToolButton *denoise_;
    ui::ToolButton *cancel_;
    bool hubShown_ = true;
    QString deviceName_;
    bool processing_ = false;
};
