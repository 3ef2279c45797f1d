#include "desktop/ui/word_metrics.hpp"

#include <QTextLayout>
#include <QTextOption>

#include <algorithm>
#include <cmath>

namespace holvane_desktop::ui {

int widest_unbreakable(const QString& text, const QFont& font) {
  // As a plain Text item lays it out: newlines as line separators, design metrics (the Qt
  // renderer's), word wrap that never breaks inside a run. At line width 0 every line is one run.
  QString plain = text;
  plain.replace(u'\n', QChar::LineSeparator);
  QTextLayout layout(plain, font);
  QTextOption option;
  option.setWrapMode(QTextOption::WordWrap);
  option.setUseDesignMetrics(true);
  layout.setTextOption(option);
  qreal widest = 0;
  layout.beginLayout();
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(0);
    widest = std::max(widest, line.naturalTextWidth());
  }
  layout.endLayout();
  return static_cast<int>(std::ceil(widest));
}

WordMetrics::WordMetrics(QObject* parent) : QObject(parent) {}

void WordMetrics::set_text(const QString& text) {
  if (text == text_) return;
  text_ = text;
  measure();
}

void WordMetrics::set_font(const QFont& font) {
  if (font == font_ && font.resolveMask() == font_.resolveMask()) return;
  font_ = font;
  measure();
}

void WordMetrics::measure() {
  longest_ = widest_unbreakable(text_, font_);
  Q_EMIT changed();
}

}  // namespace holvane_desktop::ui
