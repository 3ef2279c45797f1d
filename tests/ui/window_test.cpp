#include "support.hpp"

#include <QMetaMethod>
#include <QSignalSpy>


namespace holvane_ui_test {
namespace {

TEST_F(WindowTest, FreshWindowIsEmptyBackgroundOfMinimumSize) {
  show();
  QQuickWindow& w = window->window();
  EXPECT_EQ(w.minimumSize(), QSize(720, 480));
  EXPECT_EQ(w.size(), QSize(1280, 800));
  const QImage frame = grab();
  for (int y = 0; y < frame.height(); y += 37) {
    for (int x = 0; x < frame.width(); x += 41) {
      ASSERT_EQ(frame.pixel(x, y) | 0xFF000000U, 0xFF141816U) << x << "," << y;
    }
  }
  EXPECT_EQ(item("pairing_screen"), nullptr);
  EXPECT_EQ(item("devices_screen"), nullptr);
  app().set_product_name(QStringLiteral("Holvane"));
  EXPECT_EQ(w.title(), QStringLiteral("Holvane"));
  app().set_product_name(QStringLiteral("Other"));
  EXPECT_EQ(w.title(), QStringLiteral("Other"));
}

// The window's own close filter, with the answer the shell gives.
TEST_F(WindowTest, CloseRequestHidesOrKeepsTheWindow) {
  show();
  hide_on_close = false;
  window->window().close();
  settle();
  EXPECT_EQ(close_requests, 1);
  EXPECT_TRUE(window->window().isVisible());
  hide_on_close = true;
  window->window().close();
  settle();
  EXPECT_EQ(close_requests, 2);
  EXPECT_FALSE(window->window().isVisible());
  window->window().show();
  EXPECT_TRUE(window->window().isVisible());
}

// The fixture records every callback App has, each under its own name and with its text.
TEST_F(WindowTest, EveryCallbackOfAppIsRecorded) {
  const QMetaObject* meta = app().metaObject();
  size_t callbacks = 0;
  for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
    const QMetaMethod method = meta->method(i);
    if (method.methodType() != QMetaMethod::Method) continue;
    ++callbacks;
    const std::string name = method.name().toStdString();
    const bool with_text = method.parameterCount() == 1;
    ASSERT_TRUE(with_text ? method.invoke(&app(), Q_ARG(QString, QStringLiteral("x"))) : method.invoke(&app())) << name;
    ASSERT_EQ(calls.size(), callbacks) << name << " was not recorded";
    EXPECT_EQ(calls.back(), with_text ? name + ":x" : name);
  }
  EXPECT_GT(callbacks, 0U);
}

}  // namespace
}  // namespace holvane_ui_test
