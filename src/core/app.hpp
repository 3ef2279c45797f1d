// The application core: the state machine `AppCore` with its events, effects and view model.
#pragma once

#include "core/app/app_core.hpp"
#include "core/app/effects.hpp"
#include "core/app/events.hpp"
#include "core/app/view_model.hpp"
