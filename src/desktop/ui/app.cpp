/*
 * Defines App's constructor; the header's macros generate its properties and callbacks.
 */
#include "desktop/ui/app.hpp"

namespace holvane_desktop::ui {

App::App(QObject* parent) : QObject(parent) {}

}  // namespace holvane_desktop::ui
