// Factories of the two WebView backends. Internal to platform/browser.
#pragma once

#include <memory>

#include "platform/browser/web_view.h"

namespace browser::detail {

std::unique_ptr<ViewBackend> MakeWebKitView(WebView& owner, ui::Rect rect, const WebView::Options& options);
bool WebKitStarted();
void StartWebKitAfterFirstDraw(ui::WindowId window);
std::unique_ptr<ViewBackend> MakeHeadlessView(WebView& owner, ui::Rect rect, const WebView::Options& options);

}  // namespace browser::detail
