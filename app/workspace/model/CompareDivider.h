// The before/after divider of the compare view, as a share of its width.
#pragma once

#include <QString>

class CompareDivider {
  public:
    static constexpr double kMin = 0.05;
    static constexpr double kMax = 0.95;

    double fraction() const { return fraction_; }
    // A drag at x on a view w wide; a view without width keeps the divider.
    void dragTo(double x, double width);
    void increment();
    void decrement();
    // "50% original visible"
    QString accessibilityValue() const;

  private:
    double fraction_ = 0.5;
};
