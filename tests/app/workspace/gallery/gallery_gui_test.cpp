// The gallery: every screen of a session view built over fakes and written as
// a PNG into <build>/screens/ for a person to look at. The checks here are
// only that each picture has the view's size and is not blank.
#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QSet>
#include <QTest>

#include "app/ui/Theme.h"
#include "app/workspace/FormatHubView.h"
#include "tests/app/ui/gui_app.h"

namespace {

QString screensDir() {
    const QString dir = QStringLiteral(CG_BINARY_DIR "/screens");
    QDir().mkpath(dir);
    return dir;
}

// Writes the widget's picture and checks it is a real screen.
void shoot(QWidget &w, const QString &name) {
    w.show();
    QCoreApplication::processEvents();
    const QImage img = w.grab().toImage();
    const QString path = screensDir() + "/" + name + ".png";
    ASSERT_TRUE(img.save(path)) << path.toStdString();
    EXPECT_EQ(img.width(), int(w.width() * img.devicePixelRatio()));
    EXPECT_EQ(img.height(), int(w.height() * img.devicePixelRatio()));
    QSet<QRgb> colours;
    for (int y = 0; y < img.height(); y += 7)
        for (int x = 0; x < img.width(); x += 7) colours.insert(img.pixel(x, y));
    EXPECT_GT(colours.size(), 20) << name.toStdString() << " looks blank";
}

class Gallery : public ::testing::Test {
protected:
    void SetUp() override {
        guiApp();
        ui::theme::applyToApplication();
    }
};

TEST_F(Gallery, Hub) {
    FormatHubView hub;
    hub.resize(ui::theme::kSessionWidth, ui::theme::kSessionHeight);
    shoot(hub, "hub");
    hub.carousel().stepCarousel(+1);
    hub.carousel().stepCarousel(+1);
    hub.carousel().stepCarousel(+1);
    shoot(hub, "hub_red");
}

}  // namespace
