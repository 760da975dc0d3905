// The session's toolbar: back to the hub, Open with the GPU badge, and the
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
    void setGpuAvailable(bool gpu);
    // Cancel while `processing`, else Denoise, enabled by `denoiseEnabled`.
    void setMainAction(bool processing, bool denoiseEnabled);

    ui::ToolButton *hubButton() const { return hub_; }
    ui::ToolButton *openButton() const { return open_; }
    ui::ToolButton *denoiseButton() const { return denoise_; }
    ui::ToolButton *cancelButton() const { return cancel_; }
    QLabel *gpuBadge() const { return gpu_; }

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
    QLabel *gpu_;
    ui::ToolButton *denoise_;
    ui::ToolButton *cancel_;
    bool hubShown_ = true;
    bool gpuAvailable_ = false;
    bool processing_ = false;
};
