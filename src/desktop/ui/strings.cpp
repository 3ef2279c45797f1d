#include "desktop/ui/strings.hpp"
