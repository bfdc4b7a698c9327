// The app transports and slots behind the loop's app-server seam.
#pragma once

#include <memory>

#include "velk/core/services.h"

struct velk_core;

std::unique_ptr<velk_app_server> velk_make_app_server(velk_core* core);
