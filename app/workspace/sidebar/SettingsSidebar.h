// The settings sidebar below the loaded-file card: the analysis read-outs,
// the three collapsible sections ("Denoise Settings", "Output", "LUT
// Preview") and the action buttons, each shown when the session's state
// calls for it. The LUT section's content is placed by its own widget into
// lutSection().
#pragma once

#include <QAbstractButton>
#include <QWidget>

class QVBoxLayout;
class ActionButtons;
class DenoiseControls;
class GhostingBadge;
class IsoBox;
class MotionRow;
class OutputSection;
class SessionModel;
namespace ui {
class Dialogs;
}

// A section's header: symbol and title, and a chevron that points down
// while the section is open. Clicking toggles the section.
class SectionHeader : public QAbstractButton {
    Q_OBJECT
  public:
    SectionHeader(const QString &title, const QString &symbol, QWidget *parent = nullptr);
    bool isOpen() const { return isChecked(); }
    // Degrees the chevron is turned: 90 open, 0 closed.
    int chevronAngle() const { return isOpen() ? 90 : 0; }
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent *) override;

  private:
    QString symbol_;
};

class SettingsSidebar : public QWidget {
    Q_OBJECT
  public:
    // The column's right padding, which the sidebar draws itself so that its
    // scroll bar can sit in it.
    static constexpr int kRightPadding = 16;

    SettingsSidebar(SessionModel &model, ui::Dialogs &dialogs, QWidget *parent = nullptr);

    MotionRow *motionRow() const { return motion_; }
    IsoBox *isoBox() const { return iso_; }
    GhostingBadge *ghostingBadge() const { return ghosting_; }
    SectionHeader *denoiseHeader() const { return denoiseHeader_; }
    SectionHeader *outputHeader() const { return outputHeader_; }
    SectionHeader *lutHeader() const { return lutHeader_; }
    DenoiseControls *denoiseControls() const { return controls_; }
    OutputSection *outputSection() const { return output_; }
    QWidget *lutHolder() const { return lutHolder_; }
    QVBoxLayout *lutSection() const { return lut_; }
    ActionButtons *actionButtons() const { return actions_; }

    void refresh();

  private:
    SessionModel &model_;
    MotionRow *motion_;
    IsoBox *iso_;
    SectionHeader *denoiseHeader_;
    DenoiseControls *controls_;
    GhostingBadge *ghosting_;
    SectionHeader *outputHeader_;
    OutputSection *output_;
    SectionHeader *lutHeader_;
    QWidget *lutHolder_;
    QVBoxLayout *lut_;
    ActionButtons *actions_;
};
