// The shell's windows. The main window shows the embedded interface and carries the command channel; the
// web window of the shop and forum (web_window.h) has a web context of its own.
#pragma once

#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "tessera/command/command.h"
#include "tessera/shell/app_context.h"

namespace tessera::shell {

struct ShellWindow {
  std::string label;
  GtkWindow* window = nullptr;    // owned by GTK until destroyed
  WebKitWebView* view = nullptr;  // a child of `window`

  // The label and the address of the page the window currently shows. Main thread only.
  command::WindowInfo info() const;
};

struct MainWindowOptions {
  WebKitWebContext* web_context = nullptr;
  bool controlled_by_automation = false;  // test builds only
};

// Creates the window "main" from its settings, its web view pinned to the interface's origin. The caller
// attaches the command channel, loads the page and shows the window.
void build_main_window(ShellWindow& out, const WindowConfig& wc, const MainWindowOptions& options);

// Shows, un-minimises and focuses the window, in that order. Failures are ignored.
void bring_to_front(ShellWindow& window);
// Un-minimises and focuses the window. Failures are ignored.
void give_focus(ShellWindow& window);

}  // namespace tessera::shell
