// The rows under the trim track: the toolbar (summary, remove, add, clear)
// and, while a range is selected, its frame fields ("In", "Out" and the
// length), which take typed numbers in the user's locale.
#pragma once

#include <QWidget>

class QLabel;
class QLineEdit;
class QToolButton;
class TrimSliderModel;

class TrimToolbar : public QWidget {
    Q_OBJECT
  public:
    explicit TrimToolbar(TrimSliderModel &model, QWidget *parent = nullptr);

    // Shows the model's ranges and selection again.
    void refresh();

    QLabel *summary() const { return summary_; }
    QToolButton *removeButton() const { return remove_; }
    QToolButton *addButton() const { return add_; }
    QToolButton *clearButton() const { return clear_; }
    QWidget *frameFields() const { return fields_; }
    QLineEdit *inField() const { return in_; }
    QLineEdit *outField() const { return out_; }
    QLabel *lengthLabel() const { return length_; }

  signals:
    void edited();

  private:
    void commit(QLineEdit *field, bool start);
    TrimSliderModel &model_;
    QLabel *summary_;
    QToolButton *remove_;
    QToolButton *add_;
    QToolButton *clear_;
    QWidget *fields_;
    QLineEdit *in_;
    QLineEdit *out_;
    QLabel *length_;
};
