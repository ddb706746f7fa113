// The native open dialog, the only dialog the page can reach. Behind an interface so that tests of
// the window can answer it without a person at the screen.
#pragma once

#include <functional>

#include "window/webview_bridge.hpp"

typedef struct _GtkWindow GtkWindow;

namespace oskavel_desktop::webview_dialog {

using webview_bridge::DialogAnswer;
using webview_bridge::DialogOptions;

class OpenDialog {
public:
    virtual ~OpenDialog() = default;
    // Called on the window's thread; `done` is called there once, when the user has chosen or
    // cancelled.
    virtual void open(const DialogOptions& options, GtkWindow* parent, std::function<void(DialogAnswer)> done) = 0;
};

// GtkFileChooserNative: the desktop's own file chooser (a portal where one runs).
class GtkOpenDialog final : public OpenDialog {
public:
    void open(const DialogOptions& options, GtkWindow* parent, std::function<void(DialogAnswer)> done) override;
};

// "*.dmg" as a pattern that also matches "*.DMG": GTK's patterns compare case by case.
std::string case_insensitive_pattern(std::string_view extension);

}  // namespace oskavel_desktop::webview_dialog
