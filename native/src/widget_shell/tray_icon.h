#pragma once

#include <string>

namespace wrenfold::widget_shell {

// The tray icon's picture, as PNG bytes.
[[nodiscard]] std::string tray_icon_png();

}  // namespace wrenfold::widget_shell
