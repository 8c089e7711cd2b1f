// The tray module takes the helper's code from this program instead of carrying copies. Whatever
// it calls that the program itself never does would be left out of the link; referencing it here
// keeps it in, so the module finds it when it is loaded.
#include "capabilities/vcp.h"
#include "protocol/error_texts.h"

namespace kestrovane {

[[gnu::used]] extern const auto trayExports = {&VCP::inputName, &VCP::colorPresetName, &VCP::pictureModeName};
// The scene and schedule editors tell the book's refusals as the terminal does.
[[gnu::used]] extern const auto trayTextExports = {&ErrorText::shown};

}  // namespace kestrovane
