// The one place that decides how the assistant's web views are set up: the main window and the web
// window take the same choice, measured with the benchmarks in tests/shell/bench/ (see README):
//
// - No accelerated compositing (hardware-acceleration policy "never"): the web process paints with the
//   CPU into shared memory and never sets up GL. A default window loading our page uses close to twice the
//   memory across its three processes and takes longer to its first paint; and where the GL or DMA-BUF
//   path is broken (some drivers and virtual machines) a default window stays blank or lags behind the
//   page, which this avoids. The cost: the page gets no GPU compositing and WebKit paints no
//   backdrop-filter (the interface blurs the page behind a dialog with plain filters instead).
// - The cache model follows what the window shows. The interface is served from memory and never
//   navigates, so it needs no memory, back/forward or disk cache ("document viewer", which also starts
//   faster); the shop and forum are real sites, browsed, so their window keeps WebKit's web-browser model.
#pragma once

#include <webkit2/webkit2.h>

namespace tessera::shell {

enum class WebContent {
  EmbeddedInterface,  // the main window: the interface served from memory
  RemoteSites,        // the web window: the shop and the forum
};

// Applies the choice to a window's web context and to the settings its view is built with. Call it
// before the view is created.
void apply_web_view_settings(WebKitWebContext* context, WebKitSettings* settings, WebContent content);

}  // namespace tessera::shell
