// The narrowest a word-wrapped text can become: its widest run between two line-break
// opportunities, found and measured by Qt's own text layout, as a Text item wraps it. Spaces are
// not the only opportunities: Chinese breaks between characters, and a word joiner or a no-break
// space holds its neighbours together.
#pragma once

#include <QFont>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace holvane_desktop::ui {

// That width for `text` in `font`, rounded up to a whole pixel; 0 for an empty text.
int widest_unbreakable(const QString& text, const QFont& font);

class WordMetrics : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString text READ text WRITE set_text NOTIFY changed)
  Q_PROPERTY(QFont font READ font WRITE set_font NOTIFY changed)
  Q_PROPERTY(int longest READ longest NOTIFY changed)

 public:
  explicit WordMetrics(QObject* parent = nullptr);

  QString text() const { return text_; }
  void set_text(const QString& text);
  QFont font() const { return font_; }
  void set_font(const QFont& font);
  int longest() const { return longest_; }

 Q_SIGNALS:
  void changed();

 private:
  void measure();

  QString text_;
  QFont font_;
  int longest_ = 0;
};

}  // namespace holvane_desktop::ui
