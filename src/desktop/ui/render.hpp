// Shows one complete view model in the window: writes only the properties whose values differ from
// the view rendered last, and keeps the three row models in step row by row. Nothing here raises a
// window callback.
#pragma once

#include <optional>

#include "core/app/view_model.hpp"
#include "desktop/ui/row_models.hpp"

namespace holvane_desktop::ui {

class App;

class ViewRenderer {
 public:
  ViewRenderer(App& app, DeviceCardModel& devices, LanguageRowModel& menu_rows, TooLongModel& too_long_alerts);

  void render(const holvane_core::app::ViewModel& view);

 private:
  App& app_;
  DeviceCardModel& devices_;
  LanguageRowModel& menu_rows_;
  TooLongModel& too_long_alerts_;
  std::optional<holvane_core::app::ViewModel> last_view_;
};

// The row of one device card.
DeviceCardRow device_card_row(const holvane_core::app::DeviceCard& card);
// The row of one language of the menu.
LanguageRowRow language_row(const holvane_core::app::LanguageRow& row);
// A new too-long row with a path list model of its own.
TooLongRow too_long_model(const holvane_core::app::TooLongAlert& alert);

}  // namespace holvane_desktop::ui
